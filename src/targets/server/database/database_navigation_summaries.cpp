// Chunk navigation summary rows (see database_navigation_summaries.h). Main thread only.
#include "targets/server/database/database_navigation_summaries.h"

#include <cstring>

#include "game/navigation/navigation_cache.h"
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

// Only summaries written at their unit's epoch and inside its square; "all" ($1 = 0) takes the
// ready units of ready nodes, "unit" one unit at one epoch.
constexpr std::string_view LOAD_STATEMENT = R"SQL(SELECT s.chunk_x, s.chunk_y, s.revision, s.walkability_mask,
  u.id AS simulation_unit_id, u.authority_epoch, u.owner_node_id
FROM simulation_units u
JOIN chunk_navigation_summaries s ON s.simulation_unit_id = u.id AND s.authority_epoch = u.authority_epoch
  AND s.chunk_x::numeric >= u.min_x::numeric AND s.chunk_x::numeric < u.min_x::numeric + u.size::numeric
  AND s.chunk_y::numeric >= u.min_y::numeric AND s.chunk_y::numeric < u.min_y::numeric + u.size::numeric
JOIN game_nodes g ON g.node_id = u.owner_node_id
WHERE ($1 = 0 AND u.ready AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp())
   OR ($1 <> 0 AND u.id = $1 AND u.authority_epoch = $2)
ORDER BY s.chunk_y, s.chunk_x)SQL";

// True when the chunk lies in the placement's half-open square, the same rule the load statement
// applies in numeric. The minimum edge belongs to the square, and the edge at minimum plus size
// does not.
bool inside(const SimulationUnitPlacement& placement, s64 x, s64 y) {
  // Compared as offsets from the minimum, so a square at the end of the s64 range cannot overflow.
  auto within = [&](s64 v, s64 min) {
    // Once v >= min holds, the unsigned difference is the true distance even where a signed one
    // would overflow. With min -16 and size 16, v = -1 gives 15 and is inside, while v = 0 gives
    // 16 and is outside.
    return v >= min && static_cast<u64>(v) - static_cast<u64>(min) < static_cast<u64>(placement.size);
  };
  return within(x, placement.min_x) && within(y, placement.min_y);
}

// What the store hook needs beyond its arguments. The node id and lease token are kept as
// functions and called for each write, so a write carries the values current at that moment. The
// database is borrowed, and null means nothing is bound.
struct Store_Binding {
  DatabaseState* db = nullptr;
  const std::string& (*node_id)() = nullptr;
  u64 (*lease_token)() = nullptr;
};
// File-wide because the hook is a plain function whose signature has no room for a context.
Store_Binding binding;

// Adapts the database write to the store port's result. `ok` tells that the statement ran and
// `accepted` that a row was written, so ok without accepted means the store turned the summary
// down, not that the database failed.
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

// Writes one summary if the unit, epoch, owner and lease in the arguments still match the
// database. The checks and the write are one statement. A refusal is ok with value false, whereas
// bad arguments or a failed query give ok false with an error.
Db_Result<bool> db_upsert_chunk_navigation_summary(DatabaseState& db, chunk_key key, const ChunkNavigationSummary& summary,
                                                   u64 unit_id, u64 authority_epoch, std::string_view owner_node_id,
                                                   u64 owner_lease_token) {
  Db_Result<bool> out;
  // Zero or empty fence values are refused before any query. The signed cast also refuses
  // revisions of 2^63 and above, which would turn negative in an int8 parameter.
  if (unit_id == 0 || authority_epoch == 0 || owner_node_id.empty() || owner_lease_token == 0 ||
      static_cast<s64>(summary.revision) < 1) {
    out.error = "invalid chunk navigation summary fence";
    return out;
  }
  const std::string node(owner_node_id);
  // These must stay named locals, since `values` points into their bytes until the query has run.
  const Db_Int8_Param x(key.x), y(key.y), unit(static_cast<s64>(unit_id)), epoch(static_cast<s64>(authority_epoch)),
      revision(static_cast<s64>(summary.revision)), token(static_cast<s64>(owner_lease_token));
  // The order here, in `values`, in `lengths` and in `formats` must follow $1 to $8 of the
  // statement.
  const Oid types[8] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_BYTEA, DB_OID_TEXT, DB_OID_INT8};
  const char* values[8] = {x.bytes,        y.bytes,
                           unit.bytes,     epoch.bytes,
                           revision.bytes, reinterpret_cast<const char*>(summary.walkability_mask),
                           node.c_str(),   token.bytes};
  // The binary mask needs its real length, as it may contain zero bytes. The node id is sent as
  // text, where libpq ignores the length.
  const s32 lengths[8] = {8, 8, 8, 8, 8, static_cast<s32>(sizeof(summary.walkability_mask)), 0, 8};
  const s32 formats[8] = {1, 1, 1, 1, 1, 1, 0, 1};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, UPSERT_STATEMENT, 8, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "upsert", "chunk_navigation_summaries");
  out.ok = check.ok;
  out.error = check.error;
  // RETURNING yields one row for an insert or update and none when a condition fails. For the same
  // unit and epoch with revision 7 stored, revision 6 gives false, 7 with the same mask gives
  // true, 7 with another mask gives false, and 8 gives true.
  out.value = check.ok && PQntuples(result) == 1;
  PQclear(result);
  if (check.ok) db_log_finish("upsert", "chunk_navigation_summaries", started, out.value ? 1 : 0, "");
  return out;
}

