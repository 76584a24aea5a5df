// Stockpile rows (see database_stockpiles.h). Main thread only.
#include "targets/server/database/database_stockpiles.h"

#include <limits>

#include "engine/format.h"
#include "engine/log/log.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// The row is taken from the creating unit's own row, so it is written only while that unit has
// this epoch, owner and readiness, covers the start tile's chunk (compared in numeric, free of
// overflow), and its owner's lease is live with this token. The geometry and overlap checks
// repeat the table's constraints so that a refusal reads as a lost fence, not a constraint
// error. A repeated identical insert finds its own row.
constexpr std::string_view INSERT_STATEMENT = R"SQL(WITH valid_unit AS MATERIALIZED (
  SELECT u.id FROM simulation_units u
  JOIN game_nodes g ON g.node_id = u.owner_node_id
  WHERE u.id = $7 AND u.authority_epoch = $8 AND u.owner_node_id = $9 AND u.ready
    AND $11::numeric >= u.min_x::numeric AND $11::numeric < u.min_x::numeric + u.size::numeric
    AND $12::numeric >= u.min_y::numeric AND $12::numeric < u.min_y::numeric + u.size::numeric
    AND $3 < $5 AND $4 < $6
    AND floor($3::numeric / 32) = floor(($5::numeric - 1) / 32)
    AND floor($4::numeric / 32) = floor(($6::numeric - 1) / 32)
    AND g.lease_token = $10 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
    AND NOT EXISTS (SELECT 1 FROM stockpiles e WHERE e.id <> $1
                    AND e.start_x < $5 AND $3 < e.end_x AND e.start_y < $6 AND $4 < e.end_y)
), inserted AS (
  INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y)
  SELECT $1, $2, $3, $4, $5, $6 FROM valid_unit
  ON CONFLICT (id) DO NOTHING
  RETURNING id
)
SELECT id::text FROM inserted
UNION ALL
SELECT s.id::text FROM stockpiles s, valid_unit
WHERE s.id = $1 AND s.owner_id = $2 AND s.start_x = $3 AND s.start_y = $4 AND s.end_x = $5 AND s.end_y = $6
  AND NOT EXISTS (SELECT 1 FROM inserted)
LIMIT 1)SQL";

