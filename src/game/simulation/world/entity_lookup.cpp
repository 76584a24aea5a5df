// Entity lookup and destroy finalisation; see entity_lookup.h.
#include "game/simulation/world/entity_lookup.h"

#include <cmath>
#include <limits>

#include "engine/memory.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/entity/quorl_names.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"


namespace {
Entity* live(Entity* entity) { return entity && entity_is_live(*entity) ? entity : nullptr; }
// The cast is valid only while the Entity sits at the very start of Quorl. The type pointer is
// compared first, so another kind yields null.
Quorl* as_quorl(Entity* entity) {
  return entity && entity->entity_type == &type_info_Quorl ? reinterpret_cast<Quorl*>(entity) : nullptr;
}
s64 tile_of_pixel(f32 coordinate) { return static_cast<s64>(std::floor(static_cast<f64>(coordinate * 0.03125f))); }
}  // namespace

Entity* get_entity_raw(u64 id) {
  // A table hit is final: if the unit it names is gone or not authoritative the answer is null,
  // without trying the worker's own storage.
  if (const u64* unit_id = tilemap.entity_to_simulation_unit.find(id)) {
    SimulationUnit* unit = get_simulation_unit(*unit_id);
    if (!unit || !unit->authoritative) return nullptr;
    return find_entity_in_storage(unit->entities, id);
  }
  if (SimulationUnit* worker = simulation_unit_worker) return find_entity_in_storage(worker->entities, id);
  return nullptr;
}

Entity* get_entity(u64 id) { return live(get_entity_raw(id)); }
Quorl* get_quorl_raw(u64 id) { return as_quorl(get_entity_raw(id)); }
Quorl* get_quorl(u64 id) { return as_quorl(get_entity(id)); }

Quorl* get_closest_quorl(vec2l tile) {
  // A chunk is 32 tiles wide, so tile 70 lies in chunk 2. Only the unit covering that chunk is
  // searched; a nearer quorl across its border is not seen.
  SimulationUnit* unit = get_simulation_unit(make_chunk_key(tile.x >> 5, tile.y >> 5));
  if (!unit) return nullptr;
  vec2 corner = v2(static_cast<f32>(tile.x) * 32.0f, static_cast<f32>(tile.y) * 32.0f);
  Quorl* best = nullptr;
  f32 best_distance = std::numeric_limits<f32>::max();
  for (Quorl& quorl : unit->entities._quorl) {
    f32 d = distance(corner, quorl.entity.p);
    if (d < best_distance) {
      best_distance = d;
      best = &quorl;
    }
  }
  return best;
}

bool finalize_entity_destroy_state(u64 id) {
  Entity* entity = get_entity_raw(id);
  if (!entity) return false;
  // On a worker the lookup above can find an entity the table does not hold yet; that one is
  // refused here, before anything is changed.
  const u64* unit_id = tilemap.entity_to_simulation_unit.find(id);
  if (!unit_id) return false;
  SimulationUnit* unit = get_simulation_unit(*unit_id);
  if (!unit) return false;
  world_tile tile{{tile_of_pixel(entity->p.x), tile_of_pixel(entity->p.y)}};
  // Slot 0 is taken each time, so the loop ends only because a successful drop shortens the list.
  while (entity->item_slots.slots.count > 0) {
    u64 stack_id = entity->item_slots.slots[0].stack_id;
    if (!drop_entity_stack_to_world(stack_id, tile)) return false;
  }
  // The record is about to leave storage; what only it points to must go with it.
  destroy_entity_execution_runtime(entity);
  if (entity->entity_type == &type_info_Quorl) free_quorl_name(reinterpret_cast<Quorl*>(entity)->name);
  if (!remove_entity_from_storage(unit->entities, id)) return false;
  // The table entry goes last, since lookups by id need it for as long as the record is stored.
  tilemap.entity_to_simulation_unit.remove(id);
  return true;
}
