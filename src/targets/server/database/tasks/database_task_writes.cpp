// Task row upsert and delete under the revision and executor-authority fences (see
// database_task_store.h). State: main thread only, on the main connection.
#include <mutex>

#include "engine/log/log.h"
#include "game/world/coordinates.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_round_trip.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_store.h"

// One checked write with its parameters, ready to run. Not movable: the parameter arrays point
// into themselves.
struct Db_Task_Write_Call : Db_Task_Upsert {
  // Picks both the statement text and the parameter list: prepare_upsert fills 18 parameters,
  // prepare_delete fills five and leaves `data` empty.
  Db_Task_Write_Kind kind = Db_Task_Write_Kind::UPSERT;
};

namespace {

// A new task is inserted only at revision 1 when no row exists; a later write only raises the
// stored revision it expects. Neither may touch a row that another node's unit executes, nor make
// a task active under a unit that is not this node's at the given epoch.
constexpr std::string_view TASK_UPSERT_STATEMENT = R"SQL(WITH live_caller AS (
  SELECT node_id FROM game_nodes
  WHERE node_id = $17 AND lease_token = $18 AND simulation_ready AND lease_expires_at > clock_timestamp()
), existing AS (
  SELECT id, revision, state, executor_unit_id, executor_unit_epoch FROM tasks WHERE id = $1 FOR UPDATE
), authorized AS (
  SELECT 1 AS ok FROM live_caller caller
  WHERE (($16 = 0 AND $11 = 1 AND NOT EXISTS (SELECT 1 FROM existing))
       OR ($16 > 0 AND $11 > $16 AND EXISTS (
             SELECT 1 FROM existing e
             WHERE e.revision = $16
               AND (e.state NOT IN (2, 3) OR EXISTS (
                     SELECT 1 FROM simulation_units u
                     WHERE u.id = e.executor_unit_id AND u.owner_node_id = caller.node_id
                       AND u.authority_epoch = e.executor_unit_epoch AND u.ready)))))
    AND ($6 NOT IN (2, 3) OR EXISTS (
          SELECT 1 FROM simulation_units u
          WHERE u.id = $12 AND u.owner_node_id = caller.node_id AND u.authority_epoch = $13 AND u.ready))
), applied AS (
  INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_quorl_id, state, location_x, location_y,
                     order_index, data, revision, executor_unit_id, executor_unit_epoch, claimed_tool_id, walk_failed)
  SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb, $11, $12, $13, $14, $15 <> 0 FROM authorized
  ON CONFLICT (id) DO UPDATE SET
    task_type = EXCLUDED.task_type, owner_id = EXCLUDED.owner_id, parent_id = EXCLUDED.parent_id,
    assigned_quorl_id = EXCLUDED.assigned_quorl_id, state = EXCLUDED.state, location_x = EXCLUDED.location_x,
    location_y = EXCLUDED.location_y, order_index = EXCLUDED.order_index, data = EXCLUDED.data,
    revision = EXCLUDED.revision, executor_unit_id = EXCLUDED.executor_unit_id,
    executor_unit_epoch = EXCLUDED.executor_unit_epoch, claimed_tool_id = EXCLUDED.claimed_tool_id,
    walk_failed = EXCLUDED.walk_failed
  WHERE tasks.revision = $16
  RETURNING id
)
SELECT id FROM applied)SQL";
// The closing select of TASK_UPSERT_STATEMENT, named so that db_task_upsert_in_batch can cut it
// off by length and put a select that fails on no row in its place.
constexpr std::string_view UPSERT_RESULT = "SELECT id FROM applied";
static_assert(TASK_UPSERT_STATEMENT.ends_with(UPSERT_RESULT), "the batch's variant replaces the closing select");

