#pragma once
// Backoff of stockpile hauls that failed: a stack whose haul failed (no path to the stockpile, a
// failed pickup or drop) is not sent to the same stockpile again at once. Without it a haul to a
// walled-in stockpile is queued, taken, failed and cancelled every few ticks for as long as the
// wall stands.
// State: each unit's `haul_backoffs`, written by the unit's own job (a quorl's failed task) or by
// the main thread outside the unit phase, read by the hauling phase on the main thread. Transient:
// after a restart a stack is tried once more and backs off again.
#include "game/simulation/world/simulation_units.h"
#include "generated/records.h"

// The wait after the first failure; it doubles with each further failure up to the cap.
constexpr f64 STOCKPILE_HAUL_BACKOFF_FIRST_SECONDS = 5.0;
constexpr f64 STOCKPILE_HAUL_BACKOFF_MAX_SECONDS = 160.0;

// The wait before the next try after `failures` failures in a row.
f64 stockpile_haul_backoff_delay(u32 failures);

// Notes a failure of the haul at `now` in the current unit's table (the worker's unit, or on the
// main thread the unit holding the haul's source) and returns the time from which the stack may
// be hauled to that stockpile again; 0 when no unit could keep it.
f64 note_stockpile_haul_failure(const StockpileHaulTask& haul, f64 now);

// The backoff of the stack with the latest retry time over all units; none when the stack has
// none. Main thread, outside the unit phase.
Stockpile_Haul_Backoff* find_stockpile_haul_backoff(u64 stack_id);

// Forgets backoffs of stacks that are gone and of waits long over. Main thread.
void prune_stockpile_haul_backoffs(f64 now);
