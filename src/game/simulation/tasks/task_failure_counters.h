#pragma once
// Process totals of tasks that failed, for the metrics page and for thinning the warnings that
// a failure repeated over and over would write: a world with a haul that cannot succeed, or
// thousands of quorls walking into walls, logs the first few and then one at each power of two.
// State: counted from the unit workers and the main thread (atomic, relaxed; the totals decide
// nothing in the simulation).
#include <atomic>

#include "engine/base.h"
#include "engine/log/log.h"

struct Task_Failure_Counters {
  std::atomic<u64> walk_path_failed{0};         // walks that found no path
  std::atomic<u64> cancelled_after_failure{0};  // tasks cancelled because their behaviour failed
  std::atomic<u64> stockpile_haul_backoffs{0};  // failed stockpile hauls: each starts or lengthens a wait
  std::atomic<u64> craft_backoffs{0};           // failed craft trees: likewise for their workshop
};
extern Task_Failure_Counters task_failure_counters;

// Counts one and answers whether this occurrence is logged as a warning (the others go to the
// verbose log).
inline bool count_task_failure(std::atomic<u64>& counter) {
  return should_log_repeated_failure(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

void reset_task_failure_counters();
