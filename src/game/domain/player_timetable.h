#pragma once
// Player timetables: the validity rule, the default, the hour of the game day and the snapshot
// a client receives. Pure functions; any thread.
#include <string_view>

#include "engine/base.h"
#include "game/domain/players.h"
#include "generated/records.h"

constexpr s32 QUORL_TIMETABLE_SLOT_COUNT = 24;
constexpr f64 PLAYER_TIMETABLE_DAY_SECONDS = 86400.0;
constexpr f64 PLAYER_TIMETABLE_HOUR_SECONDS = 3600.0;

// "Sleep", "Free time", "Eat", "Work"; "Unknown" for every other value.
std::string_view player_timetable_activity_name(QUORL_TIMETABLE_ACTIVITY activity);
bool player_timetable_activity_valid(QUORL_TIMETABLE_ACTIVITY activity);

bool player_timetable_valid(const PlayerTimetable& timetable);
PlayerTimetable player_timetable_default();
// Hour 0..23 of the game day; negative clocks count back from the end of the previous day.
s32 player_timetable_hour(f64 elapsed_game_seconds);
// WORK for an invalid timetable.
QUORL_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable& timetable, f64 elapsed_game_seconds);
bool player_timetable_equal(const PlayerTimetable& a, const PlayerTimetable& b);
// A null player gives the day and hour only; an invalid timetable is shown as the default.
PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 elapsed_game_seconds);
// Ascending order of quorl ids.
s64 compare_timetable_quorl_ids(u64 a, u64 b);
