#pragma once
// The task rows: the revision compare-and-set upsert and delete, both fenced by this node's
// game-node lease and the executing unit's authority, and the read that brings this node's task
// rows back into the task manager with its stale sweep; and the durable assignment claim.
// Every write is one synchronous statement, inside a synchronous barrier while the pipelined
// writer runs, because its outcome (applied or fence lost) decides what the simulation does.
// State: main thread only, on the main connection.
#include "game/simulation/simulation_ports.h"
#include "generated/records.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct SimulationUnit;

constexpr const char* TASK_UPSERT_FENCE_LOST = "upsert.tasks lost its revision or executor authority fence";
constexpr const char* TASK_DELETE_FENCE_LOST = "delete.tasks lost its revision or executor authority fence";

// Value true when the row was written, or (pipeline active outside its flush) the write was
// deferred: the task is then only marked dirty for the next frame flush. Does not touch the
// task's persistence state otherwise; the caller marks it saved.
Db_Result<bool> db_upsert_task(DatabaseState& db, const Task* task);
// Value true when the row is gone (also when it already was).
Db_Result<bool> db_delete_task(DatabaseState& db, u64 task_id);
// Loads the queued tasks in this node's units (when asked) and the active tasks its units
// execute; removes resident, saved, clean tasks that are no longer this node's. Value: rows loaded.
Db_Result<s64> db_read_tasks(DatabaseState& db, bool include_queued);

// Makes `task` (queued) ASSIGNED to `quorl`, executed by `unit`, in one fenced statement that
// also reserves its tool and payload stacks; the tree's unsaved tasks are written first, in the
// same transaction. Value: the task's new revision, 0 when the claim was refused (nothing
// changed). Not ok: the outcome is unknown or failed, and the node has failed closed.
Db_Result<u64> db_claim_task_assignment(DatabaseState& db, Task* task, Quorl* quorl, SimulationUnit* unit);
// The same claim in the task store port's terms (ok, the new revision or 0 when refused, the error).
Task_Claim_Result db_claim_task_assignment_for_port(DatabaseState& db, Task* task, Quorl* quorl, SimulationUnit* unit);
