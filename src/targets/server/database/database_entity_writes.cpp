// Entity row upsert, delete and snapshot clear, and the creature requeue rules (see
// database_entity_store.h). State: main thread only, on the main connection.
#include "engine/log/log.h"
#include "game/world/coordinates.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/changes/entity_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Equal revisions overwrite, so writing the same revision twice is harmless; an upsert revives
// a tombstone unless it is older.
#define QUORLS_ENTITY_CONFLICT                                                                                 \
  " ON CONFLICT (id) DO UPDATE SET entity_type = EXCLUDED.entity_type, owner_id = EXCLUDED.owner_id, "         \
  "x = EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, data = EXCLUDED.data, deleted = false, "          \
  "simulation_unit_id = EXCLUDED.simulation_unit_id, revision = EXCLUDED.revision, execution_state = "         \
  "EXCLUDED.execution_state WHERE entities.revision <= EXCLUDED.revision"

// Each row is written only while its unit is this node's under its live lease; the statement
// answers how many were not. A row the store already holds as sent is left alone: a creature
// that did not change since its last checkpoint leaves no dead row version behind.
constexpr std::string_view ENTITY_UPSERT_ROWS_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$11", "$12") "fenced_rows AS MATERIALIZED (SELECT r.*, "
    QUORLS_FENCE_UNIT_OWNED("r.unit") " AS fenced_in FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::float4[], "
    "$5::float4[], $6::int8[], $7::text[], $8::int8[], $9::int8[], $10::bytea[]) AS r(id, entity_type, owner_id, x, "
    "y, health, data, unit, revision, execution_state)), written AS (INSERT INTO entities(id, entity_type, owner_id, "
    "x, y, health, data, deleted, simulation_unit_id, revision, execution_state) SELECT r.id, r.entity_type, "
    "r.owner_id, r.x, r.y, r.health, r.data::jsonb, false, r.unit, r.revision, r.execution_state FROM fenced_rows r "
    "WHERE r.fenced_in AND NOT EXISTS (SELECT 1 FROM entities e WHERE e.id = r.id AND NOT e.deleted AND "
    "e.entity_type = r.entity_type AND e.owner_id IS NOT DISTINCT FROM r.owner_id AND e.x = r.x AND e.y = r.y AND "
    "e.health = r.health AND e.data IS NOT DISTINCT FROM r.data::jsonb AND e.simulation_unit_id IS NOT DISTINCT "
    "FROM r.unit AND e.revision = r.revision AND e.execution_state = r.execution_state)" QUORLS_ENTITY_CONFLICT
    ") SELECT count(*) FILTER (WHERE NOT fenced_in) AS fenced_refused FROM fenced_rows";
constexpr Oid ENTITY_UPSERT_ROW_TYPES[10] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8,  DB_OID_FLOAT4, DB_OID_FLOAT4,
                                      DB_OID_INT8, DB_OID_TEXT, DB_OID_INT8, DB_OID_INT8,   DB_OID_BYTEA};

// A delete goes only for stored rows whose unit is this node's under its live lease.
#define QUORLS_ENTITY_DELETE_TARGETS                                                                            \
  "WITH " QUORLS_FENCE_CTES("$2", "$3") "targets AS MATERIALIZED (SELECT e.id, "                                 \
  QUORLS_FENCE_UNIT_OWNED("e.simulation_unit_id") " AS fenced_in FROM entities e WHERE e.id = ANY($1::int8[])) "
#define QUORLS_ENTITY_DELETE_ANSWER " SELECT count(*) FILTER (WHERE NOT fenced_in) AS fenced_refused FROM targets"
constexpr std::string_view SOFT_DELETE_ROWS_STATEMENT =
    QUORLS_ENTITY_DELETE_TARGETS ", gone AS (UPDATE entities e SET deleted = true FROM targets t WHERE e.id = t.id "
    "AND t.fenced_in)" QUORLS_ENTITY_DELETE_ANSWER;
constexpr std::string_view HARD_DELETE_ROWS_STATEMENT =
    QUORLS_ENTITY_DELETE_TARGETS ", gone AS (DELETE FROM entities e USING targets t WHERE e.id = t.id AND "
    "t.fenced_in)" QUORLS_ENTITY_DELETE_ANSWER;

// Both rows (or the one without a partner) must still be at their revisions with a snapshot,
// in the unit at the epoch, under the owner's live lease; otherwise nothing is cleared.
constexpr std::string_view CLEAR_STATEMENT = R"SQL(WITH authority AS MATERIALIZED (
  SELECT unit.id FROM simulation_units unit
  JOIN game_nodes owner ON owner.node_id = unit.owner_node_id
  WHERE unit.id = $5 AND unit.authority_epoch = $6 AND unit.owner_node_id = $7
    AND owner.lease_token = $8 AND owner.lease_expires_at > clock_timestamp()
), locked AS MATERIALIZED (
  SELECT entity.id FROM entities entity
  JOIN authority ON entity.simulation_unit_id = authority.id
  WHERE ((entity.id = $1 AND entity.revision = $2) OR ($3 <> 0 AND entity.id = $3 AND entity.revision = $4))
    AND octet_length(entity.execution_state) > 0
  FOR UPDATE OF entity
), valid AS MATERIALIZED (
  SELECT 1 AS one FROM locked HAVING count(*) = CASE WHEN $3 = 0 THEN 1 ELSE 2 END
)
UPDATE entities entity SET execution_state = '\x'::bytea
FROM valid
WHERE entity.id IN ($1, NULLIF($3, 0))
RETURNING entity.id)SQL";

