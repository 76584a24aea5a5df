// Player timetables: the hour of the game day, the activity in force, validity, the default's
// bytes and the snapshot a client receives.
#include "game/domain/player_timetable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
using A = QUORL_TIMETABLE_ACTIVITY;

// Gives a valid timetable with the same activity in each hour. A test can then spoil one field and
// know that this field alone caused the result.
PlayerTimetable all_of(A activity) {
  PlayerTimetable timetable{};
  timetable.schema_version = 1;
  // The loop variable is a reference; a copy would leave the slots at zero, which makes the
  // timetable invalid.
  for (A& slot : timetable.slots) slot = activity;
  return timetable;
}
}  // namespace

TEST(Player_Timetable, HourAndDayOfTheGameClock) {
  // A day of 0 or an hour of -1 marks a value the test does not pin down. Only the 1e300 row uses
  // them, and it still has to give an hour in range.
  struct Row {
    const char* name;
    f64 seconds;
    s64 day;
    s32 hour;
  };
  // Negative times wrap into the day while the day number stays at 1: -90000 plus two days of
  // 86400 is 82800, which is hour 23.
  const Row rows[] = {
      {"start", 0, 1, 0},
      {"six in the morning", 21600, 1, 6},
      {"last second of day one", 86399, 1, 23},
      {"first second of day two", 86400, 2, 0},
      {"a second before the start", -1, 1, 23},
      {"a day and an hour before the start", -90000, 1, 23},
      {"fractional hour", 3599.999, 1, 0},
      {"day three, hour 13", 2 * 86400 + 13 * 3600 + 1, 3, 13},
      {"clock so large the remainder rounds to a whole day", 1e300, 0, -1},
  };
  for (const Row& row : rows) {
    s32 hour = player_timetable_hour(row.seconds);
    // The range is checked for every row because there are only 24 slots, and an hour of 24 from
    // rounding would lie past the last one.
    EXPECT_GE(hour, 0) << row.name;
    EXPECT_LE(hour, 23) << row.name;
    if (row.hour >= 0) {
      EXPECT_EQ(hour, row.hour) << row.name;
    }
    // A null player is enough here, since the day and hour come from the clock alone.
    PlayerTimetableSnapshot snapshot = player_timetable_snapshot(nullptr, row.seconds);
    if (row.day > 0) {
      EXPECT_EQ(snapshot.game_day, row.day) << row.name;
    }
    EXPECT_EQ(snapshot.hour, hour) << row.name;
  }
}

TEST(Player_Timetable, DefaultTimetableBytes) {
  PlayerTimetable timetable = player_timetable_default();
  // One schema byte plus 24 slots of one byte leaves no room for padding, which is what makes the
  // memcmp below meaningful.
  static_assert(sizeof(PlayerTimetable) == 25);
  // Byte 0 is the schema, so hour h sits at byte h + 1. Hour 12 is byte 13 and holds 3, EAT.
  const u8 expected[25] = {1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 3, 2, 2, 2, 1, 1};
  EXPECT_EQ(std::memcmp(&timetable, expected, sizeof(expected)), 0);
  EXPECT_TRUE(player_timetable_valid(timetable));
}

// Every sample is filled with EAT while the default has WORK at hour 7, so the activity returned
// reveals whether the default was used instead.
TEST(Player_Timetable, ValidityAndTheActivityInForce) {
  PlayerTimetable eat = all_of(A::EAT);
  PlayerTimetable schema_two = eat;
  schema_two.schema_version = 2;
  PlayerTimetable slot_none = eat;
  slot_none.slots[7] = A::NONE;
  PlayerTimetable slot_five = eat;
  // Hour 23 is spoiled but hour 7 is queried: one bad slot rejects the whole timetable, not just
  // its own hour. The value 5 is the first past WORK, which is 4.
  slot_five.slots[23] = static_cast<A>(5);
  struct Row {
    const char* name;
    PlayerTimetable timetable;
    bool valid;
    A activity_at_hour_7;
  };
  const Row rows[] = {
      {"all eat", eat, true, A::EAT},
      {"schema 2", schema_two, false, A::WORK},
      {"one slot NONE", slot_none, false, A::WORK},
      {"one slot above WORK", slot_five, false, A::WORK},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(player_timetable_valid(row.timetable), row.valid) << row.name;
    EXPECT_EQ(player_timetable_activity_at(row.timetable, 7 * 3600), row.activity_at_hour_7) << row.name;
  }
  PlayerTimetable one_hour_differs = eat;
  one_hour_differs.slots[5] = A::SLEEP;
  EXPECT_FALSE(player_timetable_equal(eat, one_hour_differs));
  EXPECT_TRUE(player_timetable_equal(eat, all_of(A::EAT)));
}

TEST(Player_Timetable, SnapshotShowsTheDefaultForAnInvalidTimetableWithTheRealRevision) {
  Player player{};
  player.timetable = all_of(A::FREE_TIME);
  // Only hour 0 is invalid, and the snapshot is taken at hour 12. Getting EAT rather than
  // FREE_TIME shows that the default replaces the entire timetable.
  player.timetable.slots[0] = A::NONE;
  player.timetable_revision = 42;
  PlayerTimetableSnapshot snapshot = player_timetable_snapshot(&player, 12 * 3600);
  EXPECT_TRUE(player_timetable_equal(snapshot.timetable, player_timetable_default()));
  EXPECT_EQ(snapshot.current_activity, A::EAT) << "hour 12 of the default";
  EXPECT_EQ(snapshot.revision, 42u);

  player.timetable = all_of(A::FREE_TIME);
  snapshot = player_timetable_snapshot(&player, 12 * 3600);
  EXPECT_EQ(snapshot.current_activity, A::FREE_TIME);

  // Without a player there is no fallback to the default: the timetable stays zeroed, with schema
  // 0 and activity NONE.
  PlayerTimetableSnapshot none = player_timetable_snapshot(nullptr, 12 * 3600);
  EXPECT_EQ(none.current_activity, A::NONE);
  EXPECT_EQ(none.revision, 0u);
  EXPECT_EQ(none.timetable.schema_version, 0);
}

TEST(Player_Timetable, ActivityNamesAndQuorlOrder) {
  EXPECT_EQ(player_timetable_activity_name(A::SLEEP), "Sleep");
  EXPECT_EQ(player_timetable_activity_name(A::FREE_TIME), "Free time");
  EXPECT_EQ(player_timetable_activity_name(A::EAT), "Eat");
  EXPECT_EQ(player_timetable_activity_name(A::WORK), "Work");
  EXPECT_EQ(player_timetable_activity_name(A::NONE), "Unknown");
  // Values past the known activities share the text used for NONE.
  EXPECT_EQ(player_timetable_activity_name(static_cast<A>(9)), "Unknown");
  EXPECT_EQ(compare_timetable_quorl_ids(5, 3), 1);
  EXPECT_EQ(compare_timetable_quorl_ids(3, 5), -1);
  EXPECT_EQ(compare_timetable_quorl_ids(4, 4), 0);
}