// The row goes only at the revision this node last wrote and while its executor (if active) is
// this node's unit at the stored epoch. A stockpile haul's source stack gives back the
// reservation its claim took. A row that no longer exists counts as deleted.
constexpr std::string_view TASK_DELETE_STATEMENT = R"SQL(WITH live_caller AS (
  SELECT node_id FROM game_nodes
  WHERE node_id = $3 AND lease_token = $4 AND simulation_ready AND lease_expires_at > clock_timestamp()
), authorized AS (
  SELECT t.id, t.revision, t.task_type, t.data FROM tasks t, live_caller caller
  WHERE t.id = $1 AND t.revision = $2
    AND (t.state NOT IN (2, 3) OR EXISTS (
          SELECT 1 FROM simulation_units u
          WHERE u.id = t.executor_unit_id AND u.owner_node_id = caller.node_id
            AND u.authority_epoch = t.executor_unit_epoch AND u.ready))
  FOR UPDATE OF t
), released_source AS (
  UPDATE item_stacks s SET state = s.state & ~2::int8, revision = s.revision + 1
  FROM authorized a, item_slots slot
  WHERE a.task_type = $5
    AND s.id = NULLIF(a.data->>'itemid', '')::bigint
    AND (s.state & 2) <> 0 AND s.revision < 9223372036854775807
    AND slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = s.simulation_unit_id
    AND slot.x = (a.data->'source_location'->>'x')::bigint
    AND slot.y = (a.data->'source_location'->>'y')::bigint
  RETURNING s.id
), deleted AS (
  DELETE FROM tasks t USING authorized a WHERE t.id = a.id AND t.revision = a.revision RETURNING t.id
)
SELECT id FROM deleted
UNION ALL
SELECT $1 WHERE NOT EXISTS (SELECT 1 FROM tasks WHERE id = $1)
LIMIT 1)SQL";

// Checked before sending because a refusal here is a plain error, while the same mismatch refused
// by the statement would count as a lost fence and fail the node closed.
bool executor_fields_consistent(const Task& task) {
  bool has_quorl = static_cast<u64>(task.assigned_quorl_id) != 0;
  bool has_unit = static_cast<u64>(task.executor_unit_id) != 0;
  if (task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING) {
    // An active task needs all three: the quorl, the unit and a non-zero epoch.
    return has_quorl && has_unit && task.executor_unit_epoch != 0;
  }
  // For an inactive task just one combination is refused, all three set together. Quorl 5, unit 9,
  // epoch 3 is inconsistent, while quorl 5, unit 0, epoch 3 passes.
  return !(has_quorl && has_unit) || task.executor_unit_epoch == 0;
}

// Gives the row's context beside a failed upsert. The JSON appears as its full length plus a hex
// preview, and the line is throttled through db.error_lines, so a repeating failure does not flood
// the log.
void log_upsert_context(DatabaseState& db, const Task& task, const std::string& data) {
  log_error_throttled(
      db.error_lines, DB,
      "upsert.tasks context id=% type=% owner=% parent=% assigned=% state=% location=% data_len=% data_hex=%",
      task_id_of(task), task_kind_name(&task), static_cast<u64>(task.owner_id), static_cast<u64>(task.parent_id),
      static_cast<u64>(task.assigned_quorl_id), static_cast<u32>(task.state), task.location, data.size(),
      db_hex_preview(data, 64));
}

// Logs the refusal and returns it with just the error filled in. Callers that need the text alone,
// such as the prepare functions, take `.error` from it, so those refusals are already logged when
// they are handed on.
template <typename T>
Db_Result<T> task_write_refused(std::string error) {
  log_error(DB, "%", error);
  Db_Result<T> out;
  out.error = std::move(error);
  return out;
}

// PostgreSQL ties a prepared statement's name to one text per session. The single write and the
// frame batch share these names because they send the same texts; the in-batch variant has another
// text and so needs its own name.
constexpr const char* UPSERT_NAME = "quorls_task_upsert";
constexpr const char* DELETE_NAME = "quorls_task_delete";

