// Walkability of tiles and chunk summaries. Stateless.
#include "game/navigation/navigation_mask.h"

#include <cstring>

#include "game/world/world_tiles.h"
#include "engine/hash_table.h"
#include "game/block/block_kinds.h"
#include "game/block/block_storage.h"
#include "game/navigation/navigation_ports.h"
#include "game/world/world_ports.h"

namespace {

// The rule without the chunk-state gate; both the tile test and the summary apply it. An
// occupant the chunk does not store (the all-ones reservation marker too) blocks the tile.
bool tile_is_walkable(const Chunk* chunk, s64 index) {
  world_tile tile = chunk_extent(chunk->key).min + make_world_tile(index & 31, index >> 5);
  return chunk_tile_is_traversable(const_cast<Chunk*>(chunk), tile);
}

}  // namespace

bool is_traversable(TILE_TYPE type) { return type == TILE_TYPE::GRASS; }

bool is_traversable(const Chunk* chunk, local_tile local) {
  if (!chunk_is_ready(chunk)) return false;
  if (local.x < 0 || local.y < 0 || local.x >= CHUNK_SIDE_TILES || local.y >= CHUNK_SIDE_TILES) return false;
  return tile_is_walkable(chunk, local_tile_index(local));
}

Navigation_Summary_Result chunk_navigation_summary_from_chunk(const Chunk* chunk, u64 revision) {
  Navigation_Summary_Result result;
  if (!chunk || chunk->generation_state != ChunkGenerationState::READY) return result;
  if (!navigation_unit_facts(chunk->unit).authoritative) return result;
  // One pass over the stored blocks answers every occupant id (the first block with an id
  // decides, as in a lookup), instead of one storage scan per covered tile.
  Hash_Table<u64, bool> occupant_allows_movement;
  for_each_stored_block(const_cast<BlockStorage&>(chunk->blocks), [&](Block& block) {
    Table_Find_Or_Add<bool> slot = occupant_allows_movement.find_or_add(block.id);
    if (slot.added) *slot.value = block_type_allows_movement(block_type_to_index(block.block_type));
  });
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    bool walkable = false;
    u64 occupant = chunk->block_occupants[i];
    if (!is_traversable(chunk->tiles[i])) {
      walkable = false;
    } else if (occupant == 0) {
      walkable = true;
    } else if (occupant == BLOCK_OCCUPANCY_PENDING_ID) {
      walkable = tile_is_walkable(chunk, i);  // a block without an id is found by position
    } else {
      const bool* allows = occupant_allows_movement.find(occupant);
      walkable = allows && *allows;
    }
    if (walkable) result.summary.walkability_mask[i >> 3] |= u8(1u << (i & 7));
  }
  result.summary.revision = revision;
  result.ok = true;
  return result;
}

void navigation_mask_set(ChunkNavigationSummary& summary, local_tile local) {
  s64 i = local_tile_index(local);
  summary.walkability_mask[i >> 3] |= u8(1u << (i & 7));
}

bool navigation_mask_contains(const ChunkNavigationSummary& summary, local_tile local) {
  if (local.x < 0 || local.y < 0 || local.x >= CHUNK_SIDE_TILES || local.y >= CHUNK_SIDE_TILES) return false;
  s64 i = local_tile_index(local);
  return (summary.walkability_mask[i >> 3] >> (i & 7)) & 1;
}

bool navigation_masks_equal(const ChunkNavigationSummary& a, const ChunkNavigationSummary& b) {
  return std::memcmp(a.walkability_mask, b.walkability_mask, NAVIGATION_MASK_BYTES) == 0;
}

bool local_tile_equal(local_tile a, local_tile b) { return a.x == b.x && a.y == b.y; }
