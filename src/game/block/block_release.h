#pragma once
// Work on blocks already in the world: releasing a chunk's blocks from the world's indexes,
// delivering construction material, taking back a wheat block and freeing a bed's sleep claim.
// Main (simulation) thread only; no locks.
#include "game/world/chunk.h"

// Every block of the chunk leaves block_to_chunk (an entry that names another chunk is left to
// that chunk), and all 1024 occupants become 0. The blocks stay stored; tiles are untouched.
void clear_chunk_block_world_indices(Chunk* chunk);

// Subtracts up to `amount` (negative counts as 0) items of the kind from the block's needed
// materials, entry 0 first; returns what was not needed. Changes nothing else.
s64 consume_block_material(Block* block, const Type_Info* material, s64 amount);

// Removes the wheat block with the id from the chunk holding pos (the tile only picks the
// chunk). False when that chunk holds no wheat with the id.
bool remove_wheat_from_world(vec2l pos, u64 id);

// Frees the bed's claim when quorlid is 0 or the bed's sleeper; otherwise nothing changes.
void release_bed_sleep_claim(u64 bedid, u64 quorlid);
