// The game-node lease statements. State: main thread only, synchronous main connection.
#include "targets/server/database/topology/database_game_nodes.h"

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Token and seconds go as binary int8, the node id as text.
struct Lease_Params {
  std::string node_id;
  Db_Int8_Param token;
  Db_Int8_Param seconds;
  Oid types[3] = {DB_OID_TEXT, DB_OID_INT8, DB_OID_INT8};
  const char* values[3];
  s32 lengths[3] = {0, 8, 8};
  s32 formats[3] = {0, 1, 1};

  Lease_Params(std::string_view id, u64 lease_token, s64 lease_seconds)
      : node_id(id), token(static_cast<s64>(lease_token)), seconds(lease_seconds) {
    values[0] = node_id.c_str();
    values[1] = token.bytes;
    values[2] = seconds.bytes;
  }
};

struct Rows_Result {
  Db_Check check;
  s32 rows = 0;
  std::string first;  // first column of the first row
};

Rows_Result run(DatabaseState& db, std::string_view statement, Lease_Params& params, s32 count,
                std::string_view operation, std::string_view table) {
  Rows_Result out;
  PGresult* result = db_pq_exec_params(db.connection, statement, count, params.types, params.values, params.lengths,
                                       params.formats, 0);
  out.check = db_result_ok(result, PGRES_TUPLES_OK, operation, table);
  if (out.check.ok) {
    out.rows = PQntuples(result);
    if (out.rows > 0 && PQnfields(result) > 0) out.first = std::string(db_text_value(result, 0, 0));
  }
  PQclear(result);
  return out;
}

bool lease_arguments_ok(std::string_view node_id, u64 token) {
  return !node_id.empty() && token != 0 && token < (1ull << 63);
}

// One statement under the topology lock: take the row when it has no live lease of another
// token, then move every unit the node still owns to a new authority epoch (not ready, no cost)
// and fence the tasks claimed in those units to the new epochs.
std::string acquire_statement() {
  return tprint(R"SQL(WITH topology_lock AS MATERIALIZED (
  SELECT pg_advisory_xact_lock(%, %) AS locked
), topology AS MATERIALIZED (
  SELECT w.topology_revision FROM world_topology w, topology_lock WHERE w.id = 1 FOR UPDATE OF w
), lease_row AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology
  WHERE g.node_id = $1 AND (g.lease_token = 0 OR g.lease_token = $2 OR g.lease_expires_at <= clock_timestamp())
  FOR UPDATE OF g
), owned_units AS MATERIALIZED (
  SELECT u.id, u.authority_epoch, u.size FROM simulation_units u, topology
  WHERE u.owner_node_id = $1 FOR UPDATE OF u
), active_tasks AS MATERIALIZED (
  SELECT t.id, t.revision, t.executor_unit_id FROM tasks t JOIN owned_units o ON t.executor_unit_id = o.id
  WHERE t.state IN (2, 3) FOR UPDATE OF t
), valid_reset AS MATERIALIZED (
  SELECT topology.topology_revision FROM topology, lease_row
  WHERE NOT EXISTS (SELECT 1 FROM owned_units WHERE authority_epoch >= 9223372036854775805)
    AND NOT EXISTS (SELECT 1 FROM active_tasks WHERE revision >= 9223372036854775806)
), acquired AS (
  UPDATE game_nodes g SET lease_token = $2, simulation_ready = false,
    lease_expires_at = clock_timestamp() + ($3::float8 * interval '1 second'), last_seen = clock_timestamp()
  FROM valid_reset WHERE g.node_id = $1 RETURNING g.node_id
), reset_units AS (
  UPDATE simulation_units u SET authority_epoch = u.authority_epoch + 1, ready = false, tick_cost_us = 0
  FROM owned_units o, acquired WHERE u.id = o.id AND u.authority_epoch = o.authority_epoch
  RETURNING u.id, u.authority_epoch
), reset_tasks AS (
  UPDATE tasks t SET executor_unit_epoch = r.authority_epoch, revision = t.revision + 1
  FROM active_tasks a, reset_units r
  WHERE t.id = a.id AND a.executor_unit_id = r.id AND t.revision = a.revision
  RETURNING t.id
)
SELECT v.topology_revision::text AS topology_revision FROM valid_reset v, acquired
WHERE (SELECT count(*) FROM reset_units) = (SELECT count(*) FROM owned_units)
  AND (SELECT count(*) FROM reset_tasks) = (SELECT count(*) FROM active_tasks))SQL",
                DB_TOPOLOGY_LOCK_KEY_1, DB_TOPOLOGY_LOCK_KEY_2);
}

