// The account rows (see database_accounts.h). Main thread only.
#include "targets/server/database/database_accounts.h"

#include <cstring>

#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/domain/players.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr std::string_view READ_STATEMENT = "SELECT users.*, timetable::text AS timetable_text FROM users";
constexpr std::string_view READ_BY_NAME_STATEMENT =
    "SELECT users.*, timetable::text AS timetable_text FROM users WHERE username = $1";
constexpr std::string_view CAMERA_READ_STATEMENT =
    "SELECT " QUORLS_CAMERA_IN_WORLD("camera_x", "x") ", " QUORLS_CAMERA_IN_WORLD("camera_y", "y")
    ", camera_position_set FROM users CROSS JOIN world_topology wt WHERE users.id = $1 AND wt.id = 1";

struct Account_Columns {
  s32 id, username, password, colour, firstname, lastname, email, created, camera_x, camera_y, camera_position_set,
      starting_bundle_issued, timetable_text;
  explicit Account_Columns(const PGresult* r)
      : id(PQfnumber(r, "id")), username(PQfnumber(r, "username")), password(PQfnumber(r, "password")),
        colour(PQfnumber(r, "colour")), firstname(PQfnumber(r, "firstname")), lastname(PQfnumber(r, "lastname")),
        email(PQfnumber(r, "email")), created(PQfnumber(r, "created")), camera_x(PQfnumber(r, "camera_x")),
        camera_y(PQfnumber(r, "camera_y")), camera_position_set(PQfnumber(r, "camera_position_set")),
        starting_bundle_issued(PQfnumber(r, "starting_bundle_issued")),
        timetable_text(PQfnumber(r, "timetable_text")) {}
};

bool present(const PGresult* r, s32 row, s32 col) { return col >= 0 && !PQgetisnull(r, row, col); }

// The cell's bytes, copied into temporary storage.
String text_cell(const PGresult* r, s32 row, s32 col) {
  if (!present(r, row, col)) return {};
  s32 length = PQgetlength(r, row, col);
  if (length <= 0) return {};
  u8* bytes = static_cast<u8*>(temporary_allocator().alloc(size_t(length), 1));
  std::memcpy(bytes, PQgetvalue(r, row, col), size_t(length));
  return String{length, bytes};
}

u32 u32_cell(const PGresult* r, s32 row, s32 col) {
  if (!present(r, row, col) || PQgetlength(r, row, col) != 4) return 0;
  const u8* b = reinterpret_cast<const u8*>(PQgetvalue(r, row, col));
  return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | u32(b[3]);
}

f32 f32_cell(const PGresult* r, s32 row, s32 col) {
  u32 bits = u32_cell(r, row, col);
  f32 value;
  std::memcpy(&value, &bits, 4);
  return value;
}

bool bool_cell(const PGresult* r, s32 row, s32 col) {
  return present(r, row, col) && PQgetlength(r, row, col) >= 1 && PQgetvalue(r, row, col)[0] != 0;
}

s64 s64_cell(const PGresult* r, s32 row, s32 col) { return present(r, row, col) ? parse_binary_s64(r, row, col).value : 0; }

// The default timetable and the repair flag, unless the stored one is usable.
void read_timetable(Account& account, const PGresult* r, s32 row, s32 col) {
  Player defaults = make_default_player(static_cast<u64>(account.id));
  account.timetable = defaults.timetable;
  account.timetable_needs_repair = true;
  if (!present(r, row, col)) {
    log_warning(DB, "CONTENT WARNING: missing timetable for user id=%; using compiled default and scheduling repair.",
                static_cast<u64>(account.id));
    return;
  }
  std::string_view text(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col)));
  PlayerTimetable parsed = defaults.timetable;
  parsed.schema_version = 0;  // a text without the member is not version 1
  if (json_read_value(text, &parsed, type_of<PlayerTimetable>()) && player_timetable_usable(parsed)) {
    account.timetable = parsed;
    account.timetable_needs_repair = false;
    return;
  }
  log_warning(DB,
              "CONTENT WARNING: invalid/unsupported timetable for user id=%; using compiled default and scheduling "
              "repair.",
              static_cast<u64>(account.id));
}

}  // namespace

namespace {

Db_List_Result<Account> read_accounts(DatabaseState& db, std::string_view statement, const std::string* name) {
  Db_List_Result<Account> out;
  const f64 started = db_log_begin();
  const char* values[1] = {name ? name->c_str() : nullptr};
  PGresult* r = db_pq_exec_params(db, statement, name ? 1 : 0, nullptr, name ? values : nullptr, nullptr, nullptr, 1);
  Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "read", "users");
  if (!check.ok) {
    PQclear(r);
    out.error = check.error;
    return out;
  }
  const Account_Columns c(r);
  const s32 rows = PQntuples(r);
  out.rows.resize(size_t(rows));
  for (s32 row = 0; row < rows; row++) {
    Account& account = out.rows[size_t(row)];
    account = Account{};
    account.id = static_cast<player_id>(s64_cell(r, row, c.id));
    account.username = text_cell(r, row, c.username);
    account.password = text_cell(r, row, c.password);
    account.colour = u32_cell(r, row, c.colour);
    account.first_name = text_cell(r, row, c.firstname);
    account.last_name = text_cell(r, row, c.lastname);
    account.email = text_cell(r, row, c.email);
    account.created = s64_cell(r, row, c.created);
    account.camera_x = f32_cell(r, row, c.camera_x);
    account.camera_y = f32_cell(r, row, c.camera_y);
    account.camera_position_set = bool_cell(r, row, c.camera_position_set);
    account.starting_bundle_issued = bool_cell(r, row, c.starting_bundle_issued);
    read_timetable(account, r, row, c.timetable_text);
  }
  PQclear(r);
  db_log_finish("read", "users", started, rows, "");
  out.ok = true;
  return out;
}

}  // namespace

Db_List_Result<Account> db_read_accounts(DatabaseState& db) { return read_accounts(db, READ_STATEMENT, nullptr); }

Db_List_Result<Account> db_read_account_by_name(DatabaseState& db, std::string_view username) {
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
  if (check.ok && PQntuples(r) == 1) {
    out.value.found = true;
    out.value.pos = {f32_cell(r, 0, 0), f32_cell(r, 0, 1)};
    out.value.set = bool_cell(r, 0, 2);
  }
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
  if (!player_timetable_usable(timetable)) {
    out.error = "invalid player timetable";
    return out;
  }
  std::string json;
  json_write_value(json, &timetable, type_of<PlayerTimetable>());
  Db_Params<4> p;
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
  if (!db.async_active) db_log_finish("upsert", "users.timetable", started, 1, "");
  out.ok = true;
  out.value = true;
  return out;
}