// A stored stockpile goes only while the unit holding its chunk is this node's under its live
// lease (the last two parameters); the statement answers whether it was refused.
constexpr std::string_view STOCKPILE_DELETE_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$2", "$3") "targets AS MATERIALIZED (SELECT s.id, "
    QUORLS_FENCE_CHUNK_OWNED("(s.start_x >> 5)", "(s.start_y >> 5)") " AS fenced_in FROM stockpiles s WHERE s.id = "
    "$1), gone AS (DELETE FROM stockpiles s USING targets t WHERE s.id = t.id AND t.fenced_in) SELECT count(*) "
    "FILTER (WHERE NOT fenced_in) AS fenced_refused FROM targets";

// The bounds are half open, so a start tile on a border belongs to one unit only: with tiles 0 to
// 1024, a start at x 1024 goes to the neighbour. Only the start is tested here;
// resident_row_problem checks the far corner. stockpile_from_row reads the columns by position, so
// their order must match it.
constexpr std::string_view STOCKPILE_READ_STATEMENT =
    "SELECT id, owner_id, start_x, start_y, end_x, end_y FROM stockpiles "
    "WHERE start_x >= $1 AND start_x < $3 AND start_y >= $2 AND start_y < $4 ORDER BY id";

// A unit's tile bound from its chunk bound; bounds beyond the tile range are clamped, which
// excludes no stored row (every stored start tile is a valid s64 below its end).
s64 chunk_to_tile_bound(__int128 chunk) {
  // The product is formed in 128 bits so that it cannot wrap before the range tests: chunk 2^58
  // gives 2^63, one past the s64 maximum, and becomes 2^63 - 1, while chunk -3 simply gives -96.
  const __int128 tile = chunk * 32;
  if (tile > std::numeric_limits<s64>::max()) return std::numeric_limits<s64>::max();
  if (tile < std::numeric_limits<s64>::min()) return std::numeric_limits<s64>::min();
  return static_cast<s64>(tile);
}

// Works only on a result requested in binary, as the stockpile read does with its last argument 1.
// The insert asks for text and parses its answer differently. A NULL cell reads as 0.
s64 binary_cell(const PGresult* result, s32 row, s32 col) {
  if (PQgetisnull(result, row, col)) return 0;
  return parse_binary_s64(result, row, col).value;
}

// The column numbers follow the SELECT list of STOCKPILE_READ_STATEMENT. The casts to u64 undo the
// casts to s64 made for the insert's parameters.
Stockpile stockpile_from_row(const PGresult* result, s32 row) {
  Stockpile stockpile;
  stockpile.id = static_cast<u64>(binary_cell(result, row, 0));
  stockpile.owner_id = static_cast<u64>(binary_cell(result, row, 1));
  stockpile.start = make_world_tile(binary_cell(result, row, 2), binary_cell(result, row, 3));
  stockpile.end = make_world_tile(binary_cell(result, row, 4), binary_cell(result, row, 5));
  return stockpile;
}

// Empty when the row may join the unit, else why not.
std::string resident_row_problem(SimulationUnit* unit, const Stockpile& stockpile) {
  if (!stockpile_valid(stockpile)) return tprint("stockpile % has invalid geometry", stockpile.id);
  // The end is exclusive, so the last covered tile is one before it: a stockpile from x 32 to 64
  // ends on tile 63, in chunk 1 like its start. Looking up tile 64 instead would refuse a
  // stockpile that merely touches the unit's edge.
  const world_tile last = make_world_tile(stockpile.end.x - 1, stockpile.end.y - 1);
  // Units are squares, so when both opposite corners lie in this unit the whole rectangle does.
  // The unit must already be findable by chunk when rows are loaded, or each row is refused.
  if (find_simulation_unit_containing(world_tile_chunk(stockpile.start), false) != unit ||
      find_simulation_unit_containing(world_tile_chunk(last), false) != unit) {
    return tprint("stockpile % crosses SimulationUnit % bounds", stockpile.id, unit->id);
  }
  // The caller stores each accepted row before checking the next, so this compares the row with
  // earlier rows of the same read as well as with what was resident before. The entry with the
  // row's own id is skipped, which lets a repeated load replace it.
  for (const auto& entry : unit->stockpiles) {
    if (entry.key != stockpile.id && stockpiles_overlap(&entry.value, &stockpile)) {
      return tprint("stockpile % overlaps resident geometry", stockpile.id);
    }
  }
  return {};
}

// A null db switches the store off: both port functions below then return false without touching a
// connection.
struct Stockpile_Store_Binding {
  DatabaseState* db = nullptr;
  const std::string& (*node_id)() = nullptr;
  u64 (*lease_token)() = nullptr;
};
Stockpile_Store_Binding stockpile_binding;

// True means the store holds the row under this id. False does not prove that it is absent: if the
// insert succeeded but the pipeline did not resume, the row is there, and repeating the identical
// create finds it.
bool persist_through_binding(const Stockpile& stockpile, SimulationUnit* unit) {
  if (!unit || !stockpile_binding.db) return false;
  DatabaseState& db = *stockpile_binding.db;
  // Read once on entry, so that the pipeline is restarted afterwards only if it was running
  // before.
  const bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "stockpile create")) return false;
  Db_Result<u64> inserted =
      db_insert_stockpile(db, stockpile, unit->id, unit->authority_epoch, stockpile_binding.node_id(), stockpile_binding.lease_token());
  // The pipeline is resumed before the insert's outcome is examined; returning early on a failed
  // insert would leave it stopped.
  const bool resumed = !barrier || db_async_start(db);
  if (!resumed || !inserted.ok) {
    // An empty insert error means that the insert worked and only the resume failed. If both
    // failed, the insert's error is the one logged.
    const std::string& why = inserted.error.empty() ? std::string("could not resume database pipeline") : inserted.error;
    log_error(DB, "Could not persist stockpile %: %", stockpile.id, why);
    return false;
  }
  return inserted.value == stockpile.id;
}

// Follows the same barrier sequence as the create, but logs nothing itself. False can also mean
// that the delete ran and the pipeline failed to resume.
bool remove_through_binding(u64 id) {
  if (!stockpile_binding.db) return false;
  DatabaseState& db = *stockpile_binding.db;
  const bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "stockpile delete")) return false;
  Db_Result<bool> deleted = db_delete_stockpile(db, id);
  const bool resumed = !barrier || db_async_start(db);
  return resumed && deleted.ok && deleted.value;
}

}  // namespace

