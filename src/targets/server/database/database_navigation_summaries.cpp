// Chunk navigation summary rows (see database_navigation_summaries.h). Main thread only.
#include "targets/server/database/database_navigation_summaries.h"

#include "game/simulation/world/chunk_navigation_refresh.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// The row is taken from the unit's own row, so it exists only while the unit has this epoch and
// owner, contains the chunk (compared in numeric, free of overflow) and the owner's lease is
// live with this token. A stored row yields to another unit or epoch, a higher revision, or the
// identical summary (so a rewrite of the same revision succeeds).
constexpr std::string_view UPSERT_STATEMENT = R"SQL(INSERT INTO chunk_navigation_summaries
  (chunk_x, chunk_y, simulation_unit_id, authority_epoch, revision, walkability_mask)
SELECT $1, $2, u.id, u.authority_epoch, $5, $6
FROM simulation_units u
JOIN game_nodes g ON g.node_id = u.owner_node_id
WHERE u.id = $3 AND u.authority_epoch = $4 AND u.owner_node_id = $7
  AND $1::numeric >= u.min_x::numeric AND $1::numeric < u.min_x::numeric + u.size::numeric
  AND $2::numeric >= u.min_y::numeric AND $2::numeric < u.min_y::numeric + u.size::numeric
  AND g.lease_token = $8 AND g.lease_expires_at > clock_timestamp()
ON CONFLICT (chunk_x, chunk_y) DO UPDATE SET
  simulation_unit_id = EXCLUDED.simulation_unit_id, authority_epoch = EXCLUDED.authority_epoch,
  revision = EXCLUDED.revision, walkability_mask = EXCLUDED.walkability_mask
WHERE chunk_navigation_summaries.simulation_unit_id <> EXCLUDED.simulation_unit_id
  OR chunk_navigation_summaries.authority_epoch <> EXCLUDED.authority_epoch
  OR chunk_navigation_summaries.revision < EXCLUDED.revision
  OR (chunk_navigation_summaries.revision = EXCLUDED.revision
      AND chunk_navigation_summaries.walkability_mask = EXCLUDED.walkability_mask)
RETURNING 1)SQL";

struct Store_Binding {
  DatabaseState* db = nullptr;
  const std::string& (*node_id)() = nullptr;
  u64 (*lease_token)() = nullptr;
};
Store_Binding binding;

Chunk_Navigation_Store_Result upsert_through_binding(chunk_key key, const ChunkNavigationSummary& summary, u64 unit_id,
                                                     u64 authority_epoch) {
  Chunk_Navigation_Store_Result out;
  if (!binding.db) {
    out.error = "no database for chunk navigation summaries";
    return out;
  }
  Db_Result<bool> result = db_upsert_chunk_navigation_summary(*binding.db, key, summary, unit_id, authority_epoch,
                                                              binding.node_id(), binding.lease_token());
  out.ok = result.ok;
  out.accepted = result.ok && result.value;
  out.error = result.error;
  return out;
}

}  // namespace

Db_Result<bool> db_upsert_chunk_navigation_summary(DatabaseState& db, chunk_key key, const ChunkNavigationSummary& summary,
                                                   u64 unit_id, u64 authority_epoch, std::string_view owner_node_id,
                                                   u64 owner_lease_token) {
  Db_Result<bool> out;
  if (unit_id == 0 || authority_epoch == 0 || owner_node_id.empty() || owner_lease_token == 0 ||
      static_cast<s64>(summary.revision) < 1) {
    out.error = "invalid chunk navigation summary fence";
    return out;
  }
  const std::string node(owner_node_id);
  const Db_Int8_Param x(key.x), y(key.y), unit(static_cast<s64>(unit_id)), epoch(static_cast<s64>(authority_epoch)),
      revision(static_cast<s64>(summary.revision)), token(static_cast<s64>(owner_lease_token));
  const Oid types[8] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_BYTEA, DB_OID_TEXT, DB_OID_INT8};
  const char* values[8] = {x.bytes,        y.bytes,
                           unit.bytes,     epoch.bytes,
                           revision.bytes, reinterpret_cast<const char*>(summary.walkability_mask),
                           node.c_str(),   token.bytes};
  const s32 lengths[8] = {8, 8, 8, 8, 8, static_cast<s32>(sizeof(summary.walkability_mask)), 0, 8};
  const s32 formats[8] = {1, 1, 1, 1, 1, 1, 0, 1};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db.connection, UPSERT_STATEMENT, 8, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "upsert", "chunk_navigation_summaries");
  out.ok = check.ok;
  out.error = check.error;
  out.value = check.ok && PQntuples(result) == 1;
  PQclear(result);
  if (check.ok) db_log_finish("upsert", "chunk_navigation_summaries", started, out.value ? 1 : 0, "");
  return out;
}

void install_database_chunk_navigation_store(DatabaseState* db, const std::string& (*node_id)(), u64 (*lease_token)()) {
  binding = Store_Binding{db, node_id, lease_token};
  chunk_navigation_store_port.upsert_chunk_navigation_summary = db ? upsert_through_binding : nullptr;
}
