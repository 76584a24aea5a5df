// Unit lifecycle (see simulation_unit_lifecycle.h). Main thread only.
#include "game/simulation/world/simulation_unit_lifecycle.h"

#include <limits>

#include "engine/assert.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/entity/quorl_names.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"

namespace {
// Creates, empties and destroys units, finds the four squares that share a quad-tree parent, and
// answers whether a unit is empty or quiet. Creation enters a unit in the storage and in the id
// index; destruction takes it out of the index, releases its contents and frees its storage slot
// last. Releasing contents drops the global entity and item index entries while the records that
// name them still exist. The sibling search rounds a unit's corner down to its parent's and looks
// up each of the four squares there.
constexpr s64 S64_MIN = std::numeric_limits<s64>::min();

// Paths, trees, held slots and execution state all go with the entity.
void release_entity_runtime(Entity& entity) { destroy_entity_execution_runtime(&entity); }

// The step must be a power of two, since step - 1 serves as a bit mask. Unsigned subtraction may
// wrap without harm to the low bits. With origin -1 and step 8, value 7 gives 8 and passes, while
// 3 gives 4 and fails.
bool is_multiple(s64 value, s64 origin, s64 step) {
  return ((static_cast<u64>(value) - static_cast<u64>(origin)) & static_cast<u64>(step - 1)) == 0;
}

// For a unit at (3, -1) of size 4 on the grid at (-1, -1), the parent corner is (-1, -1) and the
// squares looked up start at (-1, -1), (3, -1), (-1, 3) and (3, 3).
Simulation_Unit_Siblings siblings_on_grid(const SimulationUnit* unit, vec2l grid_min) {
  vec2l p = simulation_unit_parent_min(unit, grid_min);
  s64 s = unit->size;
  const vec2l corners[4] = {{p.x, p.y},
                            {wrapping_add(p.x, s), p.y},
                            {p.x, wrapping_add(p.y, s)},
                            {wrapping_add(p.x, s), wrapping_add(p.y, s)}};
  Simulation_Unit_Siblings result;
  result.found = true;
  for (s32 i = 0; i < 4; i++) {
    result.units[i] = find_simulation_unit(corners[i], s);
    // Siblings that exist stay in the result even when another is missing, so callers must test
    // found before they use all four.
    if (!result.units[i]) result.found = false;
  }
  return result;
}
}  // namespace

SimulationUnit* create_simulation_unit(u64 id, u64 authority_epoch, vec2l min, s64 size, bool ready) {
  // Tested before an id is allocated, so a rejected square or epoch uses up no id.
  if (!simulation_unit_bounds_valid(min, size) || authority_epoch == 0) return nullptr;
  if (id == 0) id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  if (id == 0 || unit_tables.units_by_id.contains(id)) return nullptr;
  Bucket_Locator locator;
  // The index below keeps this pointer, so the storage must not move a unit while it lives.
  SimulationUnit* unit = unit_tables.units.add(SimulationUnit{}, &locator);
  unit->id = id;
  unit->authority_epoch = authority_epoch;
  unit->authoritative = true;
  unit->ready = ready;
  unit->min = min;
  unit->size = size;
  unit->storage_locator = locator;
  // A unit created at tick 100 counts as stable from tick 164; until then the pressure update
  // keeps its split count at 0.
  unit->topology_stable_after_tick = game_simulation.simulation_tick + SIMULATION_UNIT_STABLE_TICKS;
  unit_tables.units_by_id.set(id, unit);
  return unit;
}

bool destroy_simulation_unit(SimulationUnit* unit) {
  if (!unit) return false;
  // Chunks hold plain pointers to their unit, so one left behind would dangle once the slot is
  // freed.
  for (const Chunk& chunk : tilemap.chunk_storage) {
    quorls_assert(chunk.unit != unit, "destroying SimulationUnit % while chunk % still points to it", unit->id,
                  chunk.key);
  }
  unit_tables.units_by_id.remove(unit->id);
  deinit_simulation_unit_contents(unit);
  // Last, because the locator is read from the unit itself.
  unit_tables.units.remove(unit->storage_locator);
  return true;
}

