/*
 * Checks the game clock from raw elapsed seconds up to what a client draws. Elapsed seconds give
 * the day, time and calendar date, and also a phase between 0 and 1 that selects two tint
 * keyframes and a blend weight. Further tests cover advancing and setting the clock and the limits
 * on debug input. The last one follows a client clock through its snapshots, where each step
 * relies on the state left by the one before, so their order matters.
 */
#include "game/domain/world_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr f64 DAY = 86400;

// Compares with a small tolerance, since blended f32 channels need not equal the decimal literals
// exactly.
void expect_tint(vec3 tint, vec3 expected) {
  EXPECT_NEAR(tint.x, expected.x, 1e-5);
  EXPECT_NEAR(tint.y, expected.y, 1e-5);
  EXPECT_NEAR(tint.z, expected.z, 1e-5);
}

}  // namespace

// The calendar has 7-day weeks, 28-day months and 12 months to a year, so a year is 336 days. The
// fields count from 1: day index 27 is day 28, in week 27 / 7 + 1 = 4, on weekday 27 % 7 + 1 = 7.
TEST(WorldClock, ReadsDayTimeAndCalendarFromElapsedSeconds) {
  struct Case {
    const char* name;
    f64 elapsed;
    s64 day_number;
    s32 hour, minute;
    s64 year;
    s32 month, day_of_month, week_of_month, day_of_week;
  };
  // Times before zero wrap only in the time of day; the day number and date stay at the first day.
  // For -1e-12, adding a day rounds to exactly 86400, which would read as hour 24 unless it is
  // folded back to 0.
  const Case cases[] = {
      {"initial clock is 06:00 of day 1", 21600, 1, 6, 0, 1, 1, 1, 1, 1},
      {"zero is midnight of day 1", 0, 1, 0, 0, 1, 1, 1, 1, 1},
      {"minus one wraps to 23:59 but stays day 1", -1, 1, 23, 59, 1, 1, 1, 1, 1},
      {"last second of day 1", DAY - 1, 1, 23, 59, 1, 1, 1, 1, 1},
      {"day 2 starts at 86400", DAY, 2, 0, 0, 1, 1, 2, 1, 2},
      {"day index 27 ends the first month", 27 * DAY + 3600, 28, 1, 0, 1, 1, 28, 4, 7},
      {"day index 28 opens month 2", 28 * DAY, 29, 0, 0, 1, 2, 1, 1, 1},
      {"day index 336 opens year 2", 336 * DAY, 337, 0, 0, 2, 1, 1, 1, 1},
      {"a tiny negative time is midnight, never hour 24", -1e-12, 1, 0, 0, 1, 1, 1, 1, 1},
      {"NaN reads as day 1 midnight", std::numeric_limits<f64>::quiet_NaN(), 1, 0, 0, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(world_clock_day_number(c.elapsed), c.day_number);
    World_Clock_Hour_Minute hm = world_clock_hour_minute(c.elapsed);
    EXPECT_EQ(hm.hour, c.hour);
    EXPECT_EQ(hm.minute, c.minute);
    WorldCalendarDate date = world_clock_calendar_date(c.elapsed);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day_of_month, c.day_of_month);
    EXPECT_EQ(date.week_of_month, c.week_of_month);
    EXPECT_EQ(date.day_of_week, c.day_of_week);
  }
  EXPECT_EQ(world_clock_wrap_day(-1), DAY - 1);
  // 21600 of 86400 seconds is a quarter of the day.
  EXPECT_FLOAT_EQ(world_clock_phase(21600), 0.25f);
}

