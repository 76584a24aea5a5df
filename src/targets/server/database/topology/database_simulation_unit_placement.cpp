// The simulation unit placement and authority rows (see database_simulation_unit_placement.h).
// Main thread only, synchronous main connection.
#include "targets/server/database/topology/database_simulation_unit_placement.h"

#include <limits>

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_game_nodes.h"

namespace {

// Lets the placement parser test min + size against the end of the range by subtraction, without
// computing a sum that could overflow.
constexpr s64 S64_MAX = std::numeric_limits<s64>::max();

// The id comes last in the order, so units that share a corner and size are still listed the same
// way every time.
std::string placement_statement() {
  return tprint("SELECT % FROM simulation_units u ORDER BY u.min_y, u.min_x, u.size, u.id",
                db_simulation_unit_placement_columns("u"));
}

// The authority columns of a unit `u` and its owner `g` (left-joined: a unit without owner
// reads token 0 and no active lease).
constexpr std::string_view AUTHORITY_COLUMNS = R"SQL(SELECT u.id::text AS simulation_unit_id,
  coalesce(u.owner_node_id, '') AS owner_node_id, u.authority_epoch::text AS authority_epoch,
  coalesce(g.lease_token, 0)::text AS lease_token,
  CASE WHEN u.ready AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
    THEN '1' ELSE '0' END AS lease_active)SQL";

// Containment is compared in numeric, so a square at the end of the s64 range cannot overflow.
std::string authority_by_chunk_statement() {
  // The square is half-open: with min_x -1 and size 4 it covers -1 to 2, and 3 belongs to the next
  // one. Where several units contain the chunk the smallest wins, and the lowest id breaks a tie.
  return tprint(R"SQL(% FROM simulation_units u LEFT JOIN game_nodes g ON g.node_id = u.owner_node_id
WHERE $1::numeric >= u.min_x::numeric AND $1::numeric < u.min_x::numeric + u.size::numeric
  AND $2::numeric >= u.min_y::numeric AND $2::numeric < u.min_y::numeric + u.size::numeric
ORDER BY u.size, u.id LIMIT 1)SQL",
                AUTHORITY_COLUMNS);
}

// The left join keeps a unit that has no owner or whose owner has no game_nodes row; it reads as a
// row without an active lease and not as a missing unit.
std::string authority_by_unit_statement() {
  return tprint("% FROM simulation_units u LEFT JOIN game_nodes g ON g.node_id = u.owner_node_id WHERE u.id = $1",
                AUTHORITY_COLUMNS);
}

// The join to simulation_units is an inner one, so an entity that is deleted or whose unit does
// not exist gives no row at all. A missing owner only empties the lease columns.
std::string authority_by_entity_statement() {
  return tprint(R"SQL(% FROM entities e JOIN simulation_units u ON u.id = e.simulation_unit_id
LEFT JOIN game_nodes g ON g.node_id = u.owner_node_id
WHERE e.id = $1 AND NOT e.deleted)SQL",
                AUTHORITY_COLUMNS);
}

// The reads above over a list of keys, each row tagged with its key's place in the list (from
// 1): one round trip for a frame's commands, and each key answered as its single read would be.
std::string authorities_by_chunk_statement() {
  // unnest walks both arrays in step, so the n-th x goes with the n-th y. A key that no unit
  // contains yields no row from the lateral query, which is why rows carry key_index: their place
  // in the reply does not tell which key they answer. A key listed twice is answered twice.
  return tprint(R"SQL(SELECT k.key_index::text AS key_index, a.* FROM unnest($1::int8[], $2::int8[])
  WITH ORDINALITY AS k(x, y, key_index)
CROSS JOIN LATERAL (% FROM simulation_units u LEFT JOIN game_nodes g ON g.node_id = u.owner_node_id
WHERE k.x::numeric >= u.min_x::numeric AND k.x::numeric < u.min_x::numeric + u.size::numeric
  AND k.y::numeric >= u.min_y::numeric AND k.y::numeric < u.min_y::numeric + u.size::numeric
ORDER BY u.size, u.id LIMIT 1) a)SQL",
                AUTHORITY_COLUMNS);
}

