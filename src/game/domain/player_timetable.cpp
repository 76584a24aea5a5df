// Player timetables. Pure functions; any thread.
#include "game/domain/player_timetable.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// Reduces a running clock in game seconds to an hour, which picks the schedule slot that holds the
// current activity. The validity rule and the default schedule come from the players module, so a
// timetable is judged here exactly as it is there. The snapshot settles on a usable timetable
// first and looks up the activity in that one, so the schedule and activity it reports agree.
std::string_view player_timetable_activity_name(QUORL_TIMETABLE_ACTIVITY activity) {
  switch (activity) {
    case QUORL_TIMETABLE_ACTIVITY::SLEEP: return "Sleep";
    case QUORL_TIMETABLE_ACTIVITY::FREE_TIME: return "Free time";
    case QUORL_TIMETABLE_ACTIVITY::EAT: return "Eat";
    case QUORL_TIMETABLE_ACTIVITY::WORK: return "Work";
    default: return "Unknown";
  }
}

bool player_timetable_activity_valid(QUORL_TIMETABLE_ACTIVITY activity) {
  u8 value = static_cast<u8>(activity);
  return value >= 1 && value <= 4;
}

bool player_timetable_valid(const PlayerTimetable& timetable) { return player_timetable_usable(timetable); }

PlayerTimetable player_timetable_default() {
  Player holder{};  // the players module keeps the one default schedule
  initialize_player_timetable(&holder);
  return holder.timetable;
}

s32 player_timetable_hour(f64 elapsed_game_seconds) {
  f64 s = elapsed_game_seconds;
  // NaN and infinity have no hour, and the cast to s32 below must not see them.
  if (!std::isfinite(s)) return 0;
  f64 day = std::floor(s / PLAYER_TIMETABLE_DAY_SECONDS);
  // Floor division keeps negative clocks in order: -3600 gives day -1 and r = 82800, which is hour
  // 23.
  f64 r = s - day * PLAYER_TIMETABLE_DAY_SECONDS;
  if (r < 0) r += PLAYER_TIMETABLE_DAY_SECONDS;
  f64 hour = std::floor(r / PLAYER_TIMETABLE_HOUR_SECONDS);
  // Huge clocks can round the remainder up to a whole day; the hour must still index a slot.
  if (!(hour >= 0)) return 0;
  if (hour > QUORL_TIMETABLE_SLOT_COUNT - 1) return QUORL_TIMETABLE_SLOT_COUNT - 1;
  return static_cast<s32>(hour);
}

QUORL_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable& timetable, f64 elapsed_game_seconds) {
  if (!player_timetable_valid(timetable)) return QUORL_TIMETABLE_ACTIVITY::WORK;
  return timetable.slots[player_timetable_hour(elapsed_game_seconds)];
}

bool player_timetable_equal(const PlayerTimetable& a, const PlayerTimetable& b) {
  // Compares the slots byte for byte without checking validity, so two identical unusable
  // timetables are equal.
  return a.schema_version == b.schema_version && std::memcmp(a.slots, b.slots, sizeof(a.slots)) == 0;
}

PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 elapsed_game_seconds) {
  PlayerTimetableSnapshot snapshot{};
  f64 s = elapsed_game_seconds;
  if (s > 0 && std::isfinite(s)) {
    f64 days = std::floor(s / PLAYER_TIMETABLE_DAY_SECONDS);
    // Days count from 1, so 86400 seconds is day 2. The cap keeps the cast within s64, which ends
    // near 9.22e18.
    snapshot.game_day = days >= 9.2e18 ? INT64_MAX : static_cast<s64>(days) + 1;
  } else {
    snapshot.game_day = 1;
  }
  snapshot.hour = player_timetable_hour(s);
  if (!player) return snapshot;
  snapshot.timetable = player_timetable_valid(player->timetable) ? player->timetable : player_timetable_default();
  snapshot.current_activity = player_timetable_activity_at(snapshot.timetable, s);
  snapshot.revision = player->timetable_revision;
  return snapshot;
}

// Compares instead of subtracting, because a u64 difference wraps when b is larger.
s64 compare_timetable_quorl_ids(u64 a, u64 b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;
}
