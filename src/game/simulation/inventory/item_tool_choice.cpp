// Which owned tool a quorl fetches before a job (see item_runtime.h).
#include <algorithm>
#include <cmath>

#include "engine/metrics.h"
#include "game/navigation/navigation_portals.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_units.h"

s64 compare_toolkeys(const ToolKey& a, const ToolKey& b) {
  // A rate that is not a number (a default object may leave it null) sorts after every rate, so
  // the order stays a strict weak ordering.
  const bool a_nan = std::isnan(a.work_rate);
  const bool b_nan = std::isnan(b.work_rate);
  f32 d = 0;
  if (a_nan != b_nan) return a_nan ? 1 : -1;
  if (!a_nan && a.work_rate != b.work_rate) {
    d = b.work_rate - a.work_rate;
  } else {
    d = a.distance - b.distance;
  }
  return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

Item_Search_Result find_best_owned_tool(TOOL_ACTION action, u64 owner_id, world_tile worker_location,
                                        world_tile task_location, s32 min_power, bool reserve_immediately) {
  timed("find_best_owned_tool_total");
  Array<ToolKey> keys;
  keys.allocator = temporary_allocator();
  // Only tools lying on the ground: carried ones and those kept in workshops or exchanges stay.
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for (const ItemSlot& slot : unit.world_item_slots.slots) {
      const ItemStack* stack = slot_get_stack(&slot);
      if (!stack || stack->owner_id != owner_id) continue;
      if (has_flag(stack->state, ITEM_STATE::DESTROYED) || has_flag(stack->state, ITEM_STATE::RESERVED)) continue;
      const ToolCapability* capability = item_tool_capability(stack->item_type, action, min_power);
      if (!capability) continue;
      if (!generated_tile_route_exists(worker_location, slot.pos)) continue;
      if (!generated_interaction_route_exists(slot.pos, task_location, true)) continue;
      array_add(keys, ToolKey{stack->id, capability->work_rate_multiplier, item_tile_distance(slot.pos, task_location)});
    }
  });
  if (keys.count == 0) return {};
  std::sort(keys.begin(), keys.end(), [](const ToolKey& a, const ToolKey& b) { return compare_toolkeys(a, b) < 0; });
  ItemStack* best = get_item_raw(keys[0].id);
  if (!best || has_flag(best->state, ITEM_STATE::DESTROYED)) return {};
  if (reserve_immediately) return {reserve_item_stack(best, "tool reservation"), true};
  return {best->id, true};
}