// An entity that is missing or deleted leaves a gap in the key_index values, as in the chunk form.
std::string authorities_by_entity_statement() {
  return tprint(R"SQL(SELECT k.key_index::text AS key_index, a.* FROM unnest($1::int8[])
  WITH ORDINALITY AS k(id, key_index)
CROSS JOIN LATERAL (% FROM entities e JOIN simulation_units u ON u.id = e.simulation_unit_id
LEFT JOIN game_nodes g ON g.node_id = u.owner_node_id
WHERE e.id = k.id AND NOT e.deleted LIMIT 1) a)SQL",
                AUTHORITY_COLUMNS);
}

// Writes a PostgreSQL array literal: three keys give {3,-1,7} and an empty list gives {}. `text`
// picks the number out of a key, and since only numbers are written, nothing needs quoting.
template <typename Key, typename Text>
std::string int8_array(const std::vector<Key>& keys, Text text) {
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) out += ',';
    out += std::to_string(text(keys[i]));
  }
  out += '}';
  return out;
}

// Gives one result per key in the order of the keys, whatever order the rows come back in. A key
// without a row keeps its default entry, with unit id 0 and no error, just as read_authority
// answers a missing row.
template <s32 N>
Db_Simulation_Unit_Authorities read_authorities(DatabaseState& db, const char* name, std::string_view statement,
                                                const Db_Params<N>& params, size_t count, std::string_view table,
                                                std::string_view bad_row) {
  Db_Simulation_Unit_Authorities out;
  out.rows.resize(count);
  // An empty key list is answered without a round trip.
  if (count == 0) return out;
  PGresult* result = db_pq_exec_prepared(db, name, statement, params.count, params.types, params.values,
                                         params.lengths, params.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
  if (!check.ok) {
    PQclear(result);
    // The list has no error of its own, so a failed statement is recorded on every entry; a caller
    // that looks at one key still sees it.
    for (Db_Simulation_Unit_Authority& row : out.rows) row.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(result);
  for (s32 row = 0; row < rows; row++) {
    Db_Parsed_S64 index = parse_s64_column(result, row, "key_index");
    // key_index counts from 1 and becomes a vector position below, so it is checked first. With 3
    // keys, index 3 fills rows[2], while 0 or 4 would write outside the vector and is skipped.
    if (!index.ok || index.value < 1 || static_cast<u64>(index.value) > count) continue;
    Db_Simulation_Unit_Authority parsed = db_parse_simulation_unit_authority(result, row);
    // A row that does not parse spoils only its own key; the other entries keep their answers.
    if (!parsed.parsed_ok) parsed.error = bad_row;
    out.rows[static_cast<size_t>(index.value - 1)] = std::move(parsed);
  }
  PQclear(result);
  return out;
}

// Goes through the topology lock even though it only reads, so it waits for a topology change that
// holds the lock and does not return the revision from before it.
std::string revision_statement() {
  return tprint("WITH % SELECT topology_revision::text AS topology_revision FROM topology",
                db_topology_lock_ctes("w.topology_revision", ""));
}

// A power of two shares no bits with the number below it: 8 & 7 is 0, but 6 & 5 is 4. The test for
// v > 0 comes first, which rules out 0 and keeps v - 1 from overflowing at the lowest s64.
bool is_power_of_two(s64 v) { return v > 0 && (v & (v - 1)) == 0; }

// A missing or unreadable row leaves `unit_id` 0; `bad_row` is the error of a row that is there
// but does not parse.
template <s32 N>
Db_Simulation_Unit_Authority read_authority(DatabaseState& db, std::string_view statement, const Db_Params<N>& params,
                                            std::string_view table, std::string_view bad_row, u64 expected_id,
                                            const char* prepared_name = nullptr) {
  Db_Simulation_Unit_Authority out;
  // A prepared name is given by the reads that run often; without one the statement is sent with
  // its parameters each time.
  PGresult* result = prepared_name ? db_pq_exec_prepared(db, prepared_name, statement, params.count, params.types,
                                                         params.values, params.lengths, params.formats, 0)
                                   : db_pq_exec_params(db, statement, params.count, params.types, params.values,
                                                       params.lengths, params.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  // No row is not an error: `error` stays empty, and that is how a caller tells a missing unit or
  // entity from a failed read.
  if (PQntuples(result) == 0) {
    PQclear(result);
    return out;
  }
  Db_Simulation_Unit_Authority parsed = db_parse_simulation_unit_authority(result, 0);
  PQclear(result);
  // An expected_id of 0 turns the comparison off, for reads by chunk or entity where the unit is
  // not known beforehand.
  if (!parsed.parsed_ok || (expected_id != 0 && parsed.unit_id != expected_id)) {
    out.error = bad_row;
    return out;
  }
  return parsed;
}

}  // namespace

// The column names are what db_parse_simulation_unit_placement looks up, so a renamed or dropped
// column has to change in both places; their order is free. A null owner is sent as empty text.
// The alias is pasted in as SQL and has to match the one in the caller's FROM clause.
std::string db_simulation_unit_placement_columns(std::string_view alias) {
  const std::string_view u = alias;
  // Each % takes its own argument, hence the alias eight times below.
  return tprint(R"SQL(%.id::text AS simulation_unit_id, coalesce(%.owner_node_id, '') AS owner_node_id,
  %.authority_epoch::text AS authority_epoch, CASE WHEN %.ready THEN '1' ELSE '0' END AS ready,
  %.min_x::text AS min_x, %.min_y::text AS min_y, %.size::text AS size, %.tick_cost_us::text AS tick_cost_us)SQL",
                u, u, u, u, u, u, u, u);
}

// Checks a whole row before filling in the placement, so when ok is false the placement still has
// its defaults. An empty owner is accepted: it is a unit that no node owns.
Db_Parsed_Simulation_Unit_Placement db_parse_simulation_unit_placement(const PGresult* result, s32 row) {
  Db_Parsed_Simulation_Unit_Placement out;
  const s32 owner_col = PQfnumber(result, "owner_node_id");
  // PQfnumber gives -1 for a column that is not in the result, so a statement that does not select
  // owner_node_id fails here.
  if (owner_col < 0 || row < 0 || row >= PQntuples(result)) return out;
  Db_Parsed_S64 id = parse_s64_column(result, row, "simulation_unit_id");
  Db_Parsed_S64 epoch = parse_s64_column(result, row, "authority_epoch");
  Db_Parsed_S64 ready = parse_s64_column(result, row, "ready");
  Db_Parsed_S64 min_x = parse_s64_column(result, row, "min_x");
  Db_Parsed_S64 min_y = parse_s64_column(result, row, "min_y");
  Db_Parsed_S64 size = parse_s64_column(result, row, "size");
  Db_Parsed_S64 cost = parse_s64_column(result, row, "tick_cost_us");
  if (!id.ok || !epoch.ok || !ready.ok || !min_x.ok || !min_y.ok || !size.ok || !cost.ok) return out;
  if (id.value <= 0 || epoch.value <= 0 || (ready.value != 0 && ready.value != 1)) return out;
  // size × size must fit s64, so the side is at most 2^31.
  if (!is_power_of_two(size.value) || size.value > (s64{1} << 31)) return out;
  // The size is already known to be between 1 and 2^31, so the subtraction cannot overflow. With
  // size 8 the largest corner allowed is 9223372036854775799; one more would put the end of the
  // square past s64.
  if (min_x.value > S64_MAX - size.value || min_y.value > S64_MAX - size.value) return out;
  // The grid is shifted by one: squares of size 8 start at -9, -1, 7 or 15, and a corner at 0 is
  // refused. The check above keeps min + 1 in range. The sign of a negative remainder does not
  // matter, since it is only compared with 0.
  if ((min_x.value + 1) % size.value != 0 || (min_y.value + 1) % size.value != 0) return out;
  if (cost.value < 0) return out;
  out.placement.id = static_cast<u64>(id.value);
  out.placement.owner_node_id = std::string(db_text_value(result, row, owner_col));
  out.placement.authority_epoch = static_cast<u64>(epoch.value);
  out.placement.ready = ready.value == 1;
  out.placement.min_x = min_x.value;
  out.placement.min_y = min_y.value;
  out.placement.size = size.value;
  out.placement.tick_cost_us = static_cast<u64>(cost.value);
  out.ok = true;
  return out;
}

// Reads all units without taking the topology lock. An empty table is a success with an empty
// list.
Db_List_Result<SimulationUnitPlacement> db_read_simulation_unit_placements(DatabaseState& db) {
  Db_List_Result<SimulationUnitPlacement> out;
  static const std::string statement = placement_statement();
  PGresult* result = db_pq_exec(db, statement);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "simulation_units");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  // The result is handed over here: db_take_simulation_unit_placements clears it on success and on
  // failure, so a PQclear in this function would free it twice.
  return db_take_simulation_unit_placements(result, "invalid SimulationUnit placement row");
}

