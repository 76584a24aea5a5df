#pragma once
// The blocks of one chunk in the world pass: faded in with the chunk, drawn one by one (wheat
// growth and wall joins brought up to date first) at LOD 0 and 1 and as impostors from LOD 2,
// with the materials a block under construction still misses written at its tile corner.
// State: none of its own; sets sprite_opacity_multiplier to the chunk's fade and leaves it so.
// Main thread only, inside the frame's render-command building.
#include "engine/base.h"
#include "game/world/chunk.h"

struct Chunk_Block_Counts {
  s64 blocks_seen = 0;
  s64 under_construction = 0;
};

// The chunk's blocks; the counts cover the blocks drawn one by one (a far chunk, a chunk without
// render data or not faded in yet, and a null chunk count nothing). Each block drawn one by one
// also adds one to the frame's drawn-block statistic.
void render_blocks_for_chunk(Chunk* chunk, s64 lod, s64* blocks_seen, s64* under_construction);
Chunk_Block_Counts render_blocks_for_chunk(Chunk* chunk, s64 lod);
// For a block under construction: "<material> x<amount>" per needed material up to the first
// amount of 0 or less, one line each from the block's tile corner down.
void render_block_needed_materials(const Block* block);
