#pragma once
// Tile queries for movement, path finding and placement. Read-only: main thread and unit jobs.
#include "game/world/chunk.h"

// The level-0 tile's kind; NONE (and an Error line) when its chunk is not loaded. The chunk's
// generation state is not looked at.
TILE_TYPE get_tile(world_tile tile);
// The chunk-level walkability test: GRASS and free, or covered by a block that lets creatures
// through (wheat).
bool chunk_tile_is_traversable(Chunk* chunk, world_tile tile);
// Walkable: the chunk is ready in an authoritative, ready unit and the tile passes the test.
bool is_traversable(world_tile tile);

struct Traversable_Tile {
  world_tile tile;
  bool found;
};
// The origin when walkable, else the nearest walkable tile on rings of growing Chebyshev radius
// up to max_radius; ties go to the smallest y, then the smallest x. (origin, false) otherwise.
Traversable_Tile find_traversable_tile_near(world_tile origin, s64 max_radius);