Db_Result<bool> entity_write_failed(std::string error) {
  Db_Result<bool> out;
  out.error = std::move(error);
  return out;
}

Db_Result<bool> succeeded() {
  Db_Result<bool> out;
  out.ok = true;
  out.value = true;
  return out;
}

// Whether everything gathered must go out before a row of `id`: another row of it is gathered.
// Deletes go out before upserts, so a delete after a gathered upsert always checks; an upsert
// without gathered deletes is left to its own batch, which sends itself on a second row.
bool holds_entity(const Db_Entity_Rows& rows, u64 id, bool deleting) {
  if (!deleting && rows.soft_deletes.object_ids.empty() && rows.hard_deletes.object_ids.empty()) return false;
  return rows.upserts.rows_by_object.contains(id) || rows.soft_deletes.rows_by_object.contains(id) ||
         rows.hard_deletes.rows_by_object.contains(id);
}

// A write outside a gathered flush is a batch of one row, built and sent the same way.
void begin_entity_upserts(Db_Row_Batch& batch) {
  db_row_batch_begin(batch, "upsert", "entities", ENTITY_UPSERT_ROWS_STATEMENT, 10, ENTITY_UPSERT_ROW_TYPES);
  db_fence_object_rows(batch);
}

void begin_deletes(Db_Row_Batch& batch, bool soft) {
  const Oid id_type[1] = {DB_OID_INT8};
  db_row_batch_begin(batch, "delete", "entities", soft ? SOFT_DELETE_ROWS_STATEMENT : HARD_DELETE_ROWS_STATEMENT, 1,
                     id_type);
  db_fence_object_rows(batch);
}

bool requeue_entity_upsert(void* context, u64 entity_id) {
  Entity* entity = get_entity_raw(entity_id);
  if (!context || !entity) return false;
  entity_mark_persist_dirty(*static_cast<DatabaseState*>(context), entity);
  return true;
}

bool requeue_entity_delete(void* context, u64 entity_id) {
  if (!context) return false;
  queue_entity_persistence_delete_retry(*static_cast<DatabaseState*>(context), entity_id);
  return true;
}

}  // namespace

Db_Result<bool> db_upsert_entity(DatabaseState& db, const Entity* entity) { return db_upsert_entity(db, entity, nullptr); }

Db_Result<bool> db_upsert_entity(DatabaseState& db, const Entity* entity, Db_Entity_Rows* rows) {
  if (!entity || static_cast<u64>(entity->unit_id) == 0 || static_cast<s64>(entity->revision) <= 0) {
    return entity_write_failed("upsert.entities: entity has no valid SimulationUnit/revision");
  }
  SimulationUnit* unit = get_simulation_unit(static_cast<u64>(entity->unit_id));
  if (!unit || !simulation_unit_contains_chunk(unit, world_to_chunk(entity->p))) {
    return entity_write_failed("upsert.entities: entity position is outside its SimulationUnit");
  }
  if (db.async_active && !db.async_flushing) {
    entity_mark_persist_dirty(db, entity);
    return succeeded();
  }
  s64 type_id = db_entity_type_id(db, entity->entity_type);
  if (type_id == 0) {
    std::string error = tprint("upsert.entities: unknown entity_type % (not seeded)", db_entity_type_name(entity->entity_type));
    log_error(DB, "%", error);
    return entity_write_failed(std::move(error));
  }
  u64 id = static_cast<u64>(entity->id);
  const Array<u8>& state = entity->execution_state;
  std::string_view snapshot(reinterpret_cast<const char*>(state.data), size_t(state.data ? state.count : 0));
  const bool gathered = rows && db.async_active;
  // The batch copies the text on add, so a gathered frame writes every creature's into one buffer.
  std::string own_data;
  std::string& data = gathered ? rows->data_text : own_data;
  data.clear();
  entity_specialization_append_json(data, entity);
  Db_Row_Values<10> row;
  row.u64_as_int8(id);
  row.int8(type_id);
  row.u64_as_int8(static_cast<u64>(entity->owner_id));
  row.float4(entity->p.x);
  row.float4(entity->p.y);
  row.int8(entity->health);
  row.bytes(data);
  row.u64_as_int8(static_cast<u64>(entity->unit_id));
  row.u64_as_int8(entity->revision);
  row.bytes(snapshot);
  if (gathered) {
    if (holds_entity(*rows, id, false) && !db_entity_rows_send(db, *rows)) {
      return entity_write_failed("upsert.entities.async_send failed");
    }
    db_fence_object_rows(rows->upserts);
    if (!db_row_batch_add(db, rows->upserts, id, row.values, row.lengths)) return entity_write_failed("upsert.entities.async_send failed");
    return succeeded();
  }
  Db_Row_Batch alone;
  begin_entity_upserts(alone);
  db_row_batch_append(alone, id, row.values, row.lengths);
  Db_Check check = db_row_batch_write(db, alone);
  return check.ok ? succeeded() : entity_write_failed(check.error);
}

