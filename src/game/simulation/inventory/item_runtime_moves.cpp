// Stacks moving to the ground of another holder or unit: drops and the hand-over across unit
// borders (see item_runtime.h).
#include <cmath>

#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

namespace {
s64 tile_of_pixel(f32 coordinate) { return static_cast<s64>(std::floor(static_cast<f64>(coordinate) / 32.0)); }
}  // namespace

bool drop_entity_stack_to_world(u64 id, world_tile fallback) {
  ItemOwner owner;
  if (!get_item_owner(id, &owner) || owner.kind != OWNER_KIND::ENTITY) return false;
  const Entity* entity = get_entity_raw(owner.key);
  const bool present = entity && !has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED) &&
                       !has_flag(entity->lifecycle_state, ENTITY_STATE::FROZEN);
  const world_tile target = present ? world_tile{{tile_of_pixel(entity->p.x), tile_of_pixel(entity->p.y)}} : fallback;
  SimulationUnit* unit = get_simulation_unit(target);
  if (!unit) return false;
  ItemStack* stack = get_item_raw(id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return false;
  // Whoever reserved it can no longer fetch it from the entity; it lies free on the ground.
  stack->state = stack->state & ~ITEM_STATE::RESERVED;
  if (!transfer_item_between_owners_transactional(id, make_simulation_unit_owner(unit->id), target,
                                                  publish_committed_item_move)) {
    return false;
  }
  // The move reads (0, 0) as "keep the tile", but (0, 0) is a real tile to drop on.
  if (ItemSlot* slot = get_item_slot_raw(id)) slot->pos = target;
  return true;
}

void migrate_items_out(SimulationUnit* unit) {
  if (!unit) return;
  s64 i = 0;
  while (i < unit->world_item_slots.slots.count) {
    const ItemSlot slot = unit->world_item_slots.slots[i];
    SimulationUnit* owner = get_simulation_unit(slot.pos);
    if (!owner || owner == unit) {
      i++;
      continue;
    }
    // On success another slot took position i, so it is looked at next.
    if (!transfer_item_between_owners_transactional(slot.stack_id, make_simulation_unit_owner(owner->id), slot.pos,
                                                    publish_committed_item_move)) {
      i++;
    }
  }
}
