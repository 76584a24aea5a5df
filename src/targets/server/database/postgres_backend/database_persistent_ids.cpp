// The persistent-id lease. State: main thread only (start-up, synchronous main connection).
#include "targets/server/database/postgres_backend/database_persistent_ids.h"

#include <string>

#include "engine/log/log.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr std::string_view SELECT_PREFIX = "SELECT id_prefix::text AS id_prefix FROM game_nodes WHERE node_id = $1";

struct Prefix_Read {
  bool ok = false;      // the statement ran
  std::string error;
  s32 rows = 0;
  Db_Parsed_S64 prefix;  // of the first row
};

// Runs a statement with the node id as its one text parameter and reads id_prefix.
Prefix_Read read_prefix(DatabaseState& db, std::string_view statement, const std::string& node_id,
                        std::string_view operation) {
  Prefix_Read read;
  const char* values[1] = {node_id.c_str()};
  PGresult* result = db_pq_exec_params(db, statement, 1, nullptr, values, nullptr, nullptr, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, operation, "game_nodes");
  if (check.ok) {
    read.ok = true;
    read.rows = PQntuples(result);
    if (read.rows > 0) read.prefix = parse_s64_column(result, 0, "id_prefix");
  } else {
    read.error = check.error;
  }
  PQclear(result);
  return read;
}

Db_Result<bool> persistent_ids_failure(std::string error) {
  Db_Result<bool> result;
  result.error = std::move(error);
  return result;
}

// The node's prefix: its stored row, or a new row numbered by the prefix sequence.
Db_Result<s64> node_prefix(DatabaseState& db, const std::string& node_id) {
  Db_Result<s64> out;
  Prefix_Read found = read_prefix(db, SELECT_PREFIX, node_id, "read");
  if (!found.ok) {
    out.error = found.error;
    return out;
  }
  if (found.rows == 1) {
    if (!found.prefix.ok) {
      out.error = "game_nodes contained an invalid id_prefix";
      return out;
    }
    out.ok = true;
    out.value = found.prefix.value;
    return out;
  }
  Prefix_Read inserted = read_prefix(
      db, "INSERT INTO game_nodes(node_id) VALUES ($1) ON CONFLICT (node_id) DO NOTHING RETURNING id_prefix::text AS id_prefix",
      node_id, "insert");
  if (!inserted.ok) {
    out.error = inserted.error;
    return out;
  }
  if (inserted.rows == 0) {
    // Another process registered the same node id at the same moment.
    inserted = read_prefix(db, SELECT_PREFIX, node_id, "read");
    if (!inserted.ok) {
      out.error = inserted.error;
      return out;
    }
    if (inserted.rows != 1) {
      out.error = "could not read concurrently admitted game node";
      return out;
    }
  }
  if (!inserted.prefix.ok) {
    out.error = "game_nodes returned an invalid id_prefix";
    return out;
  }
  out.ok = true;
  out.value = inserted.prefix.value;
  return out;
}

std::string stored_node_id(std::string_view configured_node_id) {
  return configured_node_id.empty() ? std::string("single-node") : std::string(configured_node_id);
}

}  // namespace

Db_Result<s64> db_register_game_node(DatabaseState& db, std::string_view configured_node_id) {
  std::string node_id = stored_node_id(configured_node_id);
  Db_Result<s64> prefix = node_prefix(db, node_id);
  if (!prefix.ok) return prefix;
  const char* values[1] = {node_id.c_str()};
  PGresult* touched = db_pq_exec_params(db, "UPDATE game_nodes SET last_seen = now() WHERE node_id = $1", 1,
                                        nullptr, values, nullptr, nullptr, 0);
  Db_Check check = db_result_ok(touched, PGRES_COMMAND_OK, "update", "game_nodes");
  PQclear(touched);
  if (!check.ok) {
    Db_Result<s64> failed;
    failed.error = check.error;
    return failed;
  }
  return prefix;
}

Db_Result<bool> db_lease_persistent_id_range(DatabaseState& db, std::string_view configured_node_id, s64 node_prefix,
                                             Persistent_Id_Allocator& allocator) {
  std::string node_id = stored_node_id(configured_node_id);
  const char* values[1] = {node_id.c_str()};
  // One statement leases the range, so two starts of one node never get overlapping ranges.
  std::string lease = tprint(
      "INSERT INTO game_id_counters(node_id, next_counter)\nVALUES ($1, %)\nON CONFLICT (node_id) DO UPDATE\nSET "
      "next_counter = game_id_counters.next_counter + %\nWHERE game_id_counters.next_counter <= %\nRETURNING "
      "(next_counter - %)::text AS range_start,\n          (next_counter - 1)::text AS range_end\n",
      DB_PERSISTENT_ID_FIRST_STORED, DB_PERSISTENT_ID_LEASE_SIZE, DB_PERSISTENT_ID_LAST_RAISABLE,
      DB_PERSISTENT_ID_LEASE_SIZE);
  PGresult* leased = db_pq_exec_params(db, lease, 1, nullptr, values, nullptr, nullptr, 0);
  Db_Check check = db_result_ok(leased, PGRES_TUPLES_OK, "reserve", "game_id_counters");
  if (!check.ok) {
    PQclear(leased);
    return persistent_ids_failure(check.error);
  }
  if (PQntuples(leased) == 0) {
    PQclear(leased);
    return persistent_ids_failure(tprint("persistent ID counter space exhausted for node %", node_id));
  }
  Db_Parsed_S64 range_start = parse_s64_column(leased, 0, "range_start");
  Db_Parsed_S64 range_end = parse_s64_column(leased, 0, "range_end");
  PQclear(leased);
  constexpr s64 counter_limit = static_cast<s64>(1) << 50;
  if (!range_start.ok || !range_end.ok || node_prefix < 0 || node_prefix > PERSISTENT_ID_NODE_PREFIX_MAX ||
      range_start.value < 1 || range_end.value < range_start.value || range_end.value >= counter_limit ||
      !configure_persistent_id_allocator(allocator, node_id, node_prefix, range_start.value, range_end.value)) {
    return persistent_ids_failure("database returned an invalid persistent ID allocation");
  }
  log_info(Log_Subsystem::DATABASE, "Persistent ID allocator ready node=% prefix=% counters=%..% capacity=%.", node_id,
           node_prefix, range_start.value, range_end.value, range_end.value - range_start.value + 1);
  Db_Result<bool> result;
  result.ok = true;
  result.value = true;
  return result;
}

Db_Result<bool> db_initialize_persistent_id_allocator(DatabaseState& db, std::string_view configured_node_id,
                                                      Persistent_Id_Allocator& allocator) {
  Db_Result<s64> prefix = db_register_game_node(db, configured_node_id);
  if (!prefix.ok) return persistent_ids_failure(prefix.error);
  return db_lease_persistent_id_range(db, configured_node_id, prefix.value, allocator);
}
