// State: `perf_tick_ms_scale` (atomic) and the start tick are set once to the same value from
// any thread; the clock override is atomic. Safe from any thread.
#include "engine/timing.h"

#include <time.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<f64> perf_tick_ms_scale{0};
std::atomic<Process_Clock> process_clock_override{nullptr};

s64 process_start_ticks() {
  static const s64 start = perf_ticks();
  return start;
}

// Fix the start as early as static initialisation allows, not at the first timed call.
[[maybe_unused]] const s64 process_start_at_load = process_start_ticks();

}  // namespace

s64 perf_ticks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<s64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

s64 perf_tick_frequency() { return 1000000000; }

f64 perf_ticks_to_ms(s64 ticks) {
  f64 scale = perf_tick_ms_scale.load(std::memory_order_relaxed);
  if (scale == 0) {
    scale = 1000.0 / static_cast<f64>(perf_tick_frequency());
    perf_tick_ms_scale.store(scale, std::memory_order_relaxed);
  }
  return static_cast<f64>(ticks) * scale;
}

f64 seconds_since_init() {
  if (Process_Clock clock = process_clock_override.load(std::memory_order_acquire)) return clock();
  return static_cast<f64>(perf_ticks() - process_start_ticks()) / static_cast<f64>(perf_tick_frequency());
}

f64 perf_ms(f64 start, f64 end) { return end < start ? 0.0 : (end - start) * 1000.0; }

f64 perf_elapsed_ms(f64 start) { return perf_ms(start, seconds_since_init()); }

std::string perf_format_ms(f64 value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void set_process_clock_for_testing(Process_Clock clock) { process_clock_override.store(clock, std::memory_order_release); }