// The upsert's checks and parameters (pointing into `data`); an error text when the write is refused before the
// statement (already logged).
std::string prepare_upsert(DatabaseState& db, const Task& task, Db_Task_Upsert& out) {
  s64 type_id = db_task_type_id(db, task.task_type);
  // Type id 0 means the registry has no row id for this kind, so there is nothing valid to store
  // in task_type.
  if (type_id == 0) return task_write_refused<bool>(tprint("upsert.tasks: unknown task_type % (not seeded)", task_kind_name(&task))).error;
  if (static_cast<u64>(task.owner_id) == 0) {
    return task_write_refused<bool>(tprint("upsert.tasks: task % has no owner_id", task_id_of(task))).error;
  }
  const TaskPersistenceState* persisted = task_persistence_state(task_id_of(task), false);
  // Zero means this node has not saved the row yet and selects the insert branch, which requires
  // the task to be at revision 1. With a saved revision of 4 and the task at 6, the update branch
  // passes because 6 > 4 and the row still holds 4. A task still at 4 would match no branch and
  // come back as a lost fence.
  u64 expected = persisted && persisted->saved ? persisted->saved_revision : 0;
  std::string_view node_id = db_local_node_id();
  u64 lease_token = db_game_node_lease_token();
  // Revisions are u64 here but signed 64-bit in the database, so a value past the signed maximum
  // shows up as negative and is refused. The task's own revision must be above zero, while an
  // expected revision of zero is valid for a first insert.
  if (lease_token == 0 || static_cast<s64>(task.revision) <= 0 || static_cast<s64>(expected) < 0 || node_id.empty()) {
    return task_write_refused<bool>("upsert.tasks: invalid revision or game-node lease fence").error;
  }
  if (!executor_fields_consistent(task)) {
    return task_write_refused<bool>("upsert.tasks: active task executor fields are inconsistent").error;
  }
  std::string& data = out.data;
  // The JSON is kept in the record, not in a local, because the text parameter below points into
  // it until the statement has run.
  data = task_specialization_to_json(&task);
  Db_Params<18>& params = out.params;
  params = {};  // a record filled again starts its list over
  // The order of these calls is the numbering in the statement: the 1st is $1, the 12th (executor
  // unit) is $12, the 16th (expected revision) is $16. Adding or moving one means renumbering
  // TASK_UPSERT_STATEMENT and changing the size of Db_Params.
  params.u64_as_int8(task_id_of(task));
  params.int8(type_id);
  params.u64_as_int8(static_cast<u64>(task.owner_id));
  params.int8_or_null(static_cast<u64>(task.parent_id));
  params.int8_or_null(static_cast<u64>(task.assigned_quorl_id));
  params.int8(static_cast<s64>(task.state));
  params.int8(task.location.x);
  params.int8(task.location.y);
  params.u64_as_int8(task_order_index(&task));
  // Type 0 leaves the parameter's type to the server, which takes it from the `$10::jsonb` cast.
  params.text(data, 0);
  params.u64_as_int8(task.revision);
  params.int8_or_null(static_cast<u64>(task.executor_unit_id));
  params.u64_as_int8(task.executor_unit_epoch);
  params.u64_as_int8(static_cast<u64>(task.claimed_tool_id));
  // Sent as 1 or 0 and turned back into a boolean by `$15 <> 0` in the statement.
  params.int8(task.walk_failed ? 1 : 0);
  // Used twice by the statement: to authorize the write, and again in the conflict clause, so the
  // update applies just to a row that still holds this revision.
  params.u64_as_int8(expected);
  params.text(node_id, DB_OID_TEXT);
  params.u64_as_int8(lease_token);
  return {};
}

