#pragma once
// Spawning creatures and attaching them to simulation units. Runs on the main thread and inside
// unit jobs; a job may attach only to its own unit (no locks: the unit's storage belongs to the
// thread that runs it, and the id allocator is atomic).
#include "game/entity/entity_spawning.h"

struct SimulationUnit;

// Every ENTITY_TYPE kind.
template <typename Kind>
EntitySpawnResult spawn_entity_from_spec(EntitySpawnSpec spec);
template <typename Kind>
EntitySpawnResult spawn_entity(u64 owner_id, vec2 p);
EntitySpawnResult spawn_entity_by_type(ENTITY_TYPE entity_type, u64 owner_id, vec2 p);
// Stores the entity in the unit and registers it. A live entity with the same id refuses the
// attach (DUPLICATE_ID); a DESTROYED or FROZEN one is replaced, so one id never has two records.
template <typename Kind>
EntitySpawnResult attach_entity_to_simulation_unit(SimulationUnit* unit, const Kind& entity);

EntitySpawnResult spawn_cow(u64 owner_id, vec2 p);
EntitySpawnResult spawn_pig(u64 owner_id, vec2 p);
EntitySpawnResult spawn_cart(u64 owner_id, vec2 p);
