// Totals of failed tasks (see task_failure_counters.h).
#include "game/simulation/tasks/task_failure_counters.h"

Task_Failure_Counters task_failure_counters;

// The four stores are separate and relaxed, so a failure counted meanwhile on a worker may survive
// in one total and be lost from another.
void reset_task_failure_counters() {
  task_failure_counters.walk_path_failed.store(0, std::memory_order_relaxed);
  task_failure_counters.cancelled_after_failure.store(0, std::memory_order_relaxed);
  task_failure_counters.stockpile_haul_backoffs.store(0, std::memory_order_relaxed);
  task_failure_counters.craft_backoffs.store(0, std::memory_order_relaxed);
}