// Builds the delete from the resident task's saved revision, so the task must still be in the task
// manager when this runs. A task that is not resident, or was not saved, is refused here without a
// statement.
std::string prepare_delete(DatabaseState& db, u64 task_id, Db_Task_Write_Call& call) {
  Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, task_id) : nullptr;
  const TaskPersistenceState* persisted = task ? task_persistence_state(task_id, false) : nullptr;
  std::string_view node_id = db_local_node_id();
  u64 lease_token = db_game_node_lease_token();
  if (!persisted || !persisted->saved || persisted->saved_revision == 0 ||
      static_cast<s64>(persisted->saved_revision) < 0 || node_id.empty() || lease_token == 0) {
    return task_write_refused<bool>("delete.tasks: missing revision or game-node lease fence").error;
  }
  call.kind = Db_Task_Write_Kind::DELETE;
  Db_Params<18>& params = call.params;
  // Same rule as for the upsert: these calls are $1 to $5 of TASK_DELETE_STATEMENT. The array has
  // room for 18, and `count` tells the call how many are in use.
  params.u64_as_int8(task_id);
  params.u64_as_int8(persisted->saved_revision);
  params.text(node_id, DB_OID_TEXT);
  params.u64_as_int8(lease_token);
  // Compared with the stored row's type, so the source stack's reservation is released just for a
  // stockpile haul.
  params.int8(db_task_type_id(db, type_of<StockpileHaulTask>()));
  return {};
}

// A write's outcome from its statement's answer (null: none came): applied, a lost fence (the
// node fails closed) or the statement's error. `fence_lost`: the batch form's refusal, which
// fails its statement instead of answering no row.
Db_Result<bool> settle_write(DatabaseState& db, Db_Task_Write_Kind kind, const Task* task, const std::string& data,
                             const PGresult* result, bool fence_lost) {
  const bool upsert = kind == Db_Task_Write_Kind::UPSERT;
  Db_Check check;
  // A refusal in the batch form arrives as a failed statement. Running it through the result check
  // would report it as an ordinary database error, so the check is skipped.
  if (!fence_lost) check = db_result_ok(result, PGRES_TUPLES_OK, upsert ? "upsert" : "delete", "tasks");
  Db_Result<bool> out;
  // One row means applied. For a delete it is either the id just deleted or, from the second
  // select, the id of a row that was already gone; a row that exists but may not be deleted gives
  // no row.
  if (check.ok && PQntuples(result) == 1) {
    out.ok = true;
    out.value = true;
    return out;
  }
  // Runs for a statement error and for a lost fence alike. `task` is null for deletes, and for an
  // upsert whose task is no longer in the task manager.
  if (upsert && task) log_upsert_context(db, *task, data);
  if (!fence_lost && !check.ok) {
    out.error = check.error;  // already logged by the result check
    return out;
  }
  // The statement ran but matched nothing: the lease, the stored revision or the executor's
  // authority is not what this node believes, so its view of the row can't be relied on and the
  // node fails closed.
  out.error = upsert ? TASK_UPSERT_FENCE_LOST : TASK_DELETE_FENCE_LOST;
  log_error(DB, "%", out.error);
  db_fail_closed(upsert ? "upsert.tasks" : "delete.tasks", out.error);
  return out;
}

// Reads the answer of a plain statement, which shows a lost fence as no row, hence the false at
// the end. The task is looked up again by id just to log its context; the outcome does not depend
// on finding it.
Db_Result<bool> settle(DatabaseState& db, u64 task_id, const Db_Task_Write_Call& call, const PGresult* result) {
  const Task* task = call.kind == Db_Task_Write_Kind::UPSERT && task_manager.tasks
                         ? find_task_in_storage(*task_manager.tasks, task_id)
                         : nullptr;
  return settle_write(db, call.kind, task, call.data, result, false);
}

