// Clock routines and the injectable process clock.
#include "engine/timing.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace {

TEST(Timing, MillisecondConversionsAndFormatting) {
  EXPECT_EQ(perf_tick_frequency(), 1000000000);
  EXPECT_DOUBLE_EQ(perf_ticks_to_ms(1500000), 1.5);
  const struct {
    f64 start, end, ms;
  } spans[] = {{1.0, 1.25, 250.0}, {2.0, 2.0, 0.0}, {3.0, 2.5, 0.0}};
  // The last span ends before it starts: 2.5 − 3.0 would be −500 ms, and perf_ms gives 0 instead.
  for (const auto& s : spans) EXPECT_DOUBLE_EQ(perf_ms(s.start, s.end), s.ms) << s.start << " -> " << s.end;
  const struct {
    f64 value;
    const char* text;
  } formats[] = {{12.5, "12.500"}, {0.0, "0.000"}, {3.14159, "3.142"}, {1000.0, "1000.000"}};
  for (const auto& f : formats) EXPECT_EQ(perf_format_ms(f.value), f.text);
}

TEST(Timing, ClocksMoveForward) {
  s64 a = perf_ticks();
  f64 s = seconds_since_init();
  s64 b = perf_ticks();
  // Two reads in a row may return the same tick, so equality has to pass.
  EXPECT_LE(a, b);
  EXPECT_GE(s, 0.0);
  EXPECT_GE(seconds_since_init(), s);
}

TEST(Timing, ElapsedTimeUsesTheProcessClock) {
  Fake_Process_Clock clock(10.0);
  EXPECT_DOUBLE_EQ(seconds_since_init(), 10.0);
  clock.advance_ms(125);
  // The fake clock now reads 10.125 s. From 10.0 that is 125 ms; from 11.0 it would be −875 ms,
  // which is held at 0.
  EXPECT_DOUBLE_EQ(perf_elapsed_ms(10.0), 125.0);
  EXPECT_DOUBLE_EQ(perf_elapsed_ms(11.0), 0.0);  // the clock reads earlier than the start
}

}  // namespace
