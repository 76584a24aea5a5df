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

namespace {

// A new task is inserted only at revision 1 when no row exists; a later write only raises the
// stored revision it expects. Neither may touch a row that another node's unit executes, nor make
// a task active under a unit that is not this node's at the given epoch.
constexpr std::string_view UPSERT_STATEMENT = R"SQL(WITH live_caller AS (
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
constexpr std::string_view UPSERT_RESULT = "SELECT id FROM applied";
static_assert(UPSERT_STATEMENT.ends_with(UPSERT_RESULT), "the batch's variant replaces the closing select");

// The row goes only at the revision this node last wrote and while its executor (if active) is
// this node's unit at the stored epoch. A stockpile haul's source stack gives back the
// reservation its claim took. A row that no longer exists counts as deleted.
constexpr std::string_view DELETE_STATEMENT = R"SQL(WITH live_caller AS (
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

bool executor_fields_consistent(const Task& task) {
  bool has_quorl = static_cast<u64>(task.assigned_quorl_id) != 0;
  bool has_unit = static_cast<u64>(task.executor_unit_id) != 0;
  if (task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING) {
    return has_quorl && has_unit && task.executor_unit_epoch != 0;
  }
  return !(has_quorl && has_unit) || task.executor_unit_epoch == 0;
}

void log_upsert_context(DatabaseState& db, const Task& task, const std::string& data) {
  log_error_throttled(
      db.error_lines, DB,
      "upsert.tasks context id=% type=% owner=% parent=% assigned=% state=% location=% data_len=% data_hex=%",
      task_id_of(task), task_kind_name(&task), static_cast<u64>(task.owner_id), static_cast<u64>(task.parent_id),
      static_cast<u64>(task.assigned_quorl_id), static_cast<u32>(task.state), task.location, data.size(),
      db_hex_preview(data, 64));
}

template <typename T>
Db_Result<T> refused(std::string error) {
  log_error(DB, "%", error);
  Db_Result<T> out;
  out.error = std::move(error);
  return out;
}

}  // namespace

Db_Result<bool> db_task_upsert_statement(DatabaseState& db, const Task* task, Db_Task_Upsert* out) {
  s64 type_id = db_task_type_id(db, task->task_type);
  if (type_id == 0) return refused<bool>(tprint("upsert.tasks: unknown task_type % (not seeded)", task_kind_name(task)));
  if (static_cast<u64>(task->owner_id) == 0) {
    return refused<bool>(tprint("upsert.tasks: task % has no owner_id", task_id_of(*task)));
  }
  const TaskPersistenceState* persisted = task_persistence_state(task_id_of(*task), false);
  u64 expected = persisted && persisted->saved ? persisted->saved_revision : 0;
  std::string_view node_id = db_local_node_id();
  u64 lease_token = db_game_node_lease_token();
  if (lease_token == 0 || static_cast<s64>(task->revision) <= 0 || static_cast<s64>(expected) < 0 || node_id.empty()) {
    return refused<bool>("upsert.tasks: invalid revision or game-node lease fence");
  }
  if (!executor_fields_consistent(*task)) return refused<bool>("upsert.tasks: active task executor fields are inconsistent");

  out->data = task_specialization_to_json(task);
  Db_Params<18>& params = out->params;
  params = {};  // a record filled again starts its list over
  params.u64_as_int8(task_id_of(*task));
  params.int8(type_id);
  params.u64_as_int8(static_cast<u64>(task->owner_id));
  params.int8_or_null(static_cast<u64>(task->parent_id));
  params.int8_or_null(static_cast<u64>(task->assigned_quorl_id));
  params.int8(static_cast<s64>(task->state));
  params.int8(task->location.x);
  params.int8(task->location.y);
  params.u64_as_int8(task_order_index(task));
  params.text(out->data, 0);
  params.u64_as_int8(task->revision);
  params.int8_or_null(static_cast<u64>(task->executor_unit_id));
  params.u64_as_int8(task->executor_unit_epoch);
  params.u64_as_int8(static_cast<u64>(task->claimed_tool_id));
  params.int8(task->walk_failed ? 1 : 0);
  params.u64_as_int8(expected);
  params.text(node_id, DB_OID_TEXT);
  params.u64_as_int8(lease_token);
  Db_Result<bool> ok;
  ok.ok = true;
  ok.value = true;
  return ok;
}

