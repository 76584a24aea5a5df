#pragma once
// What the server does with each batch of committed world changes: the store's dirty marks, the
// economy's projections, the replication inbox's entry and, for destroyed objects, a pending
// destroy.
// State: main thread only (the tick's commit steps run it while no unit job runs).
#include "engine/base.h"
#include "generated/records.h"

struct DatabaseState;

// One batch from the host journal, in its order.
void consume_committed_world_changes(const CommittedWorldChange* changes, s64 count);
// Marks the task and, parent before children, every task of its tree that the store does not
// already hold at its revision. A child that cannot be found is passed over; null does nothing.
void mark_committed_task_tree_for_persistence(const Task* task);
// Empties the replication inbox and the pending destroys (shutdown, world reset).
void reset_server_world_change_consumers();

// Makes the consumer the tick's and binds its marks and row deletes to `db` (start-up, main
// thread).
void install_world_change_consumer(DatabaseState* db);
