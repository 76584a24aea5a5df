#pragma once
// The frame flush: once per server frame (and at the durable fences) every object marked dirty
// is handed to its store writer inside one pipeline batch, closed by one sync. Writes attempted
// outside a flush while the pipeline runs are deferred into the dirty queues (the writers test
// `async_active` and `async_flushing`), so object rows reach the database only here.
// State: main thread only; the dirty queues are swapped out under dirty_queue_mutex.
#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/tasks/database_task_store.h"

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
// The destroy step, run last in every flush: the row deletes of objects destroyed since the last
// flush go into the batch that holds the writes of what changed with them (a trade and the
// custody stacks it consumed, a withdrawal's stack on the ground and the holdings it took), so no
// flush, in the middle of a tick or at a frame's end, commits one without the other. The server
// installs it with the pending destroys; none by default.
void db_set_frame_flush_destroy_step(Db_Frame_Flush_Step step);
// The task step: adds the row deletes of destroyed tasks to the flush's task writes, which go
// out behind one barrier with the frame's task upserts, first in the flush. The server installs
// it with the pending destroys; none by default.
using Db_Frame_Flush_Task_Step = void (*)(DatabaseState& db, Db_Task_Writes& batch);
void db_set_frame_flush_task_step(Db_Frame_Flush_Task_Step step);
