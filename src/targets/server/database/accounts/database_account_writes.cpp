// The account writes of a login (see database_account_writes.h). Main thread only.
#include "targets/server/database/accounts/database_account_writes.h"

#include <string>

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr std::string_view CREATE_STATEMENT =
    "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES ($1, $2, '', '', '', '')";
constexpr std::string_view SET_PASSWORD_STATEMENT = "UPDATE users SET password = $2 WHERE id = $1";
constexpr std::string_view SET_FIRST_PASSWORD_STATEMENT = "UPDATE users SET password = $2 WHERE id = $1 AND password = ''";

constexpr Oid FLOAT4_OID = 700;
constexpr std::string_view CAMERA_STATEMENT =
    "UPDATE users SET camera_x = $1, camera_y = $2, camera_position_set = true WHERE id = $3";
constexpr std::string_view STARTING_BUNDLE_STATEMENT = "UPDATE users SET starting_bundle_issued = true WHERE id = $1";

// Whether an UPDATE of one row by its id found the row.
bool one_row_changed(PGresult* result) {
  const char* changed = PQcmdTuples(result);
  return changed && std::string(changed) == "1";
}

}  // namespace

Db_Result<u64> db_create_user(DatabaseState& db, u64 id, std::string_view username) {
  Db_Result<u64> out;
  const std::string name(username);
  const Db_Int8_Param id_param(static_cast<s64>(id));
  const Oid types[2] = {DB_OID_INT8, 0};
  const char* values[2] = {id_param.bytes, name.c_str()};
  const s32 lengths[2] = {8, 0};
  const s32 formats[2] = {1, 0};
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, CREATE_STATEMENT, 2, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "create", "users");
  PQclear(result);
  if (!check.ok) {
    out.error = check.error;
    return out;
  }
  db_log_finish("create", "users", started, 1, tprint("id=%", id));
  out.ok = true;
  out.value = id;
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
  const std::string x = tprint("%", pos.x);
  const std::string y = tprint("%", pos.y);
  const Db_Int8_Param id_param(static_cast<s64>(owner_id));
  const Oid types[3] = {FLOAT4_OID, FLOAT4_OID, DB_OID_INT8};
  const char* values[3] = {x.c_str(), y.c_str(), id_param.bytes};
  const s32 lengths[3] = {0, 0, 8};
  const s32 formats[3] = {0, 0, 1};
  if (db.async_active) {
    out.ok = true;
    out.value = db_async_send_params(db, "update", "users.camera", owner_id, CAMERA_STATEMENT, 3, types, values, lengths,
                                     formats, 0, PGRES_COMMAND_OK);
    return out;
  }
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, CAMERA_STATEMENT, 3, types, values, lengths, formats, 0);
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "update", "users.camera");
  PQclear(result);
  out.ok = check.ok;
  out.error = check.error;
  out.value = check.ok;
  if (check.ok) db_log_finish("update", "users.camera", started, 1, "");
  return out;
}

Db_Result<bool> db_mark_starting_bundle_issued(DatabaseState& db, u64 player_id) {
  Db_Result<bool> out;
  const Db_Int8_Param id_param(static_cast<s64>(player_id));
  const Oid types[1] = {DB_OID_INT8};
  const char* values[1] = {id_param.bytes};
  const s32 lengths[1] = {8};
  const s32 formats[1] = {1};
  if (db.async_active) {
    out.value = db_async_send_params(db, "update", STARTING_BUNDLE_TABLE, player_id, STARTING_BUNDLE_STATEMENT, 1, types,
                                     values, lengths, formats, 0, PGRES_COMMAND_OK);
    out.ok = out.value;
    if (!out.ok) out.error = "the write could not be queued on the database pipeline";
    return out;
  }
  const f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, STARTING_BUNDLE_STATEMENT, 1, types, values, lengths, formats, 0);
  // A refusal is not logged here: the caller logs the first one, and its retries every frame
  // must stay quiet.
  Db_Check check;
  check.ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!check.ok) check.error = db_error_message(result, "update", STARTING_BUNDLE_TABLE);
  if (check.ok) out.value = one_row_changed(result);
  PQclear(result);
  out.ok = check.ok;
  out.error = check.error;
  if (check.ok) db_log_finish("update", STARTING_BUNDLE_TABLE, started, out.value ? 1 : 0, tprint("id=%", player_id));
  return out;
}
