// Backoff of failed stockpile hauls (see stockpile_haul_backoff.h).
#include "game/simulation/tasks/stockpile_haul_backoff.h"

#include <vector>

#include "game/item/item_pool.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_failure_counters.h"

// Keeps a record of failed hauls per stack in the units' tables and turns the failure count into a
// retry time. A failure is noted in one unit's table only, so a stack can have records in several
// units and the lookup compares them all. Pruning drops records that no longer matter.
f64 stockpile_haul_backoff_delay(u32 failures) {
  f64 delay = STOCKPILE_HAUL_BACKOFF_FIRST_SECONDS;
  // Three failures give 5, 10, 20 seconds; the sixth reaches 160 and ends the loop, so a huge
  // count costs no more steps.
  for (u32 i = 1; i < failures && delay < STOCKPILE_HAUL_BACKOFF_MAX_SECONDS; i++) delay *= 2;
  return delay < STOCKPILE_HAUL_BACKOFF_MAX_SECONDS ? delay : STOCKPILE_HAUL_BACKOFF_MAX_SECONDS;
}

f64 note_stockpile_haul_failure(const StockpileHaulTask& haul, f64 now) {
  // A job may write only its own unit's table; the main thread takes the unit of the source.
  SimulationUnit* unit = simulation_unit_worker;
  if (!unit) unit = find_simulation_unit_containing(world_tile_chunk(world_tile{haul.source_location}), false);
  const u64 stack = static_cast<u64>(haul.itemid);
  if (!unit || stack == 0) return 0;
  Table_Find_Or_Add<Stockpile_Haul_Backoff> entry = unit->haul_backoffs.find_or_add(stack);
  Stockpile_Haul_Backoff& backoff = *entry.value;
  const u64 stockpile = static_cast<u64>(haul.stockpileid);
  // A stack has one record per unit, so a failure at another stockpile replaces it and the count
  // restarts at 1.
  if (entry.added || backoff.stockpile_id != stockpile) backoff = Stockpile_Haul_Backoff{stockpile};
  backoff.failures++;
  task_failure_counters.stockpile_haul_backoffs.fetch_add(1, std::memory_order_relaxed);
  backoff.retry_at = now + stockpile_haul_backoff_delay(backoff.failures);
  // Makes the hauling phase test the route afresh after this failure.
  backoff.route_checked = false;
  backoff.route_blocked = false;
  return backoff.retry_at;
}

Stockpile_Haul_Backoff* find_stockpile_haul_backoff(u64 stack_id) {
  Stockpile_Haul_Backoff* latest = nullptr;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (unit.haul_backoffs.count() == 0) return;
    Stockpile_Haul_Backoff* found = unit.haul_backoffs.find(stack_id);
    if (found && (!latest || found->retry_at > latest->retry_at)) latest = found;
  });
  return latest;
}

void prune_stockpile_haul_backoffs(f64 now) {
  std::vector<u64> gone;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (unit.haul_backoffs.count() == 0) return;
    gone.clear();
    for (auto& entry : unit.haul_backoffs) {
      const ItemStack* stack = get_item_raw(entry.key);
      // A failure further back than the longest wait no longer says anything about the route.
      if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED) ||
          entry.value.retry_at + STOCKPILE_HAUL_BACKOFF_MAX_SECONDS < now) {
        // A retry time of 100 is kept until now passes 260, so a failure soon after the wait still
        // doubles the delay.
        gone.push_back(entry.key);
      }
    }
    // Removed after the walk, so the table does not change while it is iterated.
    for (u64 id : gone) unit.haul_backoffs.remove(id);
  });
}
