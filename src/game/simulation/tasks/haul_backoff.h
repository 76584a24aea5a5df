#pragma once
// Backoff of hauls that failed. A stack whose stockpile haul failed (no path to the stockpile, a
// failed pickup or drop) is not sent to the same stockpile again at once; a workshop whose craft
// tree failed (its haul or its craft) gets no new tree for its orders at once. Without it a haul
// to a walled-in stockpile or workshop is made, taken, failed and cancelled every few ticks for
// as long as the wall stands.
// State: each unit's `haul_backoffs` and `craft_backoffs`, written by the unit's own job (a
// quorl's failed task) or by the main thread outside the unit phase, read by the hauling and
// craft phases on the main thread. Transient: after a restart a stack or workshop is tried once
// more and backs off again.
#include "game/simulation/world/simulation_units.h"
#include "generated/records.h"

// The wait after the first failure; it doubles with each further failure up to the cap.
constexpr f64 HAUL_BACKOFF_FIRST_SECONDS = 5.0;
constexpr f64 HAUL_BACKOFF_MAX_SECONDS = 160.0;

// The wait before the next try after `failures` failures in a row.
f64 haul_backoff_delay(u32 failures);

// Notes a failure of the haul at `now` in the current unit's table (the worker's unit, or on the
// main thread the unit holding the haul's source) and returns the time from which the stack may
// be hauled to that stockpile again; 0 when no unit could keep it.
f64 note_stockpile_haul_failure(const StockpileHaulTask& haul, f64 now);

// The backoff of the stack with the latest retry time over all units; none when the stack has
// none. Main thread, outside the unit phase.
Stockpile_Haul_Backoff* find_stockpile_haul_backoff(u64 stack_id);

// Forgets backoffs of stacks that are gone and of waits long over. Main thread.
void prune_stockpile_haul_backoffs(f64 now);

// Notes a failure of a task of the workshop's craft tree, as above (on the main thread the unit
// holding the workshop's tile); the time from which the workshop may get a tree again.
f64 note_craft_failure(u64 workshop_id, world_tile workshop_tile, f64 now);
// Whether the workshop waits out a backoff at `now`. Main thread, outside the unit phase.
bool craft_backoff_holds(u64 workshop_id, f64 now);
// Forgets waits long over. Main thread.
void prune_craft_backoffs(f64 now);