// One write on its own, behind its own barrier while the pipelined writer runs.
Db_Result<bool> run_one(DatabaseState& db, u64 task_id, const Db_Task_Write_Call& call) {
  const bool upsert = call.kind == Db_Task_Write_Kind::UPSERT;
  bool barrier = db.async_active;
  // Nothing has been sent at this point, so a failed barrier leaves the row as it was.
  if (barrier && !db_sync_barrier_begin(db, upsert ? "task revision CAS" : "task delete CAS")) {
    return task_write_refused<bool>(upsert ? "upsert.tasks: could not enter synchronous CAS barrier"
                                : "delete.tasks: could not enter synchronous CAS barrier");
  }
  f64 started = db_log_begin();
  const Db_Params<18>& p = call.params;
  PGresult* result = db_pq_exec_prepared(db, upsert ? UPSERT_NAME : DELETE_NAME,
                                         upsert ? TASK_UPSERT_STATEMENT : TASK_DELETE_STATEMENT, p.count, p.types, p.values,
                                         p.lengths, p.formats, 1);
  Db_Result<bool> out = settle(db, task_id, call, result);
  PQclear(result);
  // The barrier is ended whether or not the write succeeded; otherwise a failed write would leave
  // the pipelined writer held.
  bool resumed = !barrier || db_sync_barrier_end(db);
  // The row has been written by now, yet the caller gets an error because the pipeline did not
  // resume. A write that had already failed keeps its own error.
  if (out.ok && !resumed) {
    out = task_write_refused<bool>(upsert ? "upsert.tasks could not resume the database pipeline"
                               : "delete.tasks could not resume the database pipeline");
  }
  if (out.ok) db_log_finish(upsert ? "upsert" : "delete", "tasks", started, 1, "");
  return out;
}

// Counts the barriers entered by db_task_writes_send; the single writes in run_one are not
// included.
u64 task_write_barriers = 0;

}  // namespace

// Expects a non-null task, unlike db_upsert_task. It sends nothing and does not defer, even while
// the pipelined writer is active.
Db_Result<bool> db_task_upsert_statement(DatabaseState& db, const Task* task, Db_Task_Upsert* out) {
  std::string error = prepare_upsert(db, *task, *out);
  Db_Result<bool> result;
  result.ok = error.empty();
  result.value = result.ok;
  result.error = std::move(error);
  return result;
}

// The statement takes its parameters from `upsert`, whose pointers lead into the record itself, so
// the record has to stay alive and in place until the batch has run.
Db_Batch_Statement db_task_upsert_in_batch(const Db_Task_Upsert& upsert) {
  // Inside a batch a write that lost its fence must roll the whole batch back, so it fails
  // instead of answering no row.
  static const std::string statement = [] {
    // Built once, on the first call: the plain upsert without its closing select, followed by one
    // that raises an error carrying the fence label unless `applied` holds exactly one row.
    std::string_view plain = TASK_UPSERT_STATEMENT;
    plain.remove_suffix(UPSERT_RESULT.size());
    return std::string(plain) + db_select_exactly_one("id", "applied", TASK_UPSERT_FENCE_LABEL);
  }();
  return db_batch_statement("quorls_task_upsert_in_batch", statement, upsert.params);
}

Db_Result<bool> db_task_upsert_outcome(DatabaseState& db, const Task* task, const Db_Task_Upsert& upsert,
                                       const PGresult* result) {
  // The label tells this write's own refusal from any other error of the statement, so just the
  // former fails the node closed as a lost fence.
  return settle_write(db, Db_Task_Write_Kind::UPSERT, task, upsert.data, result,
                      db_result_is_refusal(result, TASK_UPSERT_FENCE_LABEL));
}

Db_Result<bool> db_upsert_task(DatabaseState& db, const Task* task) {
  if (!task) return task_write_refused<bool>("upsert.tasks: null task");
  // None of the checks have run when a write is deferred, so success here does not promise that
  // the later flush will accept the task.
  if (db.async_active && !db.async_flushing) {
    task_mark_db_dirty(db, task);
    Db_Result<bool> deferred;
    deferred.ok = true;
    deferred.value = true;
    return deferred;
  }
  // The parameters point into this local, which therefore has to live until run_one returns.
  Db_Task_Write_Call call;
  call.kind = Db_Task_Write_Kind::UPSERT;
  std::string error = prepare_upsert(db, *task, call);
  if (!error.empty()) {
    Db_Result<bool> out;
    out.error = std::move(error);
    return out;
  }
  return run_one(db, task_id_of(*task), call);
}

