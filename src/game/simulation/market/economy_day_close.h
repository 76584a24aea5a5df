#pragma once
// Day advance and close on the control node: every elapsed game day is closed once (loans
// serviced, final prices, GDP, world and player wealth), written durably in one statement, and
// the open day moves on. A failed step stops the advance; later ticks retry with a back-off.
// State: main thread only, inside the tick.
#include "engine/base.h"

// The tick calls this after the world clock on the node allowed to do control work.
void economy_advance_day(f64 game_seconds);
// Closes one day; false when any step failed (nothing durable changed then).
bool economy_finalize_day(s64 game_day, bool partial, bool carried);

// Where the last closed day spent its time (milliseconds): the store reloads before and during
// the close, the loan service, pricing with GDP and wealth, and the durable statement.
struct Economy_Day_Close_Timing {
  s64 game_day = 0;
  f64 reload_ms = 0;
  f64 loan_service_ms = 0;
  f64 pricing_ms = 0;
  f64 statement_ms = 0;
  f64 total_ms = 0;
};
extern Economy_Day_Close_Timing economy_last_day_close_timing;

// Retry back-off of a failing advance, in ticks since the first failure of a streak: ticks 1, 2,
// 3, 4, 8, 16 .. 512, then every 1024 ticks (about 4 s at 240 Hz), so a store that is down is not
// asked 240 times a second. The store port logs the failures themselves.
constexpr u64 ECONOMY_DAY_RETRY_MAX_INTERVAL_TICKS = 1024;
struct Economy_Day_Close_Retry {
  u64 failed_attempts = 0;  // consecutive; 0: no failure streak
  u64 ticks_since_failure = 0;
};
extern Economy_Day_Close_Retry economy_day_close_retry;
