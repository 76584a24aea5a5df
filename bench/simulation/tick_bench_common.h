#pragma once
// What the two tick benchmarks (store off and store on) share: the budget, the worlds' block
// health, the warm-up and the wall clock.
#include <chrono>

#include "engine/base.h"

namespace tick_bench_common {

using Clock = std::chrono::steady_clock;

constexpr f64 TICK_BUDGET_MS = 1000.0 / 240.0;
constexpr s32 BLOCK_HEALTH = 1'000'000;  // one blow a tick: nothing is cut down during a run
constexpr s64 WARM_UP_TICKS = 240;       // tree building, first paths, the first haul pick-ups

inline f64 ms_since(Clock::time_point start) {
  return std::chrono::duration<f64, std::milli>(Clock::now() - start).count();
}

}  // namespace tick_bench_common
