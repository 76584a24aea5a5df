#pragma once
// Players: the in-memory side of accounts, one table keyed by player id, and the small
// operations both programs share (default player and timetable, packed colour, directory names
// and order, spawn tile, camera). State: `authoritative_players` is main thread only; the
// other functions are pure and safe from any thread.
#include <string_view>

#include "engine/hash_table.h"
#include "engine/math.h"
#include "generated/records.h"

constexpr u8 PLAYER_TIMETABLE_SCHEMA_VERSION = 1;
constexpr s64 PLAYER_TIMETABLE_HOURS = 24;
constexpr s64 PLAYER_SPAWN_SPIRAL_TILES = 64;

// Every known player by id, held by value. A pointer from a lookup stays valid only until the
// next insertion. The account layer inserts; strings in the records belong to the inserter.
extern Hash_Table<u64, Player> authoritative_players;

Player* get_player(u64 id);
// The player's id as the owner key of what it owns.
inline u64 player_key(const Player* player) { return static_cast<u64>(player->id); }
// The first player in table order whose user name has exactly these bytes.
Player* get_player(std::string_view username);

Player make_default_player(u64 id);
// The default schedule; a revision of 0 becomes 1. Nothing for null.
void initialize_player_timetable(Player* player);
// Version 1 and every hour one of SLEEP, FREE_TIME, EAT or WORK.
bool player_timetable_usable(const PlayerTimetable& timetable);

// 0xRRGGBBAA to (RR, GG, BB) / 255; the low byte is ignored.
vec3 player_colour_from_u32(u32 packed);

PlayerDirectoryEntry make_player_directory_entry(const Player& player);
// The user name, or "Player #<id>" when it is empty.
std::string player_directory_entry_name(const PlayerDirectoryEntry& entry);
// Online first, then display names byte by byte (unsigned), then ids.
s64 player_directory_entry_compare(const PlayerDirectoryEntry& a, const PlayerDirectoryEntry& b);

// The tile n = id mod 64 unit steps along a square spiral out of (0, 0).
vec2l player_spawn_tile(u64 player_id);

bool player_can_receive_contracts(const Player* player);
void set_player_saved_camera_position(Player* player, vec2 position);

// Frees every player's selected quorls and empties the table.
void deinit_authoritative_players();