Db_Batch_Statement db_task_upsert_in_batch(const Db_Task_Upsert& upsert) {
  // Inside a batch a write that lost its fence must roll the whole batch back, so it fails
  // instead of answering no row.
  static const std::string statement = [] {
    std::string_view plain = UPSERT_STATEMENT;
    plain.remove_suffix(UPSERT_RESULT.size());
    return std::string(plain) + db_select_exactly_one("id", "applied", TASK_UPSERT_FENCE_LABEL);
  }();
  const Db_Params<18>& p = upsert.params;
  return {"quorls_task_upsert_in_batch", statement, p.count, p.types, p.values, p.lengths, p.formats, 1};
}

Db_Result<bool> db_task_upsert_outcome(DatabaseState& db, const Task* task, const Db_Task_Upsert& upsert,
                                       const PGresult* result) {
  bool fence_lost = db_result_is_refusal(result, TASK_UPSERT_FENCE_LABEL);
  Db_Check check;
  if (!fence_lost) check = db_result_ok(result, PGRES_TUPLES_OK, "upsert", "tasks");
  bool applied = check.ok && PQntuples(result) == 1;
  Db_Result<bool> out;
  if (applied) {
    out.ok = true;
    out.value = true;
    return out;
  }
  log_upsert_context(db, *task, upsert.data);
  if (!fence_lost && !check.ok) {
    out.error = check.error;  // already logged by the result check
    return out;
  }
  out.error = TASK_UPSERT_FENCE_LOST;
  log_error(DB, "%", out.error);
  db_fail_closed("upsert.tasks", out.error);
  return out;
}

Db_Result<bool> db_upsert_task(DatabaseState& db, const Task* task) {
  if (!task) return refused<bool>("upsert.tasks: null task");
  if (db.async_active && !db.async_flushing) {
    task_mark_db_dirty(db, task);
    Db_Result<bool> deferred;
    deferred.ok = true;
    deferred.value = true;
    return deferred;
  }
  Db_Task_Upsert upsert;
  Db_Result<bool> built = db_task_upsert_statement(db, task, &upsert);
  if (!built.ok) return built;
  const Db_Params<18>& params = upsert.params;

  bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "task revision CAS")) {
    return refused<bool>("upsert.tasks: could not enter synchronous CAS barrier");
  }
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_prepared(db, "quorls_task_upsert", UPSERT_STATEMENT, params.count, params.types,
                                         params.values, params.lengths, params.formats, 1);
  Db_Result<bool> out = db_task_upsert_outcome(db, task, upsert, result);
  PQclear(result);
  bool resumed = !barrier || db_sync_barrier_end(db);
  if (out.ok && resumed) {
    db_log_finish("upsert", "tasks", started, 1, "");
    return out;
  }
  if (out.ok) {
    log_upsert_context(db, *task, upsert.data);
    out.ok = false;
    out.value = false;
    out.error = "upsert.tasks could not resume the database pipeline";
    log_error(DB, "%", out.error);
  }
  return out;
}

Db_Result<bool> db_delete_task(DatabaseState& db, u64 task_id) {
  Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, task_id) : nullptr;
  const TaskPersistenceState* persisted = task ? task_persistence_state(task_id, false) : nullptr;
  std::string_view node_id = db_local_node_id();
  u64 lease_token = db_game_node_lease_token();
  if (!persisted || !persisted->saved || persisted->saved_revision == 0 ||
      static_cast<s64>(persisted->saved_revision) < 0 || node_id.empty() || lease_token == 0) {
    return refused<bool>("delete.tasks: missing revision or game-node lease fence");
  }
  Db_Params<5> params;
  params.u64_as_int8(task_id);
  params.u64_as_int8(persisted->saved_revision);
  params.text(node_id, DB_OID_TEXT);
  params.u64_as_int8(lease_token);
  params.int8(db_task_type_id(db, type_of<StockpileHaulTask>()));

  bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "task delete CAS")) {
    return refused<bool>("delete.tasks: could not enter synchronous CAS barrier");
  }
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_prepared(db, "quorls_task_delete", DELETE_STATEMENT, params.count, params.types,
                                         params.values, params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "delete", "tasks");
  bool gone = check.ok && PQntuples(result) == 1;
  PQclear(result);
  bool resumed = !barrier || db_sync_barrier_end(db);

  Db_Result<bool> out;
  if (check.ok && gone && resumed) {
    db_log_finish("delete", "tasks", started, 1, "");
    out.ok = true;
    out.value = true;
    return out;
  }
  if (!check.ok) {
    out.error = check.error;
  } else if (!gone) {
    out.error = TASK_DELETE_FENCE_LOST;
    log_error(DB, "%", out.error);
    db_fail_closed("delete.tasks", out.error);
  } else {
    out.error = "delete.tasks could not resume the database pipeline";
    log_error(DB, "%", out.error);
  }
  return out;
}