// Three ids need three comparisons to be shown distinct. With `below` 14, the ids 11, 12, 13 pass,
// 14 is out of range because the limit is exclusive, and 11, 12, 11 is a duplicate. Range goes
// first, so 0, 0, 5 is reported as OUT_OF_RANGE.
Db_Child_Ids_Check db_check_child_ids(const u64 (&ids)[3], u64 below) {
  for (u64 id : ids)
    if (id == 0 || id >= below) return Db_Child_Ids_Check::OUT_OF_RANGE;
  if (ids[0] == ids[1] || ids[0] == ids[2] || ids[1] == ids[2]) return Db_Child_Ids_Check::DUPLICATE;
  return Db_Child_Ids_Check::OK;
}

// Owns `result` from the call on and clears it on every path. The caller has to check its status
// beforehand: a failed result has 0 tuples and would pass here as a valid empty list.
Db_List_Result<SimulationUnitPlacement> db_take_simulation_unit_placements(PGresult* result,
                                                                           std::string_view invalid_row) {
  Db_List_Result<SimulationUnitPlacement> out;
  const s32 rows = PQntuples(result);
  out.rows.reserve(static_cast<size_t>(rows));
  for (s32 row = 0; row < rows; row++) {
    Db_Parsed_Simulation_Unit_Placement parsed = db_parse_simulation_unit_placement(result, row);
    // One bad row rejects the whole list, so that a map of units with a hole in it is not mistaken
    // for the full one.
    if (!parsed.ok) {
      PQclear(result);
      out.rows.clear();
      out.error = std::string(invalid_row);
      return out;
    }
    out.rows.push_back(std::move(parsed.placement));
  }
  PQclear(result);
  out.ok = true;
  return out;
}

