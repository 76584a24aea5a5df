// The account rows (see database_accounts.h). Main thread only.
#include "targets/server/database/database_accounts.h"

#include "engine/log/log.h"
#include "engine/memory.h"
#include "targets/server/database/accounts/database_account_rows.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Reads accounts and saved cameras from `users` and writes a player's timetable back. Both account
// reads go through read_accounts, which asks for a binary result, resolves its columns once and
// decodes each row. The reads run at once on the connection and clear their result before they
// return. The timetable write takes the lease-fenced path instead, which queues or runs at once
// depending on db.async_active.
constexpr std::string_view READ_STATEMENT = "SELECT users.*, timetable::text AS timetable_text FROM users";
// The cast gives the cell as plain JSON, since a binary jsonb cell would start with a version
// byte. The alias sets it apart from the raw `timetable` column that users.* also returns.
constexpr std::string_view READ_BY_NAME_STATEMENT =
    "SELECT users.*, timetable::text AS timetable_text FROM users WHERE username = $1";
// The join supplies the world bounds; without a world_topology row of id 1 the read finds no
// camera at all. With min_x 0 and size 4, x is held between 16 and 4080, so a stored 5000 reads as
// 4080. The caller reads the three columns by position, so their order matters.
constexpr std::string_view CAMERA_READ_STATEMENT =
    "SELECT " QUORLS_CAMERA_IN_WORLD("camera_x", "x") ", " QUORLS_CAMERA_IN_WORLD("camera_y", "y")
    ", camera_position_set FROM users CROSS JOIN world_topology wt WHERE users.id = $1 AND wt.id = 1";

}  // namespace

namespace {

Db_List_Result<Account> read_accounts(DatabaseState& db, std::string_view statement, const std::string* name) {
  Db_List_Result<Account> out;
  const f64 started = db_log_begin();
  const char* values[1] = {name ? name->c_str() : nullptr};
  // Without a name no parameter is passed. The null type array lets the server infer the type of
  // $1, and the final 1 asks for the binary cells that the row reader expects.
  PGresult* r = db_pq_exec_params(db, statement, name ? 1 : 0, nullptr, name ? values : nullptr, nullptr, nullptr, 1);
  Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "read", "users");
  if (!check.ok) {
    PQclear(r);
    out.error = check.error;
    return out;
  }
  const Db_Account_Columns c(r);
  const s32 rows = PQntuples(r);
  out.rows.resize(size_t(rows));
  for (s32 row = 0; row < rows; row++) out.rows[size_t(row)] = db_account_from_row(r, row, c);
  // Cleared only after the last row is decoded, because the cells are read straight from the
  // result's memory.
  PQclear(r);
  db_log_finish("read", "users", started, rows, "");
  out.ok = true;
  return out;
}

}  // namespace

Db_List_Result<Account> db_read_accounts(DatabaseState& db) { return read_accounts(db, READ_STATEMENT, nullptr); }

Db_List_Result<Account> db_read_account_by_name(DatabaseState& db, std::string_view username) {
  // A string_view need not end in a zero byte, which a text parameter needs; this copy adds it and
  // lives until the query has run.
  const std::string name(username);
  return read_accounts(db, READ_BY_NAME_STATEMENT, &name);
}

Db_Result<Stored_Camera> db_read_player_camera(DatabaseState& db, u64 id) {
  Db_Result<Stored_Camera> out;
  const Db_Int8_Param id_param(static_cast<s64>(id));
  const Oid types[1] = {DB_OID_INT8};
  const char* values[1] = {id_param.bytes};
  const s32 lengths[1] = {8};
  const s32 formats[1] = {1};
  const f64 started = db_log_begin();
  PGresult* r = db_pq_exec_params(db, CAMERA_READ_STATEMENT, 1, types, values, lengths, formats, 1);
  Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "read", "users");
  // An unknown id leaves `found` false while the result is still ok: no row is not an error.
  if (check.ok && PQntuples(r) == 1) {
    out.value.found = true;
    out.value.pos = {db_f32_cell(r, 0, 0), db_f32_cell(r, 0, 1)};
    out.value.set = db_bool_cell(r, 0, 2);
  }
  // Counted before PQclear, since the result cannot be asked afterwards.
  const s32 rows = check.ok ? PQntuples(r) : 0;
  PQclear(r);
  out.ok = check.ok;
  out.error = check.error;
  if (check.ok) db_log_finish("read", "users", started, rows, tprint("id=%", id));
  return out;
}

Db_Result<bool> db_update_player_timetable(DatabaseState& db, u64 owner_id, const PlayerTimetable& timetable) {
  // Written only under this node's live lease; a refused row is dropped and counted.
  static constexpr std::string_view statement = QUORLS_LEASE_FENCED_WRITE(
      "$3", "$4", "UPDATE users SET timetable = $1::jsonb WHERE id = $2 AND " QUORLS_FENCE_LEASE_LIVE);
  Db_Result<bool> out;
  // Checked before anything is built, so a refused timetable never reaches the connection.
  if (!player_timetable_usable(timetable)) {
    out.error = "invalid player timetable";
    return out;
  }
  std::string json;
  json_write_value(json, &timetable, type_of<PlayerTimetable>());
  Db_Params<4> p;
  // The order of these calls fixes the numbering: the JSON is $1, the id $2, and the lease values
  // take the $3 and $4 named in the statement.
  p.text(json, 0);
  p.u64_as_int8(owner_id);
  db_fence_lease_params(p);
  const f64 started = db_log_begin();
  const Db_Check check = db_send_or_exec_fenced(db, statement, p.count, p.types, p.values, p.lengths, p.formats,
                                                "upsert", "users.timetable", owner_id);
  if (!check.ok) {
    out.error = db.async_active ? "upsert.users.timetable could not be queued" : check.error;
    return out;
  }
  // A queued statement has not finished yet, so there is no duration to log here.
  if (!db.async_active) db_log_finish("upsert", "users.timetable", started, 1, "");
  out.ok = true;
  // Says that the statement was queued or ran, not that a row changed; an unknown id gives true as
  // well.
  out.value = true;
  return out;
}
