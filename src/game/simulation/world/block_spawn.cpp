// Block spawning; see block_spawn.h.
#include "game/simulation/world/block_spawn.h"

#include "game/block/block_footprint.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"

// Builds a block from a spec and attaches it to the chunk under its position. The type, chunk and
// placement refusals come first, then the id is settled, the block is made as a local value, and
// attach_block_to_world gives the final result. spawn_block_in_world passes id 0 to ask for a new
// id, while a spec with its own id skips the early placement check and goes straight on to
// attaching. spawn_workshop follows similar steps by itself because it must set the type in
// between.
template <typename Kind>
BlockSpawnResult spawn_block_in_world_from_spec(BlockSpawnSpec spec) {
  if (spec.block_type != block_type_to_index(type_of<Kind>())) return block_spawn_error(BlockSpawnError::INVALID_BLOCK_TYPE);
  Chunk* chunk = get_chunk(make_world_tile(spec.pos.x, spec.pos.y));
  if (!chunk) return block_spawn_error(BlockSpawnError::MISSING_CHUNK);
  // A tile that cannot take the block refuses before a new id is drawn, so no id is wasted.
  if (spec.id == 0 && !can_place_block(chunk, spec.pos, type_of<Kind>())) {
    return block_spawn_error(BlockSpawnError::POSITION_OCCUPIED);
  }
  spec.id = keep_or_allocate_persistent_id(game_simulation.runtime.persistent_id_allocator, spec.id);
  Kind block = create_block_from_spawn_spec<Kind>(spec);
  return attach_block_to_world(chunk, block);
}

template <typename Kind>
BlockSpawnResult spawn_block_in_world(u64 owner_id, vec2l pos) {
  return spawn_block_in_world_from_spec<Kind>(make_block_spawn_spec<Kind>(owner_id, pos, 0));
}

BlockSpawnResult spawn_workshop(u64 owner_id, vec2l pos, WORKSHOP_TYPE type) {
  BlockSpawnSpec spec = make_block_spawn_spec<Workshop>(owner_id, pos, 0);
  Chunk* chunk = get_chunk(make_world_tile(pos.x, pos.y));
  if (!chunk) return block_spawn_error(BlockSpawnError::MISSING_CHUNK);
  if (!can_place_block(chunk, pos, &type_info_Workshop)) return block_spawn_error(BlockSpawnError::POSITION_OCCUPIED);
  spec.id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  Workshop workshop = create_block_from_spawn_spec<Workshop>(spec);
  // Set before set_block_materials and attaching, so both work on the requested type.
  workshop.type = type;
  set_block_materials(workshop);
  return attach_block_to_world(chunk, workshop);
}

// The template bodies live in this source file, so a kind without a line below compiles in its
// callers but fails to link.
#define QUORLS_INSTANTIATE_BLOCK_SPAWN(Kind)                                        \
  template BlockSpawnResult spawn_block_in_world_from_spec<Kind>(BlockSpawnSpec); \
  template BlockSpawnResult spawn_block_in_world<Kind>(u64, vec2l);
// The spawnable kinds (see block_spawning.cpp) less Workshop, whose own procedure sets its type.
QUORLS_INSTANTIATE_BLOCK_SPAWN(Wheat)
QUORLS_INSTANTIATE_BLOCK_SPAWN(Exchange)
QUORLS_INSTANTIATE_BLOCK_SPAWN(Bed)
QUORLS_INSTANTIATE_BLOCK_SPAWN(Wall)
QUORLS_INSTANTIATE_BLOCK_SPAWN(Flag)
#undef QUORLS_INSTANTIATE_BLOCK_SPAWN