TEST(WorldClock, TintFollowsTheKeyframes) {
  struct Case {
    const char* name;
    f64 elapsed;
    vec3 tint;
  };
  // At 18:00 the weight is 0.5, so the tint is the mean of the daylight key (1, 1, 1) and the dusk
  // key: 0.93 in x means a dusk value of 0.86.
  const Case cases[] = {
      {"midnight", 0, {0.30f, 0.36f, 0.56f}},
      {"06:00 is exactly dawn", 21600, {0.82f, 0.66f, 0.56f}},
      {"noon is daylight", 43200, {1, 1, 1}},
      {"18:00 is halfway to dusk", 64800, {0.93f, 0.81f, 0.75f}},
      {"21:00 is night", 75600, {0.38f, 0.42f, 0.62f}},
      {"the next day repeats", DAY + 43200, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_tint(world_clock_tint(world_clock_phase(c.elapsed)), c.tint);
  }
  // The dawn key is hit exactly, not approximately: the 06:00 span starts with weight 0.
  vec3 dawn = world_clock_tint(world_clock_phase(21600));
  EXPECT_EQ(dawn.x, 0.82f);
  EXPECT_EQ(dawn.y, 0.66f);
  EXPECT_EQ(dawn.z, 0.56f);
}

// The weight is smoothed as 3t² - 2t³, which leaves 0, 0.5 and 1 unchanged. The quarter point is
// therefore the case that tells it from a linear blend: 0.1875 - 0.03125 = 0.15625.
TEST(WorldClock, KeyframeBlendPicksSpansAndSmoothsTheWeight) {
  struct Case {
    const char* name;
    f32 phase;
    s64 from, to;
    f32 amount;
  };
  // The last span closes the circle from night back to midnight: 22:30 is midway between 21:00 and
  // 24:00. The plateau names the same key twice, so its weight has no effect on the result.
  const Case cases[] = {
      {"start of the night half", 0.0f, WORLD_CLOCK_MIDNIGHT, WORLD_CLOCK_DAWN, 0.0f},
      {"03:00 is halfway to dawn", 0.125f, WORLD_CLOCK_MIDNIGHT, WORLD_CLOCK_DAWN, 0.5f},
      {"daylight plateau has weight 0", 0.5f, WORLD_CLOCK_DAYLIGHT, WORLD_CLOCK_DAYLIGHT, 0.0f},
      {"20:00 is halfway to night", 0.8333333f, WORLD_CLOCK_DUSK, WORLD_CLOCK_NIGHT, 0.5f},
      {"22:30 is halfway back to midnight", 0.9375f, WORLD_CLOCK_NIGHT, WORLD_CLOCK_MIDNIGHT, 0.5f},
      {"a phase above 1 is reduced", 1.125f, WORLD_CLOCK_MIDNIGHT, WORLD_CLOCK_DAWN, 0.5f},
      {"a quarter of the way weighs 0.15625", 0.0625f, WORLD_CLOCK_MIDNIGHT, WORLD_CLOCK_DAWN, 0.15625f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World_Clock_Blend blend = world_clock_keyframe_blend(c.phase);
    EXPECT_EQ(blend.from, c.from);
    EXPECT_EQ(blend.to, c.to);
    // The tolerance is needed because a phase such as 0.8333333 is itself rounded.
    EXPECT_NEAR(blend.amount, c.amount, 1e-4);
  }
  const f32 levels[WORLD_CLOCK_KEY_COUNT] = {0.0f, 0.4f, 1.0f, 0.6f, 0.2f};
  // Phase 0.125 lies halfway between the first two keys, so levels 0.0 and 0.4 give 0.2.
  EXPECT_NEAR(world_clock_sample_level(levels, 0.125f), 0.2f, 1e-6);
  // Both inputs lie outside the edges and must be clamped first. Unclamped, 5 gives t = 1.5 and a
  // result of 0, and 1 gives t = -0.5 and a result of 1, the reverse of what is expected.
  EXPECT_FLOAT_EQ(world_clock_smoothstep(2.0f, 4.0f, 5.0f), 1.0f);
  EXPECT_FLOAT_EQ(world_clock_smoothstep(2.0f, 4.0f, 1.0f), 0.0f);
}

TEST(WorldClock, AdvanceAndSetTheTimeOfDay) {
  struct Advance {
    const char* name;
    f64 rate, real_seconds, expected;
  };
  // At rate 1 a real second is worth 60 game seconds, so 1/240 of a second adds 0.25.
  const Advance advances[] = {
      {"one second at rate 2 adds 120", 2, 1.0, 21600 + 120},
      {"a tick at rate 1 adds a quarter second", 1, 1.0 / 240, 21600.25},
      {"negative real time changes nothing", 1, -5, 21600},
      {"zero real time changes nothing", 1, 0, 21600},
      {"rate 0 stops the clock", 0, 10, 21600},
  };
  for (const Advance& a : advances) {
    SCOPED_TRACE(a.name);
    // A new clock starts at 21600, which is why the rows that change nothing expect that value.
    WorldClock clock{};
    clock.rate_multiplier = a.rate;
    world_clock_advance(clock, a.real_seconds);
    EXPECT_DOUBLE_EQ(clock.elapsed_game_seconds, a.expected);
  }

  struct Set {
    const char* name;
    f64 day_seconds;
    s32 hour;
  };
  const Set sets[] = {{"90000 s is 01:00 of the same day", 90000, 1}, {"-3600 s is 23:00 of the same day", -3600, 23}};
  for (const Set& s : sets) {
    SCOPED_TRACE(s.name);
    // Starts on day 3 with an unusual rate, so the checks can show that both survive. Setting
    // 90000 wraps to 3600 within day 3 instead of moving on to day 4.
    WorldClock clock{2 * DAY + 5000, 3.0};
    world_clock_set_day_phase(clock, s.day_seconds);
    EXPECT_EQ(world_clock_day_number(clock.elapsed_game_seconds), 3);
    EXPECT_EQ(world_clock_hour_minute(clock.elapsed_game_seconds).hour, s.hour);
    EXPECT_EQ(clock.rate_multiplier, 3.0);
  }
}

TEST(WorldClock, DebugBoundsIncludeTheirEndsAndRefuseNaN) {
  const f64 nan = std::numeric_limits<f64>::quiet_NaN();
  struct Case {
    const char* name;
    f64 day_seconds, rate;
    bool accepted;
  };
  // Both ranges are closed, 0 to 86400 and 0 to 10. Every ordered comparison with NaN is false, so
  // a test for "too small or too large" would let it through; the value has to be shown to lie
  // inside the range.
  const Case cases[] = {
      {"both upper bounds", 86400, 10, true},
      {"both lower bounds", 0, 0, true},
      {"half a second past the day", 86400.5, 1, false},
      {"rate just above 10", 100, 10.01, false},
      {"negative time", -1, 1, false},
      {"negative rate", 100, -0.5, false},
      {"NaN time", nan, 1, false},
      {"NaN rate", 100, nan, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_debug_world_clock_bounds(c.day_seconds, c.rate), c.accepted);
  }
}

TEST(ClientWorldClock, ExtrapolatesFromTheLastSnapshot) {
  ClientWorldClock clock{};
  // Before the first snapshot the local time passed in is ignored and the starting time is
  // returned.
  EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 1000), 21600) << "no snapshot yet";

  client_world_clock_apply_snapshot(clock, DAY + 3600, 2.0, 50);
  EXPECT_TRUE(clock.debug_controls_initialized);
  // The first snapshot seeds the debug controls, with the time reduced to the time of day: DAY +
  // 3600 becomes 3600.
  EXPECT_EQ(clock.debug_day_seconds, 3600);
  EXPECT_EQ(clock.debug_rate_multiplier, 2.0);
  // The local time 40 is earlier than the snapshot's 50; the negative difference counts as zero,
  // so the clock does not run backwards.
  EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 40), DAY + 3600) << "a future snapshot adds nothing yet";
  // One second after the snapshot at rate 2 adds 1 * 60 * 2 = 120.
  EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 51), DAY + 3600 + 120);

  clock.preview_enabled = true;
  clock.preview_day_seconds = 43200;
  // The preview replaces only the time of day, so the day still comes from the extrapolated clock.
  EXPECT_EQ(client_world_clock_render_elapsed(clock, 51), DAY + 43200) << "preview keeps the day";

  // Later snapshots leave the debug controls alone; negative and NaN values from the wire become 0.
  client_world_clock_apply_snapshot(clock, -5, std::numeric_limits<f64>::quiet_NaN(), 60);
  EXPECT_EQ(clock.authoritative.elapsed_game_seconds, 0);
  EXPECT_EQ(clock.authoritative.rate_multiplier, 0);
  EXPECT_EQ(clock.debug_day_seconds, 3600);
  // With the rate at 0, the 40 seconds since the snapshot add nothing.
  EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 100), 0);
}
