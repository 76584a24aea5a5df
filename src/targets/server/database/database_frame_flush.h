#pragma once
// The frame flush: once per server frame (and at the durable fences) every object marked dirty
// is handed to its store writer inside one pipeline batch, closed by one sync. Writes attempted
// outside a flush while the pipeline runs are deferred into the dirty queues (the writers test
// `async_active` and `async_flushing`), so object rows reach the database only here.
// State: main thread only; the dirty queues are swapped out under dirty_queue_mutex.
#include "targets/server/database/postgres_backend/database_state.h"

// Does nothing while the database is not connected or the pipeline is not active: the queues
// keep their ids for a later flush. Entities are written only when `flush_entities` is set.
void db_flush_frame(DatabaseState& db, bool flush_entities);
// The queue part of the flush (called by db_flush_frame, which sets `async_flushing`).
void db_flush_dirty_queues(DatabaseState& db, bool flush_entities);

// The exchange step of the flush, run after the queues and inside the same batch, so an order and
// the custody stacks that back it commit together. The server installs it (the exchanges'
// persistence lives above the store); none is installed by default.
using Db_Frame_Flush_Step = void (*)(DatabaseState& db);
void db_set_frame_flush_exchange_step(Db_Frame_Flush_Step step);
