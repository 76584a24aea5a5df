// The source node's side of a creature hand-off: the closure statement and the resolution query
// (see database_entity_handoff.h). State: main thread only, on the main connection.
#include "targets/server/database/database_entity_handoff.h"

#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// The largest revision whose + 1 still fits int8.
constexpr u64 HANDOFF_MAX_REVISION = 9223372036854775806ull;
// Bound as $26, it limits the cargo step to slots owned by an entity. The owner key is then
// compared with the creature's id and the cart's.
constexpr s64 HANDOFF_OWNER_KIND_ENTITY = 3;

// Every fence is read and every moved row locked before anything changes; when a fence fails,
// `valid` is empty and the updates touch nothing. The target chunk is compared in numeric, so
// bounds near the int8 ends cannot overflow.
constexpr std::string_view HANDOFF_CLOSURE_STATEMENT = R"SQL(WITH authority AS MATERIALIZED (
  SELECT 1 AS one
  FROM world_topology world
  JOIN simulation_units source_unit ON source_unit.id = $9
  JOIN simulation_units target_unit ON target_unit.id = $11
  JOIN game_nodes source_owner ON source_owner.node_id = source_unit.owner_node_id
  JOIN game_nodes target_owner ON target_owner.node_id = target_unit.owner_node_id
  WHERE world.id = 1 AND world.topology_revision = $17
    AND source_unit.authority_epoch = $10 AND source_unit.owner_node_id = $13 AND source_unit.ready
    AND target_unit.authority_epoch = $12 AND target_unit.owner_node_id = $15 AND target_unit.ready
    AND $18::numeric >= target_unit.min_x::numeric
    AND $18::numeric < target_unit.min_x::numeric + target_unit.size::numeric
    AND $19::numeric >= target_unit.min_y::numeric
    AND $19::numeric < target_unit.min_y::numeric + target_unit.size::numeric
    AND source_owner.lease_token = $14 AND source_owner.simulation_ready
    AND source_owner.lease_expires_at > clock_timestamp()
    AND target_owner.lease_token = $16 AND target_owner.simulation_ready
    AND target_owner.lease_expires_at > clock_timestamp()
), locked_entities AS MATERIALIZED (
  SELECT entity.id FROM entities entity
  WHERE entity.simulation_unit_id = $9 AND entity.deleted = false AND octet_length(entity.execution_state) = 0
    AND ((entity.id = $1 AND entity.revision = $2) OR ($4 <> 0 AND entity.id = $4 AND entity.revision = $5))
  FOR UPDATE
), entity_closure_valid AS MATERIALIZED (
  SELECT 1 AS one FROM locked_entities HAVING count(*) = CASE WHEN $4 = 0 THEN 1 ELSE 2 END
), locked_cargo AS MATERIALIZED (
  SELECT stack.id, stack.simulation_unit_id FROM item_stacks stack
  JOIN item_slots slot ON slot.stack_id = stack.id
  WHERE slot.owner_kind = $26 AND slot.owner_key IN ($1, NULLIF($4, 0))
  FOR UPDATE OF stack, slot
), cargo_valid AS MATERIALIZED (
  SELECT 1 AS one FROM locked_cargo HAVING coalesce(bool_and(simulation_unit_id = $9), true)
), locked_task AS MATERIALIZED (
  SELECT persisted.id FROM tasks persisted
  WHERE $7 <> 0 AND persisted.id = $7 AND persisted.revision = $8 AND persisted.assigned_quorl_id = $1
    AND persisted.executor_unit_id = $9 AND persisted.executor_unit_epoch = $10 AND persisted.state IN (2, 3)
  FOR UPDATE
), valid AS MATERIALIZED (
  SELECT 1 AS one FROM authority, entity_closure_valid, cargo_valid
  WHERE $7 = 0 OR (SELECT count(*) FROM locked_task) = 1
), moved_entities AS (
  UPDATE entities entity SET simulation_unit_id = $11, revision = entity.revision + 1,
    execution_state = CASE entity.id WHEN $1 THEN $3 ELSE $6 END,
    x = CASE entity.id WHEN $1 THEN $20::float4 ELSE $22::float4 END,
    y = CASE entity.id WHEN $1 THEN $21::float4 ELSE $23::float4 END
  FROM valid WHERE entity.id IN ($1, NULLIF($4, 0))
  RETURNING entity.id
), moved_stacks AS (
  UPDATE item_stacks stack SET simulation_unit_id = $11, revision = stack.revision + 1
  FROM locked_cargo cargo, valid WHERE stack.id = cargo.id
  RETURNING stack.id
), moved_slots AS (
  UPDATE item_slots slot SET x = slot.x + CASE slot.owner_key WHEN $1 THEN $24 ELSE $27 END,
    y = slot.y + CASE slot.owner_key WHEN $1 THEN $25 ELSE $28 END
  FROM locked_cargo cargo, valid WHERE slot.stack_id = cargo.id
  RETURNING slot.stack_id
), moved_task AS (
  UPDATE tasks persisted SET executor_unit_id = $11, executor_unit_epoch = $12, revision = persisted.revision + 1
  FROM valid WHERE persisted.id = NULLIF($7, 0)
  RETURNING persisted.id
)
SELECT (SELECT count(*) FROM moved_entities) AS entity_count, (SELECT count(*) FROM moved_task) AS task_count)SQL";

