#pragma once
// Blocks in the world: inserting into a chunk's storage with its footprint and index entry,
// attaching spawned blocks, removing them, and the lookups through a chunk. Main thread for
// changes; unit jobs only read.
#include "game/world/chunk.h"

// Stores a copy of the block in the chunk that holds its pos. The footprint reserved is the
// kind's default one, and it is written into the stored block's `footprint`, so the release at
// removal covers exactly the tiles reserved here even when the defaults change in between.
// Refuses the all-ones id and an id already indexed. Instantiated for the ten kinds.
template <typename Kind>
bool insert_block_into_world_storage(Chunk* chunk, Kind block);

// Places a finished block with an id into its chunk.
template <typename Kind>
BlockSpawnResult attach_block_to_world(Chunk* chunk, const Kind& block);

// Removes the block with the id from the chunk that holds pos: its footprint, storage slot and
// index entry. Id 0 names the id-less block whose footprint covers pos (a generated chunk holds
// many). False when nothing was removed.
bool remove_block_from_world(vec2l pos, u64 id);
void destroy_block_from_chunk(vec2l pos, u64 id);

// Lookups whatever the block's state.
Block* get_block_raw(u64 id);
Block* get_block_from_chunk_raw(vec2l pos, u64 id);
Block* get_block_from_pos_raw(vec2l pos);
// The same, but none for a DESTROYED block.
Block* get_block(u64 id);
Block* get_block_from_chunk(vec2l pos, u64 id);
Block* get_block_from_pos(vec2l pos);

// The block covering a tile of a chunk through its occupant table (the all-ones marker is
// resolved by a footprint search), or none.
Block* find_chunk_tile_occupant(Chunk* chunk, vec2l pos);