Db_Result<bool> db_delete_entity(DatabaseState& db, u64 id) { return db_delete_entity(db, id, nullptr); }

Db_Result<bool> db_delete_entity(DatabaseState& db, u64 id, Db_Entity_Rows* rows) {
  const bool soft = is_generated_entity_id(id);
  Db_Row_Values<1> row;
  row.u64_as_int8(id);
  if (rows && db.async_active) {
    if (holds_entity(*rows, id, true) && !db_entity_rows_send(db, *rows)) {
      return entity_write_failed("delete.entities.async_send failed");
    }
    Db_Row_Batch& batch = soft ? rows->soft_deletes : rows->hard_deletes;
    db_fence_object_rows(batch);
    if (!db_row_batch_add(db, batch, id, row.values, row.lengths)) return entity_write_failed("delete.entities.async_send failed");
    return succeeded();
  }
  Db_Row_Batch alone;
  begin_deletes(alone, soft);
  db_row_batch_append(alone, id, row.values, row.lengths);
  const bool synchronous = !db.async_active;
  f64 started = db_log_begin();
  Db_Check check = db_row_batch_write(db, alone);
  if (!check.ok) return entity_write_failed(check.error);
  if (synchronous) db_log_finish("delete", "entities", started, -1, "");
  return succeeded();
}

Db_Result<bool> db_clear_entity_execution_state(DatabaseState& db, u64 id, u64 revision, u64 closure_id,
                                                u64 closure_revision, u64 unit_id, u64 authority_epoch,
                                                std::string_view owner_node_id, u64 owner_lease_token) {
  constexpr u64 TOP_BIT = u64(1) << 63;
  bool invalid = id == 0 || revision == 0 || unit_id == 0 || authority_epoch == 0 || owner_node_id.empty() ||
                 owner_lease_token == 0 || ((closure_id == 0) != (closure_revision == 0)) || closure_id == id ||
                 (revision & TOP_BIT) != 0 || (closure_revision & TOP_BIT) != 0;
  if (invalid) return entity_write_failed("invalid entity execution-state clear fence");
  Db_Params<8> params;
  params.u64_as_int8(id);
  params.u64_as_int8(revision);
  params.u64_as_int8(closure_id);
  params.u64_as_int8(closure_revision);
  params.u64_as_int8(unit_id);
  params.u64_as_int8(authority_epoch);
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  // A plain statement cannot run while the pipeline holds the connection.
  bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "entity execution-state clear")) {
    return entity_write_failed("clear.entities.execution_state: could not enter synchronous barrier");
  }
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, CLEAR_STATEMENT, params.count, params.types, params.values,
                                       params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "clear", "entities.execution_state");
  s32 rows = check.ok ? PQntuples(result) : 0;
  PQclear(result);
  bool resumed = !barrier || db_sync_barrier_end(db);
  Db_Result<bool> out;
  out.ok = check.ok;
  out.error = check.error;
  out.value = check.ok && rows == (closure_id == 0 ? 1 : 2);
  if (check.ok) db_log_finish("clear", "entities.execution_state", started, rows, "");
  if (check.ok && !resumed) {
    out.ok = false;
    out.error = "clear.entities.execution_state: could not resume the database pipeline";
    log_error(DB, "%", out.error);
  }
  return out;
}

void db_entity_rows_begin(Db_Entity_Rows& rows) {
  begin_entity_upserts(rows.upserts);
  begin_deletes(rows.soft_deletes, true);
  begin_deletes(rows.hard_deletes, false);
}

bool db_entity_rows_send(DatabaseState& db, Db_Entity_Rows& rows) {
  // Deletes first: the flush gathers its retried deletes before the upserts.
  bool sent = db_row_batch_send(db, rows.soft_deletes) && db_row_batch_send(db, rows.hard_deletes) &&
              db_row_batch_send(db, rows.upserts);
  if (sent) return true;
  // What is still gathered was not written; it takes the way of a rolled-back write.
  s64 unsent = db_row_batch_rows(rows.soft_deletes) + db_row_batch_rows(rows.hard_deletes) +
               db_row_batch_rows(rows.upserts);
  log_error_throttled(db.error_lines, DB, "entities row batch not sent rows=%; written again next frame", unsent);
  for (u64 id : rows.soft_deletes.object_ids) requeue_entity_delete(&db, id);
  for (u64 id : rows.hard_deletes.object_ids) requeue_entity_delete(&db, id);
  for (u64 id : rows.upserts.object_ids) requeue_entity_upsert(&db, id);
  db_entity_rows_begin(rows);
  return false;
}

void db_install_entity_requeue_rules(DatabaseState& db) {
  db_add_requeue_rule(db, "delete", "entities", requeue_entity_delete, &db);
  db_add_requeue_rule(db, "upsert", "entities", requeue_entity_upsert, &db);
}
