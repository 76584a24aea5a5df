#pragma once
// The task rows: the revision compare-and-set upsert and delete, both fenced by this node's
// game-node lease and the executing unit's authority, and the read that brings this node's task
// rows back into the task manager with its stale sweep; and the durable assignment claim.
// Every write waits for its outcome (applied or fence lost), because it decides what the
// simulation does: the upsert and the delete are one synchronous statement each, inside a
// synchronous barrier while the pipelined writer runs, and the frame flush sends all of a frame's
// task writes behind one barrier; the claim is one batch read in one round trip behind the
// writer's batches.
// State: main thread only, on the main connection.
#include <memory>
#include <vector>

#include "engine/hash_table.h"
#include "game/simulation/simulation_ports.h"
#include "generated/records.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_round_trip.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct SimulationUnit;

constexpr const char* TASK_UPSERT_FENCE_LOST = "upsert.tasks lost its revision or executor authority fence";
constexpr const char* TASK_DELETE_FENCE_LOST = "delete.tasks lost its revision or executor authority fence";

// Value true when the row was written, or (pipeline active outside its flush) the write was
// deferred: the task is then only marked dirty for the next frame flush. Does not touch the
// task's persistence state otherwise; the caller marks it saved.
Db_Result<bool> db_upsert_task(DatabaseState& db, const Task* task);

// The upsert of one task as a statement of a batch (see database_round_trip.h): its parameters,
// after the checks that refuse a write before anything is sent (refused: not ok, with the error
// logged). The parameters point into the record itself, so it stays where it was built.
struct Db_Task_Upsert {
  Db_Params<18> params;
  std::string data;
  Db_Task_Upsert() = default;
  Db_Task_Upsert(const Db_Task_Upsert&) = delete;
  Db_Task_Upsert& operator=(const Db_Task_Upsert&) = delete;
};
constexpr std::string_view TASK_UPSERT_FENCE_LABEL = "upsert.tasks fence lost";
Db_Result<bool> db_task_upsert_statement(DatabaseState& db, const Task* task, Db_Task_Upsert* out);
// The statement fails its batch when the fence refuses the write.
Db_Batch_Statement db_task_upsert_in_batch(const Db_Task_Upsert& upsert);
// Its answer read as db_upsert_task reads it: a lost fence logs, fails the node closed and
// returns TASK_UPSERT_FENCE_LOST.
Db_Result<bool> db_task_upsert_outcome(DatabaseState& db, const Task* task, const Db_Task_Upsert& upsert,
                                       const PGresult* result);
// Value true when the row is gone (also when it already was).
Db_Result<bool> db_delete_task(DatabaseState& db, u64 task_id);

// A frame's task writes, sent together: every write keeps its own statement, revision and
// executor fence and is its own transaction, but all of them share one barrier and one round
// trip. Each write's outcome is what db_upsert_task or db_delete_task would answer, and a lost
// fence fails the node closed before db_task_writes_send returns.
enum class Db_Task_Write_Kind : u8 { UPSERT, DELETE };
struct Db_Task_Write;
// Told each write's outcome once the batch is in; `tag` is the adder's own.
using Db_Task_Write_Settled = void (*)(DatabaseState& db, const Db_Task_Write& write);
struct Db_Task_Write {
  Db_Task_Write_Kind kind = Db_Task_Write_Kind::UPSERT;
  u64 task_id = 0;
  u64 tag = 0;
  Db_Task_Write_Settled settled = nullptr;
  Db_Result<bool> result;
};
struct Db_Task_Write_Call;
struct Db_Task_Writes {
  std::vector<Db_Task_Write> writes;
  std::vector<std::unique_ptr<Db_Task_Write_Call>> calls;  // one per write; null where it was refused
  Hash_Table<u64, u8> task_ids;  // every task the batch writes: a bit per write kind
  Db_Task_Writes();
  ~Db_Task_Writes();
};
// The checks run now (a refused write is settled with its error when the batch is sent); the
// expected revision is the task's saved one at this moment.
void db_task_writes_add_upsert(DatabaseState& db, Db_Task_Writes& batch, const Task* task,
                               Db_Task_Write_Settled settled, u64 tag);
void db_task_writes_add_delete(DatabaseState& db, Db_Task_Writes& batch, u64 task_id, Db_Task_Write_Settled settled,
                               u64 tag);
bool db_task_writes_contains(const Db_Task_Writes& batch, u64 task_id);
bool db_task_writes_deletes(const Db_Task_Writes& batch, u64 task_id);
// Runs every write behind one synchronous barrier ("task writes") while the pipelined writer
// runs (none when every write was refused), then tells each write's settled callback in the
// order they were added, and empties the batch.
void db_task_writes_send(DatabaseState& db, Db_Task_Writes& batch);
// How many barriers the batches have entered since start-up.
u64 db_task_write_barriers();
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