// The revision must match exactly. A creature that was handed off at revision 5 is looked up at 6,
// the number the closure wrote.
constexpr std::string_view HANDOFF_RESOLUTION_STATEMENT =
    "SELECT 1 FROM entities WHERE id = $1 AND simulation_unit_id = $2 AND revision = $3";

// Cart and task are each given in full or not at all: task 7 with revision 0 is refused, and so is
// a cart without a snapshot. A cart equal to the creature is refused because the statement would
// lock one row where it expects two. The revision limits leave room for the + 1 that the statement
// writes.
bool handoff_closure_arguments_valid(const Db_Entity_Handoff_Closure& c) {
  const bool has_cart = c.cart_id != 0;
  return c.id != 0 && c.revision != 0 && !c.execution_state.empty() && c.source_unit_id != 0 && c.source_epoch != 0 &&
         c.target_unit_id != 0 && c.target_epoch != 0 && c.source_unit_id != c.target_unit_id &&
         !c.source_node_id.empty() && c.source_lease_token != 0 && !c.target_node_id.empty() &&
         c.target_lease_token != 0 && c.topology_revision != 0 && (c.task == 0) == (c.task_revision == 0) &&
         has_cart == (c.cart_revision != 0) && has_cart == !c.cart_execution_state.empty() && c.cart_id != c.id &&
         c.revision <= HANDOFF_MAX_REVISION && c.cart_revision <= HANDOFF_MAX_REVISION &&
         c.task_revision <= HANDOFF_MAX_REVISION;
}

s64 handoff_result_count(const PGresult* result, const char* column) {
  // A missing column gives -1, which equals none of the counts the caller expects. Row 0 is read
  // without a check, so the caller must first make sure that there is a row.
  s32 col = PQfnumber(result, column);
  return col < 0 ? -1 : parse_binary_s64(result, 0, col).value;
}

}  // namespace

