// The nearest-stack searches over every unit of this node (see item_runtime.h). Candidate lists
// live in temporary storage, so a search keeps nothing beyond the frame.
#include <algorithm>
#include <cmath>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_portals.h"
#include "game/navigation/path_search.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

namespace {
bool usable(const ItemStack* stack, s64 min_count) {
  return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && !has_flag(stack->state, ITEM_STATE::RESERVED) &&
         stack->count >= min_count;
}

bool contains(const Array<u64>& ids, u64 id) {
  for (u64 x : ids) {
    if (x == id) return true;
  }
  return false;
}

Array<ItemKey> temporary_keys() {
  Array<ItemKey> keys;
  keys.allocator = temporary_allocator();
  return keys;
}
}  // namespace

f32 item_tile_distance(world_tile a, world_tile b) {
  const f32 dx = static_cast<f32>(a.x) * 32.0f - static_cast<f32>(b.x) * 32.0f;
  const f32 dy = static_cast<f32>(a.y) * 32.0f - static_cast<f32>(b.y) * 32.0f;
  return std::sqrt(dx * dx + dy * dy);
}

s32 compare_itemkeys(const ItemKey& a, const ItemKey& b) {
  const f32 d = a.distance - b.distance;
  return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

s32 compare_itemkeys_by_id(const ItemKey& a, const ItemKey& b) {
  const s32 by_distance = compare_itemkeys(a, b);
  if (by_distance != 0) return by_distance;
  return a.id > b.id ? 1 : (a.id < b.id ? -1 : 0);
}

Item_Search_Result find_best_stack(const Type_Info* item_type, world_tile location, s64 min_count,
                                   bool reserve_immediately, const Array<u64>& excluded) {
  Array<ItemKey> keys = temporary_keys();
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for (const ItemSlot& slot : unit.world_item_slots.slots) {
      const ItemStack* stack = slot_get_stack(&slot);
      if (stack && stack->item_type == item_type) array_add(keys, ItemKey{stack->id, item_tile_distance(location, slot.pos)});
    }
  });
  std::sort(keys.begin(), keys.end(), [](const ItemKey& a, const ItemKey& b) { return compare_itemkeys(a, b) < 0; });
  for (const ItemKey& key : keys) {
    ItemStack* stack = get_item_raw(key.id);
    if (!usable(stack, min_count) || contains(excluded, key.id)) continue;
    if (reserve_immediately) return {reserve_item_stack(stack, "item reservation"), true};
    return {stack->id, true};
  }
  return {};
}

Item_Search_Result find_best_owned_item(const Type_Info* item_type, u64 owner_id, world_tile location, s64 min_count,
                                        bool reserve_immediately) {
  Array<ItemKey> keys = temporary_keys();
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for (const ItemStack& stack : unit.item_pool.stacks) {
      if (stack.item_type != item_type || stack.owner_id != owner_id || !usable(&stack, min_count)) continue;
      const ItemSlot* slot = get_item_slot(stack.id);
      if (!slot || slot->owner.kind != OWNER_KIND::SIMULATION_UNIT || !get_simulation_unit(slot->pos)) continue;
      // The cheap summary route first; the full path search only in distance order below.
      if (!generated_tile_route_exists(location, slot->pos)) continue;
      array_add(keys, ItemKey{stack.id, item_tile_distance(location, slot->pos)});
    }
  });
  std::sort(keys.begin(), keys.end(),
            [](const ItemKey& a, const ItemKey& b) { return compare_itemkeys_by_id(a, b) < 0; });
  for (const ItemKey& key : keys) {
    ItemStack* stack = get_item_raw(key.id);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
    const ItemSlot* slot = get_item_slot(key.id);
    SimulationUnit* unit = slot ? get_simulation_unit(slot->pos) : nullptr;
    if (!unit) continue;
    // The goods are sought for carrying to `location`. A path cannot start on a tile nobody can
    // stand on (a building's own tile, such as the exchange a deposit goes to), so from there the
    // path is sought the other way: from the goods to the tiles beside it.
    Path_Result path = is_traversable_generated_tile(location) ? find_interaction_path(location, slot->pos, unit->id, true)
                                                               : find_interaction_path(slot->pos, location, unit->id, true);
    const bool reached = path.found;
    array_free(path.path);
    if (!reached) continue;
    if (reserve_immediately) return {reserve_item_stack(stack, "owned item reservation"), true};
    return {stack->id, true};
  }
  return {};
}
