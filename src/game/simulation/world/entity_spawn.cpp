// Creature spawning and unit attachment; see entity_spawn.h.
#include "game/simulation/world/entity_spawn.h"

#include "engine/format.h"
#include "engine/log/log.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

namespace {

std::string position_text(vec2 p) { return tprint("(%, %)", p.x, p.y); }

// The stale record of a destroyed or frozen entity with the id, wherever it is stored: it
// leaves its storage (and the table) with its run-time memory in the same step as the attach.
void drop_stale_record(u64 id, SimulationUnit* target) {
  const u64* indexed = tilemap.entity_to_simulation_unit.find(id);
  // An id without a table entry can only have been found in the running worker's own unit, which
  // the attach has already checked to be the target.
  SimulationUnit* holder = indexed ? get_simulation_unit(*indexed) : target;
  if (!holder) return;
  // A worker may change only its own unit; a stale record elsewhere waits for the main thread.
  if (simulation_unit_worker && holder != simulation_unit_worker) return;
  Entity* stale = find_entity_in_storage(holder->entities, id);
  if (!stale) return;
  // Must come before the removal, because the pointer refers to the record inside the storage.
  destroy_entity_execution_runtime(stale);
  remove_entity_from_storage(holder->entities, id);
  // The table is written only on the main thread outside the unit phase, so a worker leaves the
  // old entry in place.
  if (indexed && !simulation_unit_worker) tilemap.entity_to_simulation_unit.remove(id);
}

}  // namespace

// Refusals come first, then a stale record with the same id is cleared, and only then is the new
// one stored and registered. A refused attach therefore adds nothing to the unit.
template <typename Kind>
EntitySpawnResult attach_entity_to_simulation_unit(SimulationUnit* unit, const Kind& entity) {
  // A worker aiming at another unit gets the same error as a null unit.
  if (!unit || (simulation_unit_worker && simulation_unit_worker != unit)) {
    return entity_spawn_error(EntitySpawnError::MISSING_SIMULATION_UNIT);
  }
  u64 id = static_cast<u64>(entity.entity.id);
  if (id == 0) return entity_spawn_error(EntitySpawnError::INVALID_ID);
  // The raw lookup is needed here: get_entity would hide a destroyed or frozen record, and the id
  // would end up stored twice.
  if (Entity* existing = get_entity_raw(id)) {
    if (entity_is_live(*existing)) {
      log_warning(Log_Subsystem::CONTENT,
                  "entity.attach duplicate id=% incoming_type=% existing_type=% incoming_p=% existing_p=% "
                  "target_unit=%; keeping existing",
                  id, entity_type_name(entity_type_to_index(entity.entity.entity_type)).view(),
                  entity_type_name(entity_type_to_index(existing->entity_type)).view(), position_text(entity.entity.p),
                  position_text(existing->p), unit->id);
      return entity_spawn_error(EntitySpawnError::DUPLICATE_ID);
    }
    drop_stale_record(id, unit);
    // The drop reports no result, so the id is looked up again. On a worker, a stale record in
    // another unit is still there and the attach is refused.
    if (get_entity_raw(id)) return entity_spawn_error(EntitySpawnError::DUPLICATE_ID);  // held by a foreign unit
  }
  entity_storage_add(unit->entities, entity);
  register_entity_in_simulation_unit(id, unit);
  return entity_spawn_ok(id);
}

template <typename Kind>
EntitySpawnResult spawn_entity_from_spec(EntitySpawnSpec spec) {
  // The spec carries its kind as a run-time value, which must match the template argument, or a
  // record of the wrong type would be built from it.
  if (spec.entity_type != entity_type_to_index(type_of<Kind>())) {
    return entity_spawn_error(EntitySpawnError::INVALID_ENTITY_TYPE);
  }
  // The unit is looked up before an id is taken, so a position without a unit uses up no id.
  SimulationUnit* unit = get_simulation_unit(spec.p);
  if (!unit) return entity_spawn_error(EntitySpawnError::MISSING_SIMULATION_UNIT);
  // Stored back into the spec so that the record built from it already carries its final id; the
  // attach refuses id 0.
  spec.id = keep_or_allocate_persistent_id(game_simulation.runtime.persistent_id_allocator, spec.id);
  Kind entity = create_entity_from_spawn_spec<Kind>(spec);
  return attach_entity_to_simulation_unit(unit, entity);
}

template <typename Kind>
EntitySpawnResult spawn_entity(u64 owner_id, vec2 p) {
  return spawn_entity_from_spec<Kind>(make_entity_spawn_spec<Kind>(owner_id, p, 0));
}

EntitySpawnResult spawn_entity_by_type(ENTITY_TYPE entity_type, u64 owner_id, vec2 p) {
// Expands to one test per listed kind, for Cow a comparison with the index of type_info_Cow that
// returns spawn_entity<Cow>. A value matching no kind falls through to the error below.
#define QUORLS_SPAWN_ENTITY_KIND(Kind, name) \
  if (entity_type == entity_type_to_index(&type_info_##Kind)) return spawn_entity<Kind>(owner_id, p);
  QUORLS_KINDS_ENTITY(QUORLS_SPAWN_ENTITY_KIND)
#undef QUORLS_SPAWN_ENTITY_KIND
  return entity_spawn_error(EntitySpawnError::INVALID_ENTITY_TYPE);
}

EntitySpawnResult spawn_cow(u64 owner_id, vec2 p) { return spawn_entity_from_spec<Cow>(make_entity_spawn_spec<Cow>(owner_id, p, 0)); }
EntitySpawnResult spawn_pig(u64 owner_id, vec2 p) { return spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(owner_id, p, 0)); }
EntitySpawnResult spawn_cart(u64 owner_id, vec2 p) { return spawn_entity_from_spec<Cart>(make_entity_spawn_spec<Cart>(owner_id, p, 0)); }

// The header only declares these templates and their bodies live here, so each kind has to be
// instantiated explicitly. Callers elsewhere would otherwise fail to link.
#define QUORLS_INSTANTIATE_ENTITY_SPAWN(Kind)                                                  \
  template EntitySpawnResult spawn_entity_from_spec<Kind>(EntitySpawnSpec);                    \
  template EntitySpawnResult spawn_entity<Kind>(u64, vec2);                                    \
  template EntitySpawnResult attach_entity_to_simulation_unit<Kind>(SimulationUnit*, const Kind&);
// The kind list passes two arguments to its macro; this adapter drops the name.
#define QUORLS_INSTANTIATE_ENTITY_KIND_SPAWN(Kind, name) QUORLS_INSTANTIATE_ENTITY_SPAWN(Kind)
QUORLS_KINDS_ENTITY(QUORLS_INSTANTIATE_ENTITY_KIND_SPAWN)
#undef QUORLS_INSTANTIATE_ENTITY_KIND_SPAWN
#undef QUORLS_INSTANTIATE_ENTITY_SPAWN
