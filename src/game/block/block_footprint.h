#pragma once
// Block footprints in a chunk's per-tile occupant table, and the placement checks. Changed by
// the thread that owns the chunk (generation worker, then unit worker or frame thread); no locks.
//
// Every operation is all or nothing: on failure the occupant table is unchanged. Every write
// marks the chunk's navigation dirty.
#include "game/world/chunk.h"

// pos lies in the chunk: pos >> 5 equals the chunk key on both axes.
bool tile_in_chunk(const Chunk* chunk, vec2l pos);
// The footprint (sides 1..32) starts and ends inside the chunk.
bool block_footprint_fits_chunk(const Chunk* chunk, vec2l pos, vec2l footprint);
s64 block_occupancy_index(vec2l pos);
u64 get_block_occupant_id(const Chunk* chunk, vec2l pos);
bool block_tile_is_occupied(const Chunk* chunk, vec2l pos);

bool reserve_block_tile(Chunk* chunk, vec2l pos, u64 id);
bool replace_block_tile_reservation(Chunk* chunk, vec2l pos, u64 previous_id, u64 id);
bool release_block_tile(Chunk* chunk, vec2l pos, u64 id);

// Reserves the kind's default footprint at pos for the id.
bool reserve_block_footprint(Chunk* chunk, vec2l pos, const Type_Info* block_type, u64 id);
// Reserves a footprint of the given size (sides below 2 count as 1).
bool reserve_block_footprint_of_size(Chunk* chunk, vec2l pos, vec2l footprint, u64 id);
// Clears the block's own footprint, only when every tile holds the block's occupancy value.
bool release_block_footprint(Chunk* chunk, const Block* block);
// Gives a pending or free footprint the block's real id.
bool index_block_footprint(Chunk* chunk, const Block* block);

bool can_place_block(const Chunk* chunk, vec2l pos);
bool can_place_block(const Chunk* chunk, vec2l pos, const Type_Info* block_type);
bool can_place_block(const Chunk* chunk, const Block* block);
// The player-facing checks: a READY chunk of an authoritative, ready unit and GRASS tiles.
bool can_place_block_at(const Chunk* chunk, vec2l pos);
bool can_place_block_at(const Chunk* chunk, vec2l pos, const Type_Info* block_type);
bool can_place_block_at(vec2l pos);
bool can_place_block_at(vec2l pos, const Type_Info* block_type);