// Unlike the upsert, a delete is not deferred: while the pipelined writer runs it enters a barrier
// at once. Call it before the task leaves the task manager, since the expected revision is read
// from there.
Db_Result<bool> db_delete_task(DatabaseState& db, u64 task_id) {
  Db_Task_Write_Call call;
  std::string error = prepare_delete(db, task_id, call);
  if (!error.empty()) {
    Db_Result<bool> out;
    out.error = std::move(error);
    return out;
  }
  return run_one(db, task_id, call);
}

// Both are defined here because the header just declares Db_Task_Write_Call, and destroying the
// unique_ptrs in `calls` needs the complete type.
Db_Task_Writes::Db_Task_Writes() = default;
Db_Task_Writes::~Db_Task_Writes() = default;

namespace {

// Appends one entry to `writes` and one to `calls`, so the same index means the same write in
// both; db_task_writes_send depends on that. A refused write is recorded too, so its callback
// still hears the error.
void add_write(Db_Task_Writes& batch, Db_Task_Write_Kind kind, u64 task_id, Db_Task_Write_Settled settled, u64 tag,
               std::unique_ptr<Db_Task_Write_Call> call, std::string error) {
  Db_Task_Write& write = batch.writes.emplace_back();
  write.kind = kind;
  write.task_id = task_id;
  write.tag = tag;
  write.settled = settled;
  write.result.error = std::move(error);
  u8* kinds = batch.task_ids.find(task_id);
  // UPSERT is bit value 1 and DELETE is 2, so a task with both kinds in the batch holds 3.
  const u8 bit = static_cast<u8>(1u << static_cast<u32>(kind));
  if (kinds) {
    *kinds |= bit;
  } else {
    batch.task_ids.set(task_id, bit);
  }
  // Tests the stored error because the `error` argument has been moved from. A null call marks the
  // write as one not to send.
  batch.calls.push_back(write.result.error.empty() ? std::move(call) : nullptr);
}

}  // namespace

void db_task_writes_add_upsert(DatabaseState& db, Db_Task_Writes& batch, const Task* task,
                               Db_Task_Write_Settled settled, u64 tag) {
  // Recorded under task id 0 so that the adder's callback still runs with the error.
  if (!task) return add_write(batch, Db_Task_Write_Kind::UPSERT, 0, settled, tag, nullptr,
                              task_write_refused<bool>("upsert.tasks: null task").error);
  // Allocated on its own because the parameters point into the call: when `calls` grows, the
  // pointers move but the call stays put.
  auto call = std::make_unique<Db_Task_Write_Call>();
  call->kind = Db_Task_Write_Kind::UPSERT;
  // Revision, JSON and expected revision are captured now. Adding the same task twice before its
  // saved revision moves makes the second lose its fence: saved at 4, added at 5 and then at 6,
  // both expect 4, but the first write has already set the row to 5.
  std::string error = prepare_upsert(db, *task, *call);
  add_write(batch, Db_Task_Write_Kind::UPSERT, task_id_of(*task), settled, tag, std::move(call), std::move(error));
}

void db_task_writes_add_delete(DatabaseState& db, Db_Task_Writes& batch, u64 task_id, Db_Task_Write_Settled settled,
                               u64 tag) {
  auto call = std::make_unique<Db_Task_Write_Call>();
  // Captures the saved revision now. If the batch already holds an upsert of this task, that write
  // raises the row first and this delete then finds another revision, which counts as a lost
  // fence.
  std::string error = prepare_delete(db, task_id, *call);
  add_write(batch, Db_Task_Write_Kind::DELETE, task_id, settled, tag, std::move(call), std::move(error));
}

