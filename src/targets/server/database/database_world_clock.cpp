// The world clock row (see database_world_clock.h). Main thread only.
#include "targets/server/database/database_world_clock.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/format.h"
#include "engine/log/log.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr std::string_view WORLD_CLOCK_READ_STATEMENT = "SELECT elapsed_game_seconds FROM world_clock WHERE id = 1";

// The control node: simulation-ready, a live lease, and no such node with a lower id prefix.
constexpr std::string_view UPDATE_STATEMENT = R"SQL(UPDATE world_clock SET elapsed_game_seconds = $1
WHERE id = 1 AND EXISTS (
  SELECT 1 FROM game_nodes g
  WHERE g.node_id = $2 AND g.lease_token = $3 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
    AND NOT EXISTS (
      SELECT 1 FROM game_nodes o
      WHERE o.simulation_ready AND o.lease_token <> 0 AND o.lease_expires_at > clock_timestamp()
        AND o.id_prefix < g.id_prefix))
RETURNING id)SQL";

}  // namespace

Db_Result<f64> db_read_world_clock(DatabaseState& db) {
  Db_Result<f64> out;
  const f64 started = db_log_begin();
  // The value comes back as text, which is why it goes through strtod below.
  PGresult* result = db_pq_exec(db, WORLD_CLOCK_READ_STATEMENT);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "world_clock");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(result);
  // A missing row is an error, not a clock of zero, so the caller cannot mistake it for a new
  // world.
  if (rows != 1) {
    PQclear(result);
    out.error = tprint("read.world_clock expected 1 row, got %", rows);
    log_error(Log_Subsystem::DATABASE, "%", out.error);
    return out;
  }
  // Copied before PQclear frees the result; strtod also needs the terminating zero that
  // std::string provides.
  const std::string text(db_text_value(result, 0, 0));
  PQclear(result);
  char* end = nullptr;
  const f64 value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use: "12.5x" stops after four of five characters
  // and is refused. Empty text needs its own test, because there end equals the end of the text.
  if (text.empty() || end != text.c_str() + text.size()) {
    out.error = tprint("read.world_clock returned an unreadable value %", text);
    log_error(Log_Subsystem::DATABASE, "%", out.error);
    return out;
  }
  db_log_finish("read", "world_clock", started, 1, "");
  out.ok = true;
  out.value = value;
  return out;
}

// Changes the existing row only. With no row of id 1, or a caller that is not the control node,
// the statement still succeeds but returns no row: ok is true and value is false.
Db_Result<bool> db_upsert_world_clock(DatabaseState& db, f64 elapsed_game_seconds, std::string_view node_id,
                                      u64 lease_token) {
  Db_Result<bool> out;
  if (lease_token == 0 || node_id.empty()) {
    out.error = "world clock update requires a game-node lease";
    return out;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.17g", elapsed_game_seconds);  // reads back as the same float8
  const std::string node(node_id);
  // Sent in binary: length 8 and format 1 below belong to this parameter. The two text parameters
  // end at their zero byte, so their lengths are ignored.
  const Db_Int8_Param token(static_cast<s64>(lease_token));
  const Oid types[3] = {DB_OID_FLOAT8, DB_OID_TEXT, DB_OID_INT8};
  const char* values[3] = {seconds, node.c_str(), token.bytes};
  const s32 lengths[3] = {0, 0, 8};
  const s32 formats[3] = {0, 0, 1};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, UPDATE_STATEMENT, 3, types, values, lengths, formats, 0);
  // RETURNING makes the UPDATE answer with rows, hence PGRES_TUPLES_OK instead of
  // PGRES_COMMAND_OK.
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "upsert", "world_clock");
  out.ok = check.ok;
  out.error = check.error;
  out.value = check.ok && PQntuples(result) == 1;
  PQclear(result);
  if (check.ok) db_log_finish("upsert", "world_clock", started, -1, "");
  return out;
}
