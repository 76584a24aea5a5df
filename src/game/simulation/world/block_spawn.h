#pragma once
// Spawning blocks into the world from requests: settle the id, build from the default object,
// check placement and attach. Main (simulation) thread only; the id allocator is atomic.
#include "game/block/block_spawning.h"

// Wheat, Exchange, Bed, Wall, Flag. Refusals before the id step take no id.
template <typename Kind>
BlockSpawnResult spawn_block_in_world_from_spec(BlockSpawnSpec spec);
// Always a new persistent id.
template <typename Kind>
BlockSpawnResult spawn_block_in_world(u64 owner_id, vec2l pos);
// A workshop of the given type (any value), always with a new persistent id.
BlockSpawnResult spawn_workshop(u64 owner_id, vec2l pos, WORKSHOP_TYPE type);
