// Footprint reservation, indexing, release and placement checks. Owned by the chunk's owner.
#include "game/block/block_footprint.h"

#include "game/block/block_kinds.h"

namespace {

// Keeps one u64 per tile of a chunk, where 0 means free and anything else marks the tile as taken.
// Footprint operations first bound the rectangle to the chunk, then read its tiles, and write only
// once that whole pass has succeeded, which is why a failure leaves the table untouched. Test and
// write are separate steps, so both must run on the chunk's owning thread. Terrain matters only to
// the can_place_block_at overloads, which also ask for a ready chunk.
constexpr s64 MAX_FOOTPRINT_SIDE = 32;

// Visits the footprint's tiles row by row; stops and answers false when visit does.
template <typename Visit>
bool each_footprint_tile(vec2l pos, vec2l size, Visit&& visit) {
  for (s64 y = pos.y; y < pos.y + size.y; y++) {
    for (s64 x = pos.x; x < pos.x + size.x; x++) {
      if (!visit(vec2l{x, y})) return false;
    }
  }
  return true;
}

// Overwrites without looking: callers have already checked bounds and occupants. A tile outside
// the chunk would not fail here, since the index wraps it onto another tile of this chunk.
void write_footprint(Chunk* chunk, vec2l pos, vec2l size, u64 value) {
  each_footprint_tile(pos, size, [&](vec2l tile) {
    chunk->block_occupants[block_occupancy_index(tile)] = value;
    return true;
  });
  mark_chunk_navigation_dirty(chunk);
}

// The shared guard of release and index: raw sides within 32 and the footprint in the chunk.
bool stored_footprint_fits(const Chunk* chunk, const Block* block) {
  if (!block || !chunk) return false;
  if (block->footprint.x > MAX_FOOTPRINT_SIDE || block->footprint.y > MAX_FOOTPRINT_SIDE) return false;
  return block_footprint_fits_chunk(chunk, block->pos, normalized_footprint(block->footprint));
}

}  // namespace

bool tile_in_chunk(const Chunk* chunk, vec2l pos) {
  // The shift rounds down for negative tiles too: -1 >> 5 is -1, so tiles -32 to -1 share chunk
  // -1, where a division by 32 would put -1 in chunk 0.
  return chunk && (pos.x >> 5) == chunk->key.x && (pos.y >> 5) == chunk->key.y;
}

bool block_footprint_fits_chunk(const Chunk* chunk, vec2l pos, vec2l footprint) {
  if (!chunk) return false;
  if (footprint.x < 1 || footprint.x > MAX_FOOTPRINT_SIDE || footprint.y < 1 || footprint.y > MAX_FOOTPRINT_SIDE) return false;
  if (!tile_in_chunk(chunk, pos)) return false;
  // With both sides at least 1, two opposite corners decide for the whole rectangle. At x = 30 in
  // chunk 0, a width of 2 ends at 31 and fits; a width of 3 ends at 32, which is chunk 1.
  return tile_in_chunk(chunk, vec2l{pos.x + footprint.x - 1, pos.y + footprint.y - 1});
}

// Row by row; the mask also maps negative tiles to 0..31, so (-1, 2) gives 2 * 32 + 31 = 95.
s64 block_occupancy_index(vec2l pos) { return (pos.y & 31) * CHUNK_SIDE_TILES + (pos.x & 31); }

u64 get_block_occupant_id(const Chunk* chunk, vec2l pos) {
  // Outside the chunk the answer is 0, the same as for a free tile, so placement checks test the
  // bounds separately.
  return tile_in_chunk(chunk, pos) ? chunk->block_occupants[block_occupancy_index(pos)] : 0;
}

bool block_tile_is_occupied(const Chunk* chunk, vec2l pos) { return get_block_occupant_id(chunk, pos) != 0; }

namespace {
// Writes `value` into the tile when it holds `expected`.
bool swap_tile_occupant(Chunk* chunk, vec2l pos, u64 expected, u64 value) {
  if (!tile_in_chunk(chunk, pos)) return false;
  u64& occupant = chunk->block_occupants[block_occupancy_index(pos)];
  if (occupant != expected) return false;
  occupant = value;
  mark_chunk_navigation_dirty(chunk);
  return true;
}
}  // namespace

bool reserve_block_tile(Chunk* chunk, vec2l pos, u64 id) { return swap_tile_occupant(chunk, pos, 0, block_occupancy_id(id)); }

