/*
 * Checks how single tiles are read, when a tile can be walked on, and which walkable tile is
 * nearest to a point. Each test writes directly into a chunk's arrays, where local tile (x, y)
 * sits at y * 32 + x, and then asks through world tiles. Reading needs only an existing chunk,
 * while walking also needs a ready one.
 */
#include "game/world/world_tiles.h"

#include <gtest/gtest.h>

#include "game/block/block_world.h"
#include "support/log_capture.h"
#include "game/world_fixture.h"

using World_Tiles_Test = World_Test;

TEST_F(World_Tiles_Test, GetTileReadsAnyChunkAndLogsAMissingOne) {
  Chunk* chunk = init_chunk(make_chunk_key(-1, -2));  // not READY: still read
  // World tile (-1, -33) is local (31, 31), since -1 & 31 and -33 & 31 are both 31.
  chunk->tiles[31 * 32 + 31] = TILE_TYPE::WATER;
  Captured_Log log;
  EXPECT_EQ(get_tile(make_world_tile(-1, -33)), TILE_TYPE::WATER);
  // An unset tile and a missing chunk both give NONE; only the log tells them apart.
  EXPECT_EQ(get_tile(make_world_tile(-2, -33)), TILE_TYPE::NONE);
  EXPECT_EQ(log.count_containing("get_tile"), 0u);
  EXPECT_EQ(get_tile(make_world_tile(5, -33)), TILE_TYPE::NONE);
  EXPECT_EQ(log.count_containing("get_tile: chunk (0, -2) missing for tile (5, -33)"), 1u);
}

TEST_F(World_Tiles_Test, TraversableTiles) {
  Chunk* chunk = ready_chunk(make_chunk_key(0, 0));
  chunk->tiles[1 * 32 + 1] = TILE_TYPE::WATER;
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wheat>(3, {2, 2})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(4, {3, 3})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wheat>(0, {6, 6})));
  chunk->block_occupants[4 * 32 + 4] = BLOCK_OCCUPANCY_PENDING_ID;  // reserved, nothing stored
  struct Case {
    const char* name;
    world_tile tile;
    bool traversable;
  };
  const Case cases[] = {
      {"free grass", make_world_tile(0, 0), true},
      {"water", make_world_tile(1, 1), false},
      {"wheat", make_world_tile(2, 2), true},
      {"id-less wheat", make_world_tile(6, 6), true},
      {"tree", make_world_tile(3, 3), false},
      {"pending reservation", make_world_tile(4, 4), false},
      {"no chunk", make_world_tile(-1, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_traversable(c.tile), c.traversable);
  }
  // The chunk points at this same object, so the change reaches it at once, and even free grass is
  // now blocked.
  ready_unit.authoritative = false;
  EXPECT_FALSE(is_traversable(make_world_tile(0, 0)));
}

TEST_F(World_Tiles_Test, NearestTraversableTileTieBreaksBySmallestYThenX) {
  Chunk* chunk = ready_chunk(make_chunk_key(0, 0));
  for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::WATER;
  auto grass = [&](s64 x, s64 y) { chunk->tiles[y * 32 + x] = TILE_TYPE::GRASS; };
  world_tile origin = make_world_tile(10, 10);

  EXPECT_FALSE(find_traversable_tile_near(origin, 0).found);
  // When nothing is found, the tile returned is the origin, so callers must look at found.
  EXPECT_EQ(find_traversable_tile_near(origin, 0).tile, origin);
  EXPECT_FALSE(find_traversable_tile_near(origin, 3).found);

  grass(11, 9);
  grass(9, 9);
  grass(9, 11);
  Traversable_Tile near = find_traversable_tile_near(origin, 1);
  EXPECT_TRUE(near.found);
  // All three candidates are in ring 1. The smallest y, 9, leaves (11, 9) and (9, 9), and the
  // smaller x decides.
  EXPECT_EQ(near.tile, make_world_tile(9, 9));

  // A side tile of a closer ring beats a corner of the next ring.
  grass(13, 8);
  grass(8, 10);
  // The ring 1 tiles must go, or they would win. That leaves (8, 10) in ring 2 and (13, 8) in ring
  // 3, whose smaller y must not count across rings.
  chunk->tiles[9 * 32 + 9] = chunk->tiles[9 * 32 + 11] = chunk->tiles[11 * 32 + 9] = TILE_TYPE::WATER;
  EXPECT_EQ(find_traversable_tile_near(origin, 3).tile, make_world_tile(8, 10));

  grass(10, 10);
  EXPECT_EQ(find_traversable_tile_near(origin, 0).tile, origin);
  EXPECT_TRUE(find_traversable_tile_near(origin, 0).found);
}
