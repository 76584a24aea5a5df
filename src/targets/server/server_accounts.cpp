// The account refresh (see server_accounts.h). Main thread only.
#include "targets/server/server_accounts.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "engine/log/log.h"
#include "game/domain/player_timetable.h"
#include "game/domain/players.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/runtime_state.h"

namespace {

// The text a server player's name and password point into; kept for the life of the process
// so a player never points at freed bytes.
struct Account_Texts {
  std::string username;
  std::string password;
};
std::unordered_map<u64, Account_Texts> account_texts;
// Player ids by user name, so a login finds its player without walking every account.
std::unordered_map<std::string, u64> ids_by_name;

constexpr s64 MAX_ACCOUNT_NAME_BYTES = 20;

void copy_text(std::string& keep, String& target, const String& source) {
  keep.assign(source.view());
  target = string_view_of(keep);
}

std::string packed_hex(u32 packed) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", packed);
  return text;
}

}  // namespace

Player* apply_server_account(const Account& account, bool log_loaded) {
  const u64 id = static_cast<u64>(account.id);
  Player* player = get_player(id);
  if (!player) {
    authoritative_players.set(id, make_default_player(id));
    player = get_player(id);
    if (!player) return nullptr;
  }
  Account_Texts& texts = account_texts[id];
  if (!(player->username == account.username)) copy_text(texts.username, player->username, account.username);
  ids_by_name[std::string(player->username.view())] = id;
  if (!(player->password == account.password)) copy_text(texts.password, player->password, account.password);
  player->colour = player_colour_from_u32(account.colour);
  if (!player_timetable_equal(player->timetable, account.timetable)) {
    player->timetable = account.timetable;
    player->timetable_revision++;
    if (player->timetable_revision == 0) player->timetable_revision = 1;
  }
  player->saved_camera_pos = {account.camera_x, account.camera_y};
  player->saved_camera_pos_set = account.camera_position_set;
  player->starting_bundle_issued = account.starting_bundle_issued;
  // The store fell back to the default timetable: write that back (the retry list holds an id
  // once, however often the accounts are read).
  if (account.timetable_needs_repair) queue_player_timetable_persistence_retry(id);
  if (log_loaded) {
    log_info(Log_Subsystem::NETWORK, "Loaded player account id=% username='%' packed_colour=0x% decoded_colour=%", id,
             player->username.view(), packed_hex(account.colour),
             tprint("(%, %, %)", player->colour.x, player->colour.y, player->colour.z));
  }
  return player;
}

Player* server_player_by_name(std::string_view name) {
  auto it = ids_by_name.find(std::string(name));
  if (it == ids_by_name.end()) return nullptr;
  // An entry outlives a player the runtime state dropped; the table decides.
  Player* player = get_player(it->second);
  return player && player->username.view() == name ? player : nullptr;
}

void set_server_player_password(Player& player, std::string_view password) {
  Account_Texts& texts = account_texts[u64(player.id)];
  texts.password.assign(password);
  player.password = string_view_of(texts.password);
}

bool refresh_server_accounts(bool log_loaded) {
  const bool barrier = server_database.async_active;
  if (barrier && !db_sync_barrier_begin(server_database, "account refresh")) return false;
  Db_List_Result<Account> read = db_read_accounts(server_database);
  const bool resumed = !barrier || db_sync_barrier_end(server_database);
  if (!resumed || !read.ok) {
    log_error(Log_Subsystem::DATABASE, "Failed to refresh account records from the database: %",
              read.ok || read.error.empty() ? std::string("could not resume database pipeline") : read.error);
    return false;
  }
  if (log_loaded) {
    log_info(Log_Subsystem::DATABASE, "% % account records from the database.", "Loaded", read.rows.size());
  } else {
    log_verbose(Log_Subsystem::DATABASE, "% % account records from the database.", "Refreshed", read.rows.size());
  }
  for (const Account& account : read.rows) {
    // The column counts characters, a login name bytes: such a row can never be logged in to.
    if (account.username.count > MAX_ACCOUNT_NAME_BYTES) {
      log_warning(Log_Subsystem::DATABASE, "Skipping account id=%: its user name is % bytes long, more than %.",
                  u64(account.id), account.username.count, MAX_ACCOUNT_NAME_BYTES);
      continue;
    }
    apply_server_account(account, log_loaded);
  }
  return true;
}
