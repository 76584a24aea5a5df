// Payload migration and boundary crossers (see simulation_unit_payload.h). Main thread only.
#include "game/entity/creatures.h"
#include "game/simulation/world/simulation_unit_payload.h"

#include <vector>

#include "game/world/coordinates.h"
#include "game/item/item_pool.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_workers.h"

namespace {

SimulationUnit* unit_of_tile(world_tile tile) { return get_simulation_unit(tile); }

}  // namespace

bool migrate_simulation_unit_payload(SimulationUnit* from, bool retiring) {
  if (!from) return false;
  migrate_entities_out(from);
  const bool items = migrate_items_to_current_units(from);
  const bool stockpiles = migrate_stockpiles_to_current_units(from);
  if (!items || !stockpiles) return false;
  return retiring ? simulation_unit_payload_empty(from) : simulation_unit_payload_inside(from);
}

bool migrate_items_to_current_units(SimulationUnit* unit) {
  if (!unit) return false;
  migrate_items_out(unit);
  s64 i = 0;
  while (i < unit->item_pool.stacks.count) {
    const u64 id = unit->item_pool.stacks[i].id;
    const ItemSlot* slot = get_item_slot_raw(id);
    if (!slot) return false;
    SimulationUnit* owner = unit_of_tile(slot->pos);
    if (!owner) return false;
    if (owner == unit) {
      i++;
      continue;
    }
    // Loose stacks travel through the world slots, which the step above has already done.
    if (slot->owner.kind == OWNER_KIND::SIMULATION_UNIT) return false;
    // The last stack takes index i, so i is looked at again.
    if (!migrate_item_stack_to_pool(id, owner->id)) return false;
  }
  return true;
}

bool migrate_stockpiles_to_current_units(SimulationUnit* unit) {
  if (!unit) return false;
  // The table changes during the walk, so the ids are taken first.
  std::vector<u64> ids;
  ids.reserve(unit->stockpiles.count());
  for (const auto& entry : unit->stockpiles) ids.push_back(entry.key);
  for (u64 id : ids) {
    const Stockpile* found = unit->stockpiles.find(id);
    if (!found) return false;
    SimulationUnit* owner = unit_of_tile(found->start);
    if (!owner) return false;
    if (owner == unit) continue;
    if (owner->stockpiles.contains(id)) return false;
    const Stockpile copy = *found;
    owner->stockpiles.set(id, copy);
    unit->stockpiles.remove(id);
  }
  return true;
}

bool simulation_unit_payload_inside(SimulationUnit* unit) {
  if (!unit) return false;
  bool inside = true;
  for_each_entity_in_storage(unit->entities, [&](const Entity& entity) {
    if (inside && entity_is_live(entity) && get_simulation_unit(entity.p) != unit) inside = false;
  });
  if (!inside) return false;
  for (const ItemStack& stack : unit->item_pool.stacks) {
    const ItemSlot* slot = get_item_slot_raw(stack.id);
    if (!slot || unit_of_tile(slot->pos) != unit) return false;
  }
  for (const auto& entry : unit->stockpiles) {
    if (unit_of_tile(entry.value.start) != unit) return false;
  }
  return true;
}

void migrate_simulation_unit_crossers() {
  for (SimulationUnit& unit : unit_tables.units) {
    if (!simulation_unit_runs(unit)) continue;
    // Its job saw nothing outside the square, and no smaller unit inside it takes anything.
    if (simulation_unit_job_left_nothing_outside(&unit) && simulation_unit_sole_owner_of_square(&unit)) continue;
    // The crossings of every unit share one store window, left after the last unit.
    simulation_cluster_port.migrate_entities_out(&unit);
    migrate_items_out(&unit);
  }
  end_entity_handoffs();
}
