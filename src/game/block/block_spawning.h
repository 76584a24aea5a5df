#pragma once
// Building blocks from spawn requests and adding terrain-generated blocks to a chunk. The
// builders only read default objects (safe from any thread); add_generated_block_to_chunk
// writes only the given chunk, so a generation worker may call it for the chunk it generates.
#include "game/world/chunk.h"

// The spec of the procedure's kind with the given values. Workshop, Wheat, Exchange, Bed,
// Wall, Flag.
template <typename Kind>
BlockSpawnSpec make_block_spawn_spec(u64 owner_id, vec2l pos, u64 id);
// A copy of the kind's default object (or of one freshly loaded when none is registered) with
// the spawn request (owner, position, id) applied.
template <typename Kind>
Kind create_block_from_spawn_spec(const BlockSpawnSpec& spec);
// Id, owner, tile and BUILDING; the kind's descriptor; entry 0 of the needed materials.
template <typename Kind>
void apply_block_spawn_spec(Kind& block, const BlockSpawnSpec& spec);

// A complete block of a natural kind (Tree, IronOre, Bush) with id 0 and owner GAIA at pos:
// false when it cannot be placed there. Its tiles carry the pending occupant until its
// generated id is assigned.
template <typename Kind>
bool add_generated_block_to_chunk(Chunk* chunk, vec2l pos);

constexpr u64 GAIA_ID = 0;
