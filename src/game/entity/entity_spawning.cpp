// Creature construction from specs and default objects; see entity_spawning.h.
#include "game/entity/entity_spawning.h"

#include <type_traits>

#include "game/entity/creatures.h"
#include "game/object/default_objects.h"

namespace {

// Builds creatures by copying a kind's default object and then overwriting identity and position.
// The registered default object is preferred; without one, a default is loaded for the call. The
// copy must come first because it fills the whole record, and init_entity must come before the
// values it does not set itself. The templates are defined here rather than in the header, so
// other sources can use just the kinds instantiated at the end.
template <typename Kind>
Kind default_entity() {
  if (const Entity* cdo = entity_cdo(type_of<Kind>())) return *reinterpret_cast<const Kind*>(cdo);
  return load_cdo<Kind>();
}

// Every kind other than Cow gets 80, so a further generated kind would silently take the pig's
// health unless it is given a case here.
template <typename Kind>
constexpr s32 generated_health() {
  return std::is_same_v<Kind, Cow> ? 100 : 80;
}

}  // namespace

EntitySpawnResult entity_spawn_ok(u64 id) {
  EntitySpawnResult result;
  result.ok = true;
  result.id = id;
  result.error = EntitySpawnError::NONE;
  return result;
}

EntitySpawnResult entity_spawn_error(EntitySpawnError error) {
  EntitySpawnResult result;
  result.ok = false;
  result.id = 0;
  result.error = error;
  return result;
}

template <typename Kind>
EntitySpawnSpec make_entity_spawn_spec(u64 owner_id, vec2 p, u64 id) {
  EntitySpawnSpec spec;
  spec.entity_type = entity_type_to_index(type_of<Kind>());
  spec.id = id;
  spec.owner_id = owner_id;
  spec.p = p;
  return spec;
}

template <typename Kind>
void apply_entity_spawn_spec(Kind& entity, const EntitySpawnSpec& spec) {
  init_entity(entity.entity, spec.id, spec.owner_id, spec.p);
  // init_entity leaves the descriptor alone, so it is set here; code that picks the kind by
  // descriptor depends on it.
  entity.entity.entity_type = type_of<Kind>();
}

template <typename Kind>
Kind create_entity_from_spawn_spec(const EntitySpawnSpec& spec) {
  Kind entity = default_entity<Kind>();
  apply_entity_spawn_spec(entity, spec);
  return entity;
}

template <typename Kind>
bool add_generated_entity_to_storage(EntityStorage* storage, vec2 p) {
  if (!storage) return false;
  Kind entity = default_entity<Kind>();
  // Id 0 keeps the record out of the storage's id index. Once real ids are written in place, a
  // reindex makes them known to it.
  init_entity(entity.entity, 0, 0, p);
  entity.entity.health = generated_health<Kind>();
  return entity_storage_add(*storage, entity);
}

#define QUORLS_INSTANTIATE_ENTITY_SPEC(Kind)                                       \
  template EntitySpawnSpec make_entity_spawn_spec<Kind>(u64, vec2, u64);           \
  template void apply_entity_spawn_spec<Kind>(Kind&, const EntitySpawnSpec&);      \
  template Kind create_entity_from_spawn_spec<Kind>(const EntitySpawnSpec&);
// The kind list passes a type and a member name; this adapter drops the name, which the
// instantiations do not need.
#define QUORLS_INSTANTIATE_ENTITY_KIND_SPEC(Kind, name) QUORLS_INSTANTIATE_ENTITY_SPEC(Kind)
QUORLS_KINDS_ENTITY(QUORLS_INSTANTIATE_ENTITY_KIND_SPEC)
#undef QUORLS_INSTANTIATE_ENTITY_KIND_SPEC
#undef QUORLS_INSTANTIATE_ENTITY_SPEC

// Only the animals grow with the terrain; quorls and carts come from players.
template bool add_generated_entity_to_storage<Cow>(EntityStorage*, vec2);
template bool add_generated_entity_to_storage<Pig>(EntityStorage*, vec2);
