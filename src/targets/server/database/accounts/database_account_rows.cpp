// The account row reader (see database_account_rows.h).
#include "targets/server/database/accounts/database_account_rows.h"

#include <cstring>

#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/domain/players.h"
#include "targets/server/database/postgres_backend/database_statements.h"

// Turns the rows of a libpq result into Account records. The constructor looks the column numbers
// up once per result, and the per-row reader then works by number alone. A column the result lacks
// is -1, which the cell readers catch through present() and read as zero, false or empty text.
// db_account_from_row fills the id before it calls read_timetable, which needs it for the default
// timetable and the warnings. Names, password and email are copied, so they outlive the result.
Db_Account_Columns::Db_Account_Columns(const PGresult* r)
    : id(PQfnumber(r, "id")), username(PQfnumber(r, "username")), password(PQfnumber(r, "password")),
      colour(PQfnumber(r, "colour")), firstname(PQfnumber(r, "firstname")), lastname(PQfnumber(r, "lastname")),
      email(PQfnumber(r, "email")), created(PQfnumber(r, "created")), camera_x(PQfnumber(r, "camera_x")),
      camera_y(PQfnumber(r, "camera_y")), camera_position_set(PQfnumber(r, "camera_position_set")),
      starting_bundle_issued(PQfnumber(r, "starting_bundle_issued")), timetable_text(PQfnumber(r, "timetable_text")) {}

namespace {

// The column test comes first, so that the -1 of a missing column never reaches libpq.
bool present(const PGresult* r, s32 row, s32 col) { return col >= 0 && !PQgetisnull(r, row, col); }

// The cell's bytes, copied into temporary storage.
String text_cell(const PGresult* r, s32 row, s32 col) {
  if (!present(r, row, col)) return {};
  s32 length = PQgetlength(r, row, col);
  // NULL, a missing column and a stored empty text all give the same empty String; callers cannot
  // tell them apart.
  if (length <= 0) return {};
  u8* bytes = static_cast<u8*>(temporary_allocator().alloc(size_t(length), 1));
  std::memcpy(bytes, PQgetvalue(r, row, col), size_t(length));
  // The copy has no terminating zero; only the length marks its end.
  return String{length, bytes};
}

u32 u32_cell(const PGresult* r, s32 row, s32 col) {
  if (!present(r, row, col) || PQgetlength(r, row, col) != 4) return 0;
  const u8* b = reinterpret_cast<const u8*>(PQgetvalue(r, row, col));
  // Binary integers arrive with the highest byte first: 00 00 01 02 gives 258. Shifting byte by
  // byte works for any host byte order and alignment.
  return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | u32(b[3]);
}

s64 s64_cell(const PGresult* r, s32 row, s32 col) {
  return present(r, row, col) ? parse_binary_s64(r, row, col).value : 0;
}

}  // namespace

f32 db_f32_cell(const PGresult* r, s32 row, s32 col) {
  // A binary float4 is its IEEE bits in the same byte order: 3F 80 00 00 becomes 0x3F800000, which
  // is 1.0. The 0 of an unusable cell is also the bit pattern of 0.0.
  u32 bits = u32_cell(r, row, col);
  f32 value;
  std::memcpy(&value, &bits, 4);
  return value;
}

bool db_bool_cell(const PGresult* r, s32 row, s32 col) {
  // Holds only for binary results, where the byte is 0 or 1; in a text result the letter 'f' would
  // read as true.
  return present(r, row, col) && PQgetlength(r, row, col) >= 1 && PQgetvalue(r, row, col)[0] != 0;
}

namespace {

// The default timetable and the repair flag, unless the stored one is usable.
void read_timetable(Account& account, const PGresult* r, s32 row, s32 col) {
  Player defaults = make_default_player(static_cast<u64>(account.id));
  // The default and the repair flag are set up front, so each early exit leaves a usable
  // timetable; only an accepted text replaces both.
  account.timetable = defaults.timetable;
  account.timetable_needs_repair = true;
  if (!present(r, row, col)) {
    log_warning(DB, "CONTENT WARNING: missing timetable for user id=%; using compiled default and scheduling repair.",
                static_cast<u64>(account.id));
    return;
  }
  std::string_view text(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col)));
  // Parsing goes into a copy, so a text that fails half way cannot leave a mixed timetable in the
  // account.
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

Account db_account_from_row(const PGresult* r, s32 row, const Db_Account_Columns& c) {
  Account account{};
  account.id = static_cast<player_id>(s64_cell(r, row, c.id));
  account.username = text_cell(r, row, c.username);
  account.password = text_cell(r, row, c.password);
  account.colour = u32_cell(r, row, c.colour);
  account.first_name = text_cell(r, row, c.firstname);
  account.last_name = text_cell(r, row, c.lastname);
  account.email = text_cell(r, row, c.email);
  account.created = s64_cell(r, row, c.created);
  account.camera_x = db_f32_cell(r, row, c.camera_x);
  account.camera_y = db_f32_cell(r, row, c.camera_y);
  account.camera_position_set = db_bool_cell(r, row, c.camera_position_set);
  account.starting_bundle_issued = db_bool_cell(r, row, c.starting_bundle_issued);
  read_timetable(account, r, row, c.timetable_text);
  return account;
}