// Reads the columns of AUTHORITY_COLUMNS by name, so the list reads can put key_index in front
// without disturbing it. The fields are set only after all checks, and parsed_ok last.
Db_Simulation_Unit_Authority db_parse_simulation_unit_authority(const PGresult* result, s32 row) {
  Db_Simulation_Unit_Authority out;
  const s32 owner_col = PQfnumber(result, "owner_node_id");
  if (owner_col < 0 || row < 0 || row >= PQntuples(result)) return out;
  Db_Parsed_S64 id = parse_s64_column(result, row, "simulation_unit_id");
  Db_Parsed_S64 epoch = parse_s64_column(result, row, "authority_epoch");
  Db_Parsed_S64 token = parse_s64_column(result, row, "lease_token");
  Db_Parsed_S64 active = parse_s64_column(result, row, "lease_active");
  if (!id.ok || !epoch.ok || !token.ok || !active.ok) return out;
  // Token 0 is valid here, unlike in the lease functions: it is what a unit without an owner
  // reads. The unit id and epoch have to be at least 1.
  if (id.value <= 0 || epoch.value <= 0 || token.value < 0 || (active.value != 0 && active.value != 1)) return out;
  out.unit_id = static_cast<u64>(id.value);
  out.owner_node_id = std::string(db_text_value(result, row, owner_col));
  out.authority_epoch = static_cast<u64>(epoch.value);
  out.lease_token = static_cast<u64>(token.value);
  out.lease_active = active.value == 1;
  out.parsed_ok = true;
  return out;
}

// Finds the unit whose square holds the chunk; x is $1 and y is $2. A chunk that no unit covers
// gives unit id 0 with an empty error.
Db_Simulation_Unit_Authority db_read_simulation_unit_authority(DatabaseState& db, chunk_key key) {
  Db_Params<2> params;
  params.int8(key.x);
  params.int8(key.y);
  static const std::string statement = authority_by_chunk_statement();
  // Read for routed commands many times a second: prepared, its plan is made once.
  return read_authority(db, statement, params, "simulation_units", "invalid SimulationUnit authority row", 0,
                        "simulation_unit_authority_by_chunk");
}