// The authority check and the write are a single statement, so no separate earlier check has to
// stay true until the insert runs. The statement answers with one row when the stockpile is stored
// and none when it is refused.
Db_Result<u64> db_insert_stockpile(DatabaseState& db, const Stockpile& stockpile, u64 unit_id, u64 authority_epoch,
                                   std::string_view owner_node_id, u64 owner_lease_token) {
  Db_Result<u64> out;
  if (!stockpile_valid(stockpile) || unit_id == 0 || authority_epoch == 0 || owner_lease_token == 0 ||
      owner_node_id.empty()) {
    out.error = "invalid stockpile insert fence";
    return out;
  }
  // The view need not end in a zero byte, but the node id is sent as text, the one parameter with
  // format 0, and its end is found by that byte. The copy supplies it and must live until the
  // statement has run.
  const std::string node(owner_node_id);
  // The values array points into these objects, so they must outlive the call. Shifting by 5
  // rounds down for negative tiles too: tile 70 is in chunk 2 and tile -1 in chunk -1, where
  // dividing by 32 would give chunk 0.
  const Db_Int8_Param id(static_cast<s64>(stockpile.id)), owner(static_cast<s64>(stockpile.owner_id)),
      start_x(stockpile.start.x), start_y(stockpile.start.y), end_x(stockpile.end.x), end_y(stockpile.end.y),
      unit(static_cast<s64>(unit_id)), epoch(static_cast<s64>(authority_epoch)),
      token(static_cast<s64>(owner_lease_token)), chunk_x(stockpile.start.x >> 5), chunk_y(stockpile.start.y >> 5);
  const Oid types[12] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8,
                         DB_OID_INT8, DB_OID_INT8, DB_OID_TEXT, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8};
  // Position n here is parameter n + 1 of the statement: the node id at index 8 is $9. The types,
  // lengths and formats must keep the same order.
  const char* values[12] = {id.bytes,   owner.bytes, start_x.bytes, start_y.bytes, end_x.bytes,   end_y.bytes,
                            unit.bytes, epoch.bytes, node.c_str(),  token.bytes,   chunk_x.bytes, chunk_y.bytes};
  const s32 lengths[12] = {8, 8, 8, 8, 8, 8, 8, 8, 0, 8, 8, 8};
  const s32 formats[12] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, INSERT_STATEMENT, 12, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "insert", "stockpiles");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  // No row covers several refusals under one error: a lost unit or lease, an overlap, a rectangle
  // spanning two chunks, or an id already stored with different values, which the conflict clause
  // skips and the second SELECT does not match.
  if (PQntuples(result) != 1) {
    PQclear(result);
    out.error = "stockpile insert lost its SimulationUnit authority fence";
    return out;
  }
  // The text is parsed before PQclear frees the memory that holds it.
  Db_Parsed_S64 stored = parse_s64_text(db_text_value(result, 0, 0));
  PQclear(result);
  if (!stored.ok || stored.value < 1) {
    out.error = "stockpile insert returned an invalid id";
    return out;
  }
  db_log_finish("insert", "stockpiles", started, 1, "");
  out.ok = true;
  out.value = static_cast<u64>(stored.value);
  return out;
}

Db_Result<bool> db_delete_stockpile(DatabaseState& db, u64 id) {
  Db_Result<bool> out;
  Db_Params<3> p;
  p.u64_as_int8(id);
  // Appends the node and token as $2 and $3, so it must follow the id, which is $1.
  db_fence_lease_params(p);
  const f64 started = db_log_begin();
  const Db_Check check = db_send_or_exec_fenced(db, STOCKPILE_DELETE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                                p.formats, "delete", "stockpiles", id);
  // While the pipeline runs there is no outcome to report yet: ok is set regardless, and value
  // tells whether the statement was accepted for sending, so callers have to look at value.
  if (db.async_active) {
    out.ok = true;
    out.value = check.ok;
    return out;
  }
  if (!check.ok) {
    out.error = check.error;
    return out;
  }
  db_log_finish("delete", "stockpiles", started, -1, "");
  out.ok = true;
  out.value = true;
  return out;
}

Db_Result<bool> db_read_stockpiles_for_simulation_unit(DatabaseState& db, const SimulationUnitPlacement& placement) {
  Db_Result<bool> out;
  SimulationUnit* unit = get_simulation_unit(placement.id);
  // The rows go into the resident unit's own table, so the unit must exist before its stockpiles
  // are read.
  if (!unit || placement.size <= 0) {
    out.error = "cannot hydrate stockpiles without a local SimulationUnit";
    return out;
  }
  // The far bound is added in 128 bits, since min plus size may exceed s64 once converted to
  // tiles. A unit at chunk -1 with size 4 reads start tiles from -32 up to, but not including, 96.
  const Db_Int8_Param min_x(chunk_to_tile_bound(placement.min_x)), min_y(chunk_to_tile_bound(placement.min_y)),
      max_x(chunk_to_tile_bound(static_cast<__int128>(placement.min_x) + placement.size)),
      max_y(chunk_to_tile_bound(static_cast<__int128>(placement.min_y) + placement.size));
  const Oid types[4] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8};
  const char* values[4] = {min_x.bytes, min_y.bytes, max_x.bytes, max_y.bytes};
  const s32 lengths[4] = {8, 8, 8, 8};
  const s32 formats[4] = {1, 1, 1, 1};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, STOCKPILE_READ_STATEMENT, 4, types, values, lengths, formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "stockpiles");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(result);
  for (s32 row = 0; row < rows; row++) {
    const Stockpile stockpile = stockpile_from_row(result, row);
    out.error = resident_row_problem(unit, stockpile);
    // Leaves the loop rather than the function, so that the result is still freed and the read
    // logged.
    if (!out.error.empty()) break;
    unit->stockpiles.set(stockpile.id, stockpile);
    remember_stockpile_id(stockpile.id);
  }
  PQclear(result);
  db_log_finish("read", "stockpiles", started, rows, tprint("unit=%", unit->id));
  out.ok = out.error.empty();
  out.value = out.ok;
  return out;
}

void install_database_stockpile_store(DatabaseState* db, const std::string& (*node_id)(), u64 (*lease_token)()) {
  stockpile_binding = Stockpile_Store_Binding{db, node_id, lease_token};
  // The port goes back to its defaults first, so installing null removes an earlier binding.
  // Otherwise db is kept as a pointer and must stay valid until the next install.
  stockpile_store_port = default_stockpile_store_port();
  if (!db) return;
  stockpile_store_port.persist_stockpile_create_for_target = persist_through_binding;
  stockpile_store_port.remove_stockpile_persistence_for_target = remove_through_binding;
}
