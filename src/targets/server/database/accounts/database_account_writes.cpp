// The account writes of a login (see database_account_writes.h). Main thread only.
#include "targets/server/database/accounts/database_account_writes.h"

#include <string>

#include "engine/format.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// The row comes with its password in the one statement, so no row ever stands without the
// hash its first login proved; a name taken meanwhile (another node, a debug call) adds nothing.
constexpr std::string_view CREATE_STATEMENT =
    "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES ($1, $2, $3, '', '', '') "
    "ON CONFLICT (username) DO NOTHING RETURNING id";
constexpr std::string_view SET_PASSWORD_STATEMENT = "UPDATE users SET password = $2 WHERE id = $1";
constexpr std::string_view SET_FIRST_PASSWORD_STATEMENT = "UPDATE users SET password = $2 WHERE id = $1 AND password = ''";

constexpr Oid FLOAT4_OID = 700;
// What a running node keeps in a player's row (its camera, its bundle marker) is written only
// under the node's live lease (the last two parameters); a refused row is dropped and counted.
// The camera is kept inside the world square as it is written.
constexpr std::string_view CAMERA_STATEMENT = QUORLS_LEASE_FENCED_WRITE(
    "$4", "$5",
    "UPDATE users SET camera_x = " QUORLS_CAMERA_IN_WORLD("$1", "x") ", camera_y = " QUORLS_CAMERA_IN_WORLD("$2", "y")
    ", camera_position_set = true FROM world_topology wt WHERE users.id = $3 AND wt.id = 1 AND "
    QUORLS_FENCE_LEASE_LIVE);
constexpr std::string_view STARTING_BUNDLE_STATEMENT = QUORLS_LEASE_FENCED_WRITE(
    "$2", "$3", "UPDATE users SET starting_bundle_issued = true WHERE id = $1 AND " QUORLS_FENCE_LEASE_LIVE);

// Whether an UPDATE of one row by its id found the row.
bool one_row_changed(PGresult* result) {
  const char* changed = PQcmdTuples(result);
  return changed && std::string(changed) == "1";
}

}  // namespace

Db_Result<bool> db_create_user(DatabaseState& db, u64 id, std::string_view username, std::string_view password_hash) {
  Db_Result<bool> out;
  const std::string name(username);
  const std::string hash(password_hash);
  const Db_Int8_Param id_param(static_cast<s64>(id));
  const Oid types[3] = {DB_OID_INT8, 0, DB_OID_TEXT};
  const char* values[3] = {id_param.bytes, name.c_str(), hash.c_str()};
  const s32 lengths[3] = {8, 0, 0};
  const s32 formats[3] = {1, 0, 0};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, CREATE_STATEMENT, 3, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "create", "users");
  const bool created = check.ok && PQntuples(result) == 1;
  PQclear(result);
  if (!check.ok) {
    out.error = check.error;
    return out;
  }
  db_log_finish("create", "users", started, created ? 1 : 0, tprint("id=%", id));
  out.ok = true;
  out.value = created;
  return out;
}

Db_Result<bool> db_set_user_password(DatabaseState& db, u64 id, std::string_view password_hash, bool only_if_empty) {
  Db_Result<bool> out;
  const std::string hash(password_hash);
  const Db_Int8_Param id_param(static_cast<s64>(id));
  const Oid types[2] = {DB_OID_INT8, DB_OID_TEXT};
  const char* values[2] = {id_param.bytes, hash.c_str()};
  const s32 lengths[2] = {8, 0};
  const s32 formats[2] = {1, 0};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, only_if_empty ? SET_FIRST_PASSWORD_STATEMENT : SET_PASSWORD_STATEMENT, 2, types,
                                       values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "update", "users");
  if (check.ok) out.value = one_row_changed(result);
  PQclear(result);
  out.ok = check.ok;
  out.error = check.error;
  if (check.ok) db_log_finish("update", "users", started, out.value ? 1 : 0, tprint("id=%", id));
  return out;
}

Db_Result<bool> db_update_player_camera_position(DatabaseState& db, u64 owner_id, vec2 pos) {
  Db_Result<bool> out;
  Db_Params<5> p;
  p.text(tprint("%", pos.x), FLOAT4_OID);
  p.text(tprint("%", pos.y), FLOAT4_OID);
  p.u64_as_int8(owner_id);
  db_fence_lease_params(p);
  const f64 started = db_log_begin();
  bool written = false;
  Db_Check check = db_send_or_exec_fenced(db, CAMERA_STATEMENT, p.count, p.types, p.values, p.lengths, p.formats,
                                          "update", "users.camera", owner_id, &written);
  if (db.async_active) {
    // Queued or not, the camera is only a convenience: a failed send is not an error.
    out.ok = true;
    out.value = check.ok;
    return out;
  }
  out.ok = check.ok;
  out.error = check.error;
  out.value = written;
  if (check.ok) db_log_finish("update", "users.camera", started, written ? 1 : 0, "");
  return out;
}

Db_Result<bool> db_mark_starting_bundle_issued(DatabaseState& db, u64 player_id) {
  Db_Result<bool> out;
  Db_Params<3> p;
  p.u64_as_int8(player_id);
  db_fence_lease_params(p);
  if (db.async_active) {
    out.value = db_send_or_exec_fenced(db, STARTING_BUNDLE_STATEMENT, p.count, p.types, p.values, p.lengths, p.formats,
                                       "update", STARTING_BUNDLE_TABLE, player_id)
                    .ok;
    out.ok = out.value;
    if (!out.ok) out.error = "the write could not be queued on the database pipeline";
    return out;
  }
  const f64 started = db_log_begin();
  // A refusal is not logged here: the caller logs the first one, and its retries every frame
  // must stay quiet.
  PGresult* result = db_pq_exec_params(db, STARTING_BUNDLE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                       p.formats, 0);
  Db_Check check;
  check.ok = result && PQresultStatus(result) == PGRES_TUPLES_OK;
  if (!check.ok) check.error = db_error_message(result, "update", STARTING_BUNDLE_TABLE);
  const s64 refused_before = db_fenced_writes_refused(db, STARTING_BUNDLE_TABLE);
  if (check.ok) db_note_fenced_result(db, STARTING_BUNDLE_TABLE, result);
  PQclear(result);
  out.ok = check.ok;
  out.error = check.error;
  // Whether the marker passed the lease fence.
  if (check.ok) out.value = db_fenced_writes_refused(db, STARTING_BUNDLE_TABLE) == refused_before;
  if (check.ok) db_log_finish("update", STARTING_BUNDLE_TABLE, started, out.value ? 1 : 0, tprint("id=%", player_id));
  return out;
}