Db_Simulation_Unit_Authority db_read_simulation_unit_authority(DatabaseState& db, u64 unit_id) {
  Db_Params<1> params;
  params.u64_as_int8(unit_id);
  static const std::string statement = authority_by_unit_statement();
  // A row of another unit than the one asked for is as bad as a row that does not parse.
  return read_authority(db, statement, params, "simulation_units", "invalid SimulationUnit authority row", unit_id);
}

// Goes by the unit recorded on the entity's row, not by the entity's position.
// "entities.authority" is a label for errors, which sets this read apart from others on entities.
Db_Simulation_Unit_Authority db_read_entity_simulation_unit_authority(DatabaseState& db, u64 entity_id) {
  Db_Params<1> params;
  params.u64_as_int8(entity_id);
  static const std::string statement = authority_by_entity_statement();
  return read_authority(db, statement, params, "entities.authority", "invalid entity authority row", 0,
                        "entity_simulation_unit_authority");
}

Db_Simulation_Unit_Authorities db_read_simulation_unit_authorities(DatabaseState& db, const std::vector<chunk_key>& keys) {
  // One key alone takes the single read: the list's plan is made again on every run.
  if (keys.size() == 1) return {{db_read_simulation_unit_authority(db, keys[0])}};
  Db_Params<2> params;
  // Type 0 leaves the parameter's type to the server, which takes it from the $1::int8[] cast in
  // the statement. Both literals are built from the same keys and so have the same length, which
  // keeps x and y paired.
  params.text(int8_array(keys, [](chunk_key k) { return k.x; }), 0);
  params.text(int8_array(keys, [](chunk_key k) { return k.y; }), 0);
  static const std::string statement = authorities_by_chunk_statement();
  return read_authorities(db, "simulation_unit_authorities_by_chunk", statement, params, keys.size(),
                          "simulation_units", "invalid SimulationUnit authority row");
}

Db_Simulation_Unit_Authorities db_read_entity_simulation_unit_authorities(DatabaseState& db,
                                                                          const std::vector<u64>& entity_ids) {
  // A single id goes through the single read, as for chunks; an empty list falls through to
  // read_authorities, which returns at once.
  if (entity_ids.size() == 1) return {{db_read_entity_simulation_unit_authority(db, entity_ids[0])}};
  Db_Params<1> params;
  params.text(int8_array(entity_ids, [](u64 id) { return static_cast<s64>(id); }), 0);
  static const std::string statement = authorities_by_entity_statement();
  return read_authorities(db, "entity_simulation_unit_authorities", statement, params, entity_ids.size(),
                          "entities.authority", "invalid entity authority row");
}

// False covers both a failed statement and a missing world_topology row, and the error text is not
// passed on. RETURNING supplies the row that is counted and the result set that
// db_run_topology_statement insists on.
bool db_advance_world_topology_revision(DatabaseState& db) {
  static const std::string statement =
      "UPDATE world_topology SET topology_revision = topology_revision + 1 WHERE id = 1 "
      "RETURNING topology_revision::text";
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, 0, nullptr, nullptr, nullptr, nullptr, "update",
                                                      "world_topology");
  return reply.check.ok && reply.rows == 1;
}

Db_Result<u64> db_read_world_topology_revision(DatabaseState& db) {
  Db_Result<u64> out;
  static const std::string statement = revision_statement();
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, 0, nullptr, nullptr, nullptr, nullptr, "read",
                                                      "world_topology");
  if (!reply.check.ok) {
    out.error = reply.check.error;
    return out;
  }
  // The statement sets no condition beyond id = 1, so a reply without a row can only mean that the
  // row itself is absent.
  if (reply.rows != 1) {
    out.error = "world_topology singleton is missing";
    return out;
  }
  Db_Parsed_S64 revision = parse_s64_text(reply.first);
  // Revisions start at 1, so 0 or a negative number is refused and not passed on as an unsigned
  // value.
  if (!revision.ok || revision.value < 1) {
    out.error = "world_topology returned an invalid revision";
    return out;
  }
  out.ok = true;
  out.value = static_cast<u64>(revision.value);
  return out;
}
