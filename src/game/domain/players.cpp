// Players. Main thread only for the table; the rest is pure.
#include "game/domain/players.h"

#include <string>

#include "engine/array.h"
#include "engine/format.h"

// Holds the player table and the rules around one player record: its defaults, schedule, directory
// entry, spawn tile and camera. Lookups return pointers into the table, so a caller edits the
// stored record in place. A default player gets its schedule from the same initializer that can
// reset an existing one. Directory entries are built from players and ordered by the name that is
// displayed, including the fallback name.
Hash_Table<u64, Player> authoritative_players;

Player* get_player(u64 id) { return authoritative_players.find(id); }

Player* get_player(std::string_view username) {
  // Scans the whole table, so the cost grows with the number of players, unlike the lookup by id.
  for (auto& entry : authoritative_players) {
    if (entry.value.username.view() == username) return &entry.value;
  }
  return nullptr;
}

Player make_default_player(u64 id) {
  Player player{};
  player.id = static_cast<player_id>(id);
  player.colour = {1, 1, 1};
  player.timetable_revision = 1;
  initialize_player_timetable(&player);
  return player;
}

void initialize_player_timetable(Player* player) {
  if (!player) return;
  using A = QUORL_TIMETABLE_ACTIVITY;
  PlayerTimetable& timetable = player->timetable;
  timetable.schema_version = PLAYER_TIMETABLE_SCHEMA_VERSION;
  for (s64 hour = 0; hour < PLAYER_TIMETABLE_HOURS; hour++) {
    A activity = A::WORK;
    // The order of the tests matters, since the meal at 18 is taken before the evening test. The
    // result is sleep 0-5, work 6-11, eat 12, work 13-17, eat 18, free time 19-21 and sleep 22-23.
    if (hour <= 5 || hour >= 22) activity = A::SLEEP;
    else if (hour == 12 || hour == 18) activity = A::EAT;
    else if (hour >= 19) activity = A::FREE_TIME;
    timetable.slots[hour] = activity;
  }
  // An existing revision is kept, so resetting a schedule does not by itself advance the revision.
  if (player->timetable_revision == 0) player->timetable_revision = 1;
}

bool player_timetable_usable(const PlayerTimetable& timetable) {
  if (timetable.schema_version != PLAYER_TIMETABLE_SCHEMA_VERSION) return false;
  for (QUORL_TIMETABLE_ACTIVITY slot : timetable.slots) {
    u8 value = static_cast<u8>(slot);
    if (value < static_cast<u8>(QUORL_TIMETABLE_ACTIVITY::SLEEP) || value > static_cast<u8>(QUORL_TIMETABLE_ACTIVITY::WORK))
      return false;
  }
  return true;
}

vec3 player_colour_from_u32(u32 packed) {
  // For example, 0xFF8000FF gives red 1, green 128/255 (about 0.502) and blue 0.
  return {static_cast<f32>((packed >> 24) & 0xFF) / 255.0f, static_cast<f32>((packed >> 16) & 0xFF) / 255.0f,
          static_cast<f32>((packed >> 8) & 0xFF) / 255.0f};
}

PlayerDirectoryEntry make_player_directory_entry(const Player& player) {
  PlayerDirectoryEntry entry{};
  entry.id = player.id;
  entry.username = player.username;
  entry.colour = player.colour;
  entry.online = player.logged_in;
  entry.can_receive_contracts = player_can_receive_contracts(&player);
  return entry;
}

std::string player_directory_entry_name(const PlayerDirectoryEntry& entry) {
  if (entry.username.count > 0) return std::string(entry.username.view());
  return tprint("Player #%", static_cast<u64>(entry.id));
}

s64 player_directory_entry_compare(const PlayerDirectoryEntry& a, const PlayerDirectoryEntry& b) {
  if (a.online != b.online) return a.online ? -1 : 1;
  std::string name_a = player_directory_entry_name(a);
  std::string name_b = player_directory_entry_name(b);
  size_t shared = name_a.size() < name_b.size() ? name_a.size() : name_b.size();
  // Bytes are widened from unsigned char, so UTF-8 bytes above 127 sort after ASCII. When one name
  // is a prefix of the other, the shorter comes first: "Ann" before "Anna".
  for (size_t i = 0; i < shared; i++) {
    s64 byte_a = static_cast<unsigned char>(name_a[i]);
    s64 byte_b = static_cast<unsigned char>(name_b[i]);
    if (byte_a != byte_b) return byte_a - byte_b;
  }
  if (name_a.size() != name_b.size()) return name_a.size() < name_b.size() ? -1 : 1;
  // Ids break ties between equal names, which gives players with different ids a fixed order.
  u64 id_a = static_cast<u64>(a.id);
  u64 id_b = static_cast<u64>(b.id);
  if (id_a != id_b) return id_a < id_b ? -1 : 1;
  return 0;
}

// Ids 64 apart share a tile. For n = 5 the walk goes to (1, 0), (1, 1), two steps to (-1, 1), then
// one step of the next leg to (-1, 0).
vec2l player_spawn_tile(u64 player_id) {
  // The id is read as signed, as the stored account id is; a negative remainder spawns at the origin.
  s64 n = static_cast<s64>(player_id) % PLAYER_SPAWN_SPIRAL_TILES;
  vec2l tile{0, 0};
  if (n <= 0) return tile;
  // Legs of 1, 1, 2, 2, 3, 3, ... turning left each time: +x, +y, -x, -y, +x, ...
  const vec2l directions[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  s64 leg = 0;
  while (n > 0) {
    // Integer division makes each length serve two legs: legs 0 and 1 take 1 step, legs 2 and 3
    // take 2.
    s64 length = leg / 2 + 1;
    vec2l d = directions[leg % 4];
    s64 steps = n < length ? n : length;
    tile.x += d.x * steps;
    tile.y += d.y * steps;
    n -= steps;
    leg++;
  }
  return tile;
}

bool player_can_receive_contracts(const Player* player) { return player && static_cast<u64>(player->id) != 0; }

void set_player_saved_camera_position(Player* player, vec2 position) {
  if (!player) return;
  player->saved_camera_pos = position;
  // The flag tells a saved position of (0, 0) apart from one that was not set.
  player->saved_camera_pos_set = true;
}

void deinit_authoritative_players() {
  // The arrays are released through the stored records, so this must run before clear() drops
  // those records.
  for (auto& entry : authoritative_players) array_free(entry.value.selected_quorls);
  authoritative_players.clear();
}