void deinit_simulation_unit_contents(SimulationUnit* unit) {
  if (!unit) return;
  for_each_entity_in_storage(unit->entities, [](Entity& entity) {
    tilemap.entity_to_simulation_unit.remove(static_cast<u64>(entity.id));
    // The held stack ids are read before the entity's runtime is released, since its held slots go
    // with it.
    for (const ItemSlot& slot : entity.item_slots.slots) {
      if (slot.stack_id != 0) unit_tables.item_locators.remove(slot.stack_id);
    }
    release_entity_runtime(entity);
  });
  // A quorl's name is the one part of its record on the heap.
  for (Quorl& quorl : unit->entities._quorl) free_quorl_name(quorl.name);
  // Must follow the name loop, which reads the name pointers out of this storage.
  reset_entity_storage(unit->entities);
  for (const ItemStack& stack : unit->item_pool.stacks) {
    if (stack.id != 0) unit_tables.item_locators.remove(stack.id);
  }
  array_free(unit->item_pool.stacks);
  array_free(unit->item_pool.placements);
  array_free(unit->world_item_slots.slots);
  unit->stockpiles.reset();
  free_committed_change_journal(&unit->committed_changes);
  array_free(unit->economic_events.events);
  unit->handoff_waits.reset();
  unit->haul_backoffs.reset();
  unit->craft_backoffs.reset();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<Deferred_Item_Release>().swap(unit->deferred_item_releases);
}

void reset_tilemap_simulation_unit_storage() {
  for (SimulationUnit& unit : unit_tables.units) {
    deinit_simulation_unit_contents(&unit);
  }
  unit_tables.units.reset();
  unit_tables.units_by_id.clear();
  tilemap.entity_to_simulation_unit.clear();
  unit_tables.item_locators.clear();
  simulation_topology_revision = 1;
}

vec2l simulation_unit_parent_min(const SimulationUnit* unit, vec2l grid_min) {
  vec2l min = unit->min;
  s64 size = unit->size;
  // Near the lowest s64 the subtractions below could overflow, so the unit's own corner is
  // returned instead.
  if (min.x < S64_MIN + size || min.y < S64_MIN + size) return min;
  vec2l parent = min;
  if (!is_multiple(min.x, grid_min.x, 2 * size)) parent.x = min.x - size;
  if (!is_multiple(min.y, grid_min.y, 2 * size)) parent.y = min.y - size;
  return parent;
}

Simulation_Unit_Siblings simulation_unit_siblings(const SimulationUnit* unit) {
  if (!unit) return {};
  // The legacy grid is tried just when the initial grid does not give all four.
  Simulation_Unit_Siblings initial = siblings_on_grid(unit, SIMULATION_INITIAL_GRID_MIN);
  if (initial.found) return initial;
  return siblings_on_grid(unit, SIMULATION_LEGACY_GRID_MIN);
}

// Null gives false. Pending journal changes and events are not looked at here;
// simulation_unit_topology_quiescent tests those.
bool simulation_unit_payload_empty(const SimulationUnit* unit) {
  return unit && unit->entities.count == 0 && unit->item_pool.stacks.count == 0 &&
         unit->item_pool.placements.count == 0 && unit->world_item_slots.slots.count == 0 && unit->stockpiles.empty();
}

bool simulation_unit_topology_quiescent(const SimulationUnit* unit) {
  if (!unit || unit->committed_changes.changes.count != 0 || unit->economic_events.events.count != 0) return false;
  bool handoff = false;
  for_each_entity_in_storage(const_cast<EntityStorage&>(unit->entities), [&](const Entity& entity) {
    // A pending handoff on a destroyed or frozen entity does not hold back a topology change.
    bool live = !has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) &&
                !has_flag(entity.lifecycle_state, ENTITY_STATE::FROZEN);
    if (live && entity.handoff_pending) handoff = true;
  });
  return !handoff;
}