// Also true for a task whose write was refused, until the batch is sent.
bool db_task_writes_contains(const Db_Task_Writes& batch, u64 task_id) {
  return batch.task_ids.contains(task_id);
}

bool db_task_writes_deletes(const Db_Task_Writes& batch, u64 task_id) {
  const u8* kinds = batch.task_ids.find(task_id);
  return kinds && (*kinds & (1u << static_cast<u32>(Db_Task_Write_Kind::DELETE))) != 0;
}

void db_task_writes_send(DatabaseState& db, Db_Task_Writes& batch) {
  std::vector<Db_Batch_Statement> statements;
  // Refused writes have no statement, so the indexes differ. With three writes and the second
  // refused, `sent` is {0, 2} and results[1] belongs to writes[2].
  std::vector<size_t> sent;  // the write of each statement
  for (size_t i = 0; i < batch.writes.size(); ++i) {
    const Db_Task_Write_Call* call = batch.calls[i].get();
    if (!call) continue;
    const bool upsert = call->kind == Db_Task_Write_Kind::UPSERT;
    statements.push_back(db_batch_statement(upsert ? UPSERT_NAME : DELETE_NAME,
                                            upsert ? TASK_UPSERT_STATEMENT : TASK_DELETE_STATEMENT, call->params));
    sent.push_back(i);
  }
  if (!statements.empty()) {
    const bool barrier = db.async_active;
    if (barrier && !db_sync_barrier_begin(db, "task writes")) {
      // Just the writes that were to be sent get this error; those refused earlier keep their own.
      for (size_t i : sent) {
        const bool upsert = batch.writes[i].kind == Db_Task_Write_Kind::UPSERT;
        batch.writes[i].result = task_write_refused<bool>(upsert ? "upsert.tasks: could not enter synchronous CAS barrier"
                                                      : "delete.tasks: could not enter synchronous CAS barrier");
      }
    } else {
      if (barrier) task_write_barriers++;
      const f64 started = db_log_begin();
      std::vector<PGresult*> results = db_exec_each_in_one_round_trip(db, statements);
      s32 applied = 0;
      for (size_t k = 0; k < sent.size(); ++k) {
        Db_Task_Write& write = batch.writes[sent[k]];
        // Writes are settled one by one, so a failed one does not hide the outcome of the others.
        // The result is read before it is cleared.
        write.result = settle(db, write.task_id, *batch.calls[sent[k]], results[k]);
        PQclear(results[k]);
        applied += write.result.ok ? 1 : 0;
      }
      const bool resumed = !barrier || db_sync_barrier_end(db);
      // If the pipeline did not resume, the writes that were applied are turned into errors, as in
      // run_one, and those that had failed keep their first error.
      for (size_t i : sent) {
        Db_Task_Write& write = batch.writes[i];
        if (!write.result.ok || resumed) continue;
        write.result = task_write_refused<bool>(write.kind == Db_Task_Write_Kind::UPSERT
                                         ? "upsert.tasks could not resume the database pipeline"
                                         : "delete.tasks could not resume the database pipeline");
      }
      if (resumed) db_log_finish("write", "tasks", started, applied, tprint("statements=%", statements.size()));
    }
  }
  // Callbacks run after the barrier has ended, and for refused writes too. They get a reference
  // into `writes` while it is being walked, so a callback must not add to this batch or keep the
  // reference.
  for (const Db_Task_Write& write : batch.writes) {
    if (write.settled) write.settled(db, write);
  }
  // Cleared together so that the indexes of `writes` and `calls` match again when the batch is
  // reused.
  batch.writes.clear();
  batch.calls.clear();
  batch.task_ids.clear();
}

u64 db_task_write_barriers() { return task_write_barriers; }