Db_Result<bool> db_handoff_entity_closure(DatabaseState& db, const Db_Entity_Handoff_Closure& c) {
  Db_Result<bool> out;
  if (!handoff_closure_arguments_valid(c)) {
    out.error = "invalid controlled entity handoff";
    return out;
  }
  // The order of these calls is the numbering in the statement: the cart id is $4, the target unit
  // $11, the target chunk $18 and $19. The owner kind sits at $26, between the creature's tile
  // delta ($24, $25) and the cart's ($27, $28). Adding or moving a call shifts every later number,
  // so the SQL has to change with it.
  Db_Params<28> params;
  params.u64_as_int8(c.id);
  params.u64_as_int8(c.revision);
  params.binary(c.execution_state, DB_OID_BYTEA);
  // Without a cart this is 0. The statement then expects a single locked creature row, and its
  // NULLIF turns the 0 into NULL, which matches no row and no slot owner.
  params.u64_as_int8(c.cart_id);
  params.u64_as_int8(c.cart_revision);
  params.binary(c.cart_execution_state, DB_OID_BYTEA);
  params.u64_as_int8(c.task);
  params.u64_as_int8(c.task_revision);
  params.u64_as_int8(c.source_unit_id);
  params.u64_as_int8(c.source_epoch);
  params.u64_as_int8(c.target_unit_id);
  params.u64_as_int8(c.target_epoch);
  params.text(c.source_node_id, DB_OID_TEXT);
  params.u64_as_int8(c.source_lease_token);
  params.text(c.target_node_id, DB_OID_TEXT);
  params.u64_as_int8(c.target_lease_token);
  params.u64_as_int8(c.topology_revision);
  params.int8(c.target_chunk.x);
  params.int8(c.target_chunk.y);
  params.float4(c.target_p.x);
  params.float4(c.target_p.y);
  params.float4(c.cart_target_p.x);
  params.float4(c.cart_target_p.y);
  params.int8(c.tile_delta.x);
  params.int8(c.tile_delta.y);
  params.int8(HANDOFF_OWNER_KIND_ENTITY);
  params.int8(c.cart_tile_delta.x);
  params.int8(c.cart_tile_delta.y);
  f64 started = db_log_begin();
  // All the moves are parts of one statement, so they take effect together or not at all.
  // PostgreSQL runs the updates of stacks and slots to the end even though the final SELECT reads
  // only the creature and task counts. Each update joins `valid`, so an empty `valid` leaves every
  // table as it was and the counts come back as 0.
  PGresult* result = db_pq_exec_params(db, HANDOFF_CLOSURE_STATEMENT, params.count, params.types, params.values,
                                       params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "handoff", "entities");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  out.ok = true;
  // The counts must be exactly those asked for: 2 and 1 for a quorl with a cart and a task, 1 and
  // 0 for a creature alone. A failed fence gives 0 and 0, hence false while ok stays true. Stacks
  // are not counted, since a creature may carry none.
  out.value = PQntuples(result) == 1 && handoff_result_count(result, "entity_count") == (c.cart_id != 0 ? 2 : 1) &&
              handoff_result_count(result, "task_count") == (c.task != 0 ? 1 : 0);
  PQclear(result);
  db_log_finish("handoff", "entities", started, out.value ? 1 : 0, "");
  return out;
}

Db_Result<bool> db_entity_handoff_committed(DatabaseState& db, u64 id, u64 target_unit_id, u64 revision) {
  Db_Result<bool> out;
  // The cast refuses 0 and also any revision above the int8 range, which turns negative when read
  // as signed.
  if (id == 0 || target_unit_id == 0 || static_cast<s64>(revision) <= 0) {
    out.error = "invalid entity handoff resolution key";
    return out;
  }
  Db_Params<3> params;
  params.u64_as_int8(id);
  params.u64_as_int8(target_unit_id);
  params.u64_as_int8(revision);
  // The final 0 asks for text results; only the number of rows is used, so the format does not
  // matter.
  PGresult* result = db_pq_exec_params(db, HANDOFF_RESOLUTION_STATEMENT, params.count, params.types, params.values,
                                       params.lengths, params.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "resolve", "entities.handoff");
  out.ok = check.ok;
  out.error = check.error;
  // False with ok means that the row is not in that unit at that revision. When ok is false the
  // query gave no answer and the outcome of the closure is still unknown.
  out.value = check.ok && PQntuples(result) == 1;
  PQclear(result);
  return out;
}
