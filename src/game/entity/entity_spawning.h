#pragma once
// Building creatures from spawn requests and adding terrain-generated animals to a storage.
// The builders only read default objects (safe from any thread); the generated add writes only
// the storage it is given (a generation job's own).
#include "game/entity/entity_storage.h"

EntitySpawnResult entity_spawn_ok(u64 id);
EntitySpawnResult entity_spawn_error(EntitySpawnError error);

// Every ENTITY_TYPE kind.
template <typename Kind>
EntitySpawnSpec make_entity_spawn_spec(u64 owner_id, vec2 p, u64 id);
// init_entity with the spawn request's values, then the kind's descriptor.
template <typename Kind>
void apply_entity_spawn_spec(Kind& entity, const EntitySpawnSpec& spec);
// A copy of the kind's default object (or one freshly loaded when none is registered) with the
// spec applied; every other member keeps the default object's value.
template <typename Kind>
Kind create_entity_from_spawn_spec(const EntitySpawnSpec& spec);

// Cow and Pig: a copy of the default object with id 0, owner 0, position p and the kind's
// fixed health (cow 100, pig 80). False only without a storage.
template <typename Kind>
bool add_generated_entity_to_storage(EntityStorage* storage, vec2 p);
