#pragma once
// Small facts about blocks and their kinds: footprint sizes, needed materials, movement,
// impostor categories, occupancy values and spawn results. Pure or per-block: safe from any
// thread for blocks the caller owns.
#include "engine/math.h"
#include "generated/records.h"

// A footprint side below 2 (0 and negative included) counts as one tile.
constexpr vec2l normalized_footprint(vec2l footprint) {
  return {footprint.x < 2 ? 1 : footprint.x, footprint.y < 2 ? 1 : footprint.y};
}
// The footprint new blocks of a kind get: the kind's default object's, or 1 x 1 without one.
vec2l block_footprint_size(const Type_Info* kind);
// The block's own footprint; 1 x 1 for no block.
vec2l block_footprint_size(const Block* block);
bool block_contains_tile(const Block* block, vec2l tile);

// Writes id, owner and position and adds BUILDING, keeping the other flags.
void init_block(Block& block, u64 id, u64 owner_id, vec2l pos);

// Entry 0 of needed_materials for a kind; entries 1..7 are left alone. Kinds without their
// own materials (Wheat, Flag, Tree, IronOre, Bush) keep theirs unchanged.
void set_block_materials(Block& block);
void set_block_materials(Workshop& block);
void set_block_materials(Bed& block);
void set_block_materials(Door& block);
void set_block_materials(Wall& block);

bool block_type_allows_movement(BLOCK_TYPE type);
ImpostorCategory block_impostor_category(BLOCK_TYPE type);

// The occupancy value of a block id: the id, or all bits set for id 0 so a covered tile never
// reads as free.
constexpr u64 block_occupancy_id(u64 id) { return id != 0 ? id : ~0ull; }

// Blocks are equal when their ids are; nothing else is compared.
inline bool operator==(const Block& a, const Block& b) { return a.id == b.id; }

BlockSpawnResult block_spawn_ok(u64 id, vec2l pos);
BlockSpawnResult block_spawn_error(BlockSpawnError error);