// A tile reserved under id 0 holds all bits set, so previous_id 0 matches that reservation and not
// a free tile.
bool replace_block_tile_reservation(Chunk* chunk, vec2l pos, u64 previous_id, u64 id) {
  return swap_tile_occupant(chunk, pos, block_occupancy_id(previous_id), block_occupancy_id(id));
}

bool release_block_tile(Chunk* chunk, vec2l pos, u64 id) { return swap_tile_occupant(chunk, pos, block_occupancy_id(id), 0); }

bool reserve_block_footprint(Chunk* chunk, vec2l pos, const Type_Info* block_type, u64 id) {
  return reserve_block_footprint_of_size(chunk, pos, block_footprint_size(block_type), id);
}

bool reserve_block_footprint_of_size(Chunk* chunk, vec2l pos, vec2l footprint, u64 id) {
  vec2l size = normalized_footprint(footprint);
  if (!block_footprint_fits_chunk(chunk, pos, size)) return false;
  bool free = each_footprint_tile(pos, size, [&](vec2l tile) { return chunk->block_occupants[block_occupancy_index(tile)] == 0; });
  if (!free) return false;
  write_footprint(chunk, pos, size, block_occupancy_id(id));
  return true;
}

bool release_block_footprint(Chunk* chunk, const Block* block) {
  if (!stored_footprint_fits(chunk, block)) return false;
  vec2l size = normalized_footprint(block->footprint);
  u64 value = block_occupancy_id(block->id);
  // One foreign or free tile refuses the whole release, so releasing the same block twice fails
  // the second time.
  bool owned = each_footprint_tile(block->pos, size, [&](vec2l tile) { return chunk->block_occupants[block_occupancy_index(tile)] == value; });
  if (!owned) return false;
  write_footprint(chunk, block->pos, size, 0);
  return true;
}

bool index_block_footprint(Chunk* chunk, const Block* block) {
  // Neither value names one particular block, so the tiles could not be traced back to it.
  if (!block || block->id == 0 || block->id == BLOCK_OCCUPANCY_PENDING_ID) return false;
  if (!stored_footprint_fits(chunk, block)) return false;
  vec2l size = normalized_footprint(block->footprint);
  bool changes = false;
  bool claimable = each_footprint_tile(block->pos, size, [&](vec2l tile) {
    u64 occupant = chunk->block_occupants[block_occupancy_index(tile)];
    if (occupant != block->id) changes = true;
    return occupant == 0 || occupant == BLOCK_OCCUPANCY_PENDING_ID || occupant == block->id;
  });
  if (!claimable) return false;
  // Indexing a block again answers true without a write, so navigation is not marked dirty for
  // nothing.
  if (changes) write_footprint(chunk, block->pos, size, block->id);
  return true;
}

bool can_place_block(const Chunk* chunk, vec2l pos) { return tile_in_chunk(chunk, pos) && !block_tile_is_occupied(chunk, pos); }

bool can_place_block(const Chunk* chunk, vec2l pos, const Type_Info* block_type) {
  vec2l size = block_footprint_size(block_type);
  if (!block_footprint_fits_chunk(chunk, pos, size)) return false;
  return each_footprint_tile(pos, size, [&](vec2l tile) { return !block_tile_is_occupied(chunk, tile); });
}

bool can_place_block(const Chunk* chunk, const Block* block) {
  return block && can_place_block(chunk, block->pos, block->block_type);
}

namespace {
// Reads the tile arrays without a bounds check, so callers settle that first.
bool buildable_tile(const Chunk* chunk, vec2l tile) {
  return chunk->tiles[block_occupancy_index(tile)] == TILE_TYPE::GRASS && !block_tile_is_occupied(chunk, tile);
}
}  // namespace

bool can_place_block_at(const Chunk* chunk, vec2l pos) {
  return chunk_is_ready(chunk) && tile_in_chunk(chunk, pos) && buildable_tile(chunk, pos);
}

bool can_place_block_at(const Chunk* chunk, vec2l pos, const Type_Info* block_type) {
  if (!chunk_is_ready(chunk)) return false;
  vec2l size = block_footprint_size(block_type);
  if (!block_footprint_fits_chunk(chunk, pos, size)) return false;
  return each_footprint_tile(pos, size, [&](vec2l tile) { return buildable_tile(chunk, tile); });
}

bool can_place_block_at(vec2l pos) { return can_place_block_at(get_chunk(make_world_tile(pos.x, pos.y)), pos); }

bool can_place_block_at(vec2l pos, const Type_Info* block_type) {
  return can_place_block_at(get_chunk(make_world_tile(pos.x, pos.y)), pos, block_type);
}