// Loads stored summaries into the navigation cache. A placement id of 0 selects every ready unit,
// any other id just that unit at its epoch. The value counts the summaries applied, and after a
// bad row it holds the count reached before that row.
Db_Result<s64> db_read_chunk_navigation_summaries_for_simulation_unit(DatabaseState& db,
                                                                      const SimulationUnitPlacement& placement) {
  Db_Result<s64> out;
  const bool all = placement.id == 0;
  if (!all && placement.authority_epoch == 0) {
    out.error = "invalid SimulationUnit navigation hydration fence";
    return out;
  }
  const Db_Int8_Param unit(static_cast<s64>(placement.id)), epoch(static_cast<s64>(placement.authority_epoch));
  const Oid types[2] = {DB_OID_INT8, DB_OID_INT8};
  const char* values[2] = {unit.bytes, epoch.bytes};
  const s32 lengths[2] = {8, 8};
  const s32 formats[2] = {1, 1};
  // Binary results deliver the mask as raw bytes instead of escaped text, so it can be measured
  // and copied directly.
  PGresult* result = db_pq_exec_params(db, LOAD_STATEMENT, 2, types, values, lengths, formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "chunk_navigation_summaries");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  // Comes after the query check, so a failed query leaves the summaries already in memory
  // untouched.
  if (all) reset_chunk_navigation_summaries();
  s64 applied = 0;
  for (s32 row = 0; row < PQntuples(result); row++) {
    Db_Parsed_S64 x = parse_binary_s64(result, row, 0);
    Db_Parsed_S64 y = parse_binary_s64(result, row, 1);
    Db_Parsed_S64 revision = parse_binary_s64(result, row, 2);
    Db_Parsed_S64 unit_id = parse_binary_s64(result, row, 4);
    Db_Parsed_S64 unit_epoch = parse_binary_s64(result, row, 5);
    const std::string_view owner = db_text_value(result, row, 6);
    // The memcpy below reads a full mask from this value, so a shorter one would be read past its
    // end. The 128 must stay equal to the size of walkability_mask.
    const bool mask_ok = !PQgetisnull(result, row, 3) && PQgetlength(result, row, 3) == 128;
    // The positive checks also make the later casts to u64 keep their values.
    bool accepted = x.ok && y.ok && revision.ok && unit_id.ok && unit_epoch.ok && mask_ok && !owner.empty() &&
                    owner.size() <= 64 && revision.value > 0 && unit_id.value > 0 && unit_epoch.value > 0;
    // A single unit's rows are checked again against the placement passed in, whose bounds the
    // query never saw, as it used those stored in the database.
    if (accepted && !all) {
      accepted = static_cast<u64>(unit_id.value) == placement.id &&
                 static_cast<u64>(unit_epoch.value) == placement.authority_epoch && inside(placement, x.value, y.value);
    }
    // One bad row ends the load. A full load is reset so that no partial set remains, but in a
    // single unit load the rows applied earlier stay.
    if (!accepted) {
      PQclear(result);
      if (all) reset_chunk_navigation_summaries();
      out.value = applied;
      out.error = "chunk navigation summary row violates its SimulationUnit bounds";
      return out;
    }
    const chunk_key key = make_chunk_key(x.value, y.value);
    // An entry from another unit, epoch or owner is dropped first, so apply finds either no entry
    // or one with the same three.
    if (const ChunkNavigationCacheEntry* cached = chunk_navigation_cache.find(key)) {
      if (cached->unit_id != static_cast<u64>(unit_id.value) ||
          cached->authority_epoch != static_cast<u64>(unit_epoch.value) || navigation_owner_id(*cached) != owner) {
        chunk_navigation_cache.remove(key);
      }
    }
    ChunkNavigationSummary summary{};
    summary.revision = static_cast<u64>(revision.value);
    std::memcpy(summary.walkability_mask, PQgetvalue(result, row, 3), sizeof(summary.walkability_mask));
    // Apply may decline a summary, so the count can be lower than the number of rows.
    if (apply_chunk_navigation_summary(key, static_cast<u64>(unit_id.value), static_cast<u64>(unit_epoch.value),
                                       summary, owner, all)) {
      applied++;
    }
  }
  PQclear(result);
  out.ok = true;
  out.value = applied;
  return out;
}

// Connects the store port to this database, or disconnects it when `db` is null. With a database,
// both functions must be non-null, since the hook calls them unchecked, and the DatabaseState must
// outlive the binding.
void install_database_chunk_navigation_store(DatabaseState* db, const std::string& (*node_id)(), u64 (*lease_token)()) {
  binding = Store_Binding{db, node_id, lease_token};
  chunk_navigation_store_port.upsert_chunk_navigation_summary = db ? upsert_through_binding : nullptr;
}
