// Tile queries. Read-only: main thread and unit jobs.
#include "game/world/world_tiles.h"

#include "engine/log/log.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"

// Answers which kind a tile has and whether it can be walked on. A world tile leads to its chunk
// and then to a local tile in it; is_traversable adds the readiness test before the chunk-level
// test, and the ring search asks is_traversable tile by tile.
TILE_TYPE get_tile(world_tile tile) {
  Chunk* chunk = get_chunk(tile);
  if (!chunk) {
    log_error(Log_Subsystem::CONTENT, "get_tile: chunk % missing for tile %", static_cast<vec2l>(world_tile_chunk(tile)),
              static_cast<vec2l>(tile));
    return TILE_TYPE::NONE;
  }
  return get_tile_from_chunk(chunk, world_tile_to_chunk_tile(tile, 0));
}

bool chunk_tile_is_traversable(Chunk* chunk, world_tile tile) {
  if (!chunk || !chunk_key_equal(world_tile_chunk(tile), chunk->key)) return false;
  if (get_tile_from_chunk(chunk, world_tile_to_chunk_tile(tile, 0)) != TILE_TYPE::GRASS) return false;
  // Occupant 0 means free; a nonzero entry whose block cannot be found counts as blocked.
  if (chunk->block_occupants[local_tile_index(world_tile_to_chunk_tile(tile, 0))] == 0) return true;
  Block* occupant = find_chunk_tile_occupant(chunk, tile);
  return occupant && block_type_allows_movement(block_type_to_index(occupant->block_type));
}

bool is_traversable(world_tile tile) {
  Chunk* chunk = get_chunk(tile);
  return chunk_is_ready(chunk) && chunk_tile_is_traversable(chunk, tile);
}

Traversable_Tile find_traversable_tile_near(world_tile origin, s64 max_radius) {
  if (is_traversable(origin)) return {origin, true};
  for (s64 r = 1; r <= max_radius; r++) {
    for (s64 y = origin.y - r; y <= origin.y + r; y++) {
      bool edge_row = y == origin.y - r || y == origin.y + r;
      // Inner rows visit only the ring's two side columns: with r = 2 the step is 4, from x - 2 to
      // x + 2.
      for (s64 x = origin.x - r; x <= origin.x + r; x += edge_row ? 1 : 2 * r) {
        world_tile tile = make_world_tile(x, y);
        if (is_traversable(tile)) return {tile, true};
      }
    }
  }
  return {origin, false};
}
