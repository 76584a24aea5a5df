#pragma once
// Clock routines: raw monotonic ticks and the process clock (seconds since start).
// State: the tick scale and the process clock's start are set once; the test override is an
// atomic pointer. Safe from any thread.
#include <string>

#include "engine/base.h"

// The raw monotonic clock in nanoseconds.
s64 perf_ticks();
s64 perf_tick_frequency();
f64 perf_ticks_to_ms(s64 ticks);

// The process clock: seconds since the process started, on the raw monotonic clock.
f64 seconds_since_init();

// Milliseconds from start to end (seconds); 0 when end is before start.
f64 perf_ms(f64 start, f64 end);
// Milliseconds from start (seconds) to the process clock's current value; 0 when it reads
// earlier than start.
f64 perf_elapsed_ms(f64 start);
// The value with exactly three decimals ("12.500").
std::string perf_format_ms(f64 value);

// Tests replace the process clock; nullptr restores the real one.
using Process_Clock = f64 (*)();
void set_process_clock_for_testing(Process_Clock clock);
