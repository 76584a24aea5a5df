// Backoff of failed hauls (see haul_backoff.h).
#include "game/simulation/tasks/haul_backoff.h"

#include <vector>

#include "game/item/item_pool.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_failure_counters.h"

// Keeps growing waits for stockpile hauls and workshop crafts that failed, so that they are not
// retried at once. A failure is written to the running worker's own unit or, on the main thread,
// to the unit holding the tile. Entries for one stack or workshop can therefore sit in several
// units, and lookups go through them all. The prune functions drop entries that no longer matter.
f64 haul_backoff_delay(u32 failures) {
  f64 delay = HAUL_BACKOFF_FIRST_SECONDS;
  // One failure gives the first wait, two give twice and three four times that. Stopping at the
  // maximum keeps a large count from overflowing the delay.
  for (u32 i = 1; i < failures && delay < HAUL_BACKOFF_MAX_SECONDS; i++) delay *= 2;
  return delay < HAUL_BACKOFF_MAX_SECONDS ? delay : HAUL_BACKOFF_MAX_SECONDS;
}

namespace {

// A job may write only its own unit's table; the main thread takes the unit holding the tile.
SimulationUnit* recording_unit(world_tile tile) {
  if (simulation_unit_worker) return simulation_unit_worker;
  return find_simulation_unit_containing(world_tile_chunk(tile), false);
}

// A failure further back than the longest wait no longer says anything about the way there.
bool wait_long_over(f64 retry_at, f64 now) { return retry_at + HAUL_BACKOFF_MAX_SECONDS < now; }

}  // namespace

f64 note_stockpile_haul_failure(const StockpileHaulTask& haul, f64 now) {
  SimulationUnit* unit = recording_unit(world_tile{haul.source_location});
  const u64 stack = static_cast<u64>(haul.itemid);
  // Returns 0 when nothing was recorded: no unit was found or the haul names no stack.
  if (!unit || stack == 0) return 0;
  Table_Find_Or_Add<Stockpile_Haul_Backoff> entry = unit->haul_backoffs.find_or_add(stack);
  Stockpile_Haul_Backoff& backoff = *entry.value;
  const u64 stockpile = static_cast<u64>(haul.stockpileid);
  // A different stockpile starts afresh: after three failures towards stockpile 7, the first
  // towards 9 counts as one and gets the shortest wait.
  if (entry.added || backoff.stockpile_id != stockpile) backoff = Stockpile_Haul_Backoff{stockpile};
  backoff.failures++;
  // Relaxed is enough for a plain tally that several workers may raise at once; no other data
  // depends on its order.
  task_failure_counters.stockpile_haul_backoffs.fetch_add(1, std::memory_order_relaxed);
  backoff.retry_at = now + haul_backoff_delay(backoff.failures);
  // Route findings belong to the previous wait, so each failure clears them.
  backoff.route_checked = false;
  backoff.route_blocked = false;
  return backoff.retry_at;
}

Stockpile_Haul_Backoff* find_stockpile_haul_backoff(u64 stack_id) {
  Stockpile_Haul_Backoff* latest = nullptr;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (unit.haul_backoffs.count() == 0) return;
    Stockpile_Haul_Backoff* found = unit.haul_backoffs.find(stack_id);
    // The entry with the latest retry time wins, so an older one in another unit cannot end the
    // wait early.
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
      if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED) || wait_long_over(entry.value.retry_at, now)) {
        gone.push_back(entry.key);
      }
    }
    // Removal waits until the walk is over, because the table must not change while it is
    // iterated.
    for (u64 id : gone) unit.haul_backoffs.remove(id);
  });
}

f64 note_craft_failure(u64 workshop_id, world_tile workshop_tile, f64 now) {
  SimulationUnit* unit = recording_unit(workshop_tile);
  if (!unit || workshop_id == 0) return 0;
  Craft_Backoff& backoff = *unit->craft_backoffs.find_or_add(workshop_id).value;
  backoff.failures++;
  backoff.retry_at = now + haul_backoff_delay(backoff.failures);
  task_failure_counters.craft_backoffs.fetch_add(1, std::memory_order_relaxed);
  return backoff.retry_at;
}

bool craft_backoff_holds(u64 workshop_id, f64 now) {
  bool holds = false;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (holds || unit.craft_backoffs.count() == 0) return;
    const Craft_Backoff* found = unit.craft_backoffs.find(workshop_id);
    // The wait is over at exactly retry_at. One unit still waiting is enough to hold the workshop.
    holds = found && found->retry_at > now;
  });
  return holds;
}

void prune_craft_backoffs(f64 now) {
  std::vector<u64> gone;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (unit.craft_backoffs.count() == 0) return;
    gone.clear();
    for (auto& entry : unit.craft_backoffs) {
      // Age alone decides here; whether the workshop still exists is not checked.
      if (wait_long_over(entry.value.retry_at, now)) gone.push_back(entry.key);
    }
    for (u64 id : gone) unit.craft_backoffs.remove(id);
  });
}
