// The account writes of a login (see database_account_writes.h). Main thread only.
#include "targets/server/database/accounts/database_account_writes.h"

#include <string>

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr std::string_view CREATE_STATEMENT =
    "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES ($1, $2, '', '', '', '')";
constexpr std::string_view SET_PASSWORD_STATEMENT = "UPDATE users SET password = $2 WHERE id = $1";
constexpr std::string_view SET_FIRST_PASSWORD_STATEMENT = "UPDATE users SET password = $2 WHERE id = $1 AND password = ''";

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
  if (check.ok) {
    const char* changed = PQcmdTuples(result);
    out.value = changed && std::string(changed) == "1";
  }
  PQclear(result);
  out.ok = check.ok;
  out.error = check.error;
  if (check.ok) db_log_finish("update", "users", started, out.value ? 1 : 0, tprint("id=%", id));
  return out;
}