constexpr std::string_view RENEW_STATEMENT =
    "UPDATE game_nodes SET lease_expires_at = clock_timestamp() + ($3::float8 * interval '1 second'), "
    "last_seen = clock_timestamp() WHERE node_id = $1 AND lease_token = $2 AND lease_expires_at > clock_timestamp() "
    "RETURNING 1";

constexpr std::string_view RELEASE_STATEMENT =
    "UPDATE game_nodes SET simulation_ready = false, lease_expires_at = clock_timestamp(), "
    "last_seen = clock_timestamp() WHERE node_id = $1 AND lease_token = $2 RETURNING 1";

constexpr std::string_view READY_NODES =
    "SELECT node_id, id_prefix FROM game_nodes WHERE lease_token <> 0 AND simulation_ready "
    "AND lease_expires_at > clock_timestamp()";

constexpr std::string_view FIRST_WARMING_NODE =
    "(SELECT node_id, id_prefix FROM game_nodes WHERE lease_token <> 0 AND NOT simulation_ready "
    "AND lease_expires_at > clock_timestamp() ORDER BY id_prefix LIMIT 1)";

}  // namespace

Db_Result<u64> db_begin_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token,
                                        s64 lease_seconds) {
  Db_Result<u64> out;
  if (!lease_arguments_ok(owner_node_id, lease_token) || lease_seconds < 1) {
    out.error = "invalid game node lease acquisition";
    return out;
  }
  Lease_Params params(owner_node_id, lease_token, lease_seconds);
  Rows_Result result = run(db, acquire_statement(), params, 3, "acquire", "game_nodes");
  if (!result.check.ok) {
    out.error = result.check.error;
    return out;
  }
  if (result.rows != 1) {
    out.error = "node ID is live or its SimulationUnit allocation cannot be reset";
    return out;
  }
  Db_Parsed_S64 revision = parse_s64_text(result.first);
  if (!revision.ok || revision.value < 1) {
    out.error = "game node lease acquisition returned an invalid topology revision";
    return out;
  }
  out.ok = true;
  out.value = static_cast<u64>(revision.value);
  return out;
}

Db_Result<bool> db_renew_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token,
                                         s64 lease_seconds) {
  Db_Result<bool> out;
  if (!lease_arguments_ok(owner_node_id, lease_token) || lease_seconds <= 0) {
    out.error = "invalid game node lease renewal";
    return out;
  }
  Lease_Params params(owner_node_id, lease_token, lease_seconds);
  Rows_Result result = run(db, RENEW_STATEMENT, params, 3, "renew", "game_nodes");
  if (!result.check.ok) {
    out.error = result.check.error;
    return out;
  }
  out.ok = true;
  out.value = result.rows == 1;
  if (!out.value) out.error = "game node lease is no longer owned by this process";
  return out;
}

Db_Result<bool> db_release_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token) {
  Db_Result<bool> out;
  if (!lease_arguments_ok(owner_node_id, lease_token)) {
    out.error = "invalid game node lease release";
    return out;
  }
  Lease_Params params(owner_node_id, lease_token, 0);
  Rows_Result result = run(db, RELEASE_STATEMENT, params, 2, "release", "game_nodes");
  out.ok = result.check.ok;
  out.error = result.check.error;
  out.value = result.check.ok && result.rows == 1;
  return out;
}

Db_List_Result<std::string> db_read_live_node_ids(DatabaseState& db, bool include_warming) {
  Db_List_Result<std::string> out;
  std::string statement =
      include_warming ? tprint("SELECT node_id FROM (% UNION %) live ORDER BY id_prefix", READY_NODES, FIRST_WARMING_NODE)
                      : tprint("% ORDER BY id_prefix", READY_NODES);
  PGresult* result = db_pq_exec(db.connection, statement);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "game_nodes");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  for (s32 row = 0; row < PQntuples(result); row++) {
    std::string_view id = db_text_value(result, row, 0);
    if (id.empty()) {
      PQclear(result);
      out.rows.clear();
      out.error = "game_nodes returned an empty live node id";
      return out;
    }
    out.rows.emplace_back(id);
  }
  PQclear(result);
  out.ok = true;
  return out;
}
