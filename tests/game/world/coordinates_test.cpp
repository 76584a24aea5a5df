/*
 * Pins the conversions between world tiles, chunk keys, local tiles and pixels at several levels
 * of detail. Most tests run a table of named cases, and the tile tables also convert chunk and
 * local tile back to the starting tile, so an error in either direction shows. Negative
 * coordinates get the most attention, because division must floor there while C++ integer division
 * truncates toward zero. The rest covers chunk extents, wrapping key arithmetic, hashing and
 * distance.
 */
#include "game/world/coordinates.h"

#include <gtest/gtest.h>

namespace {

struct Tile_Case {
  const char* name;
  world_tile tile;
  chunk_key chunk;
  local_tile local;
};

}  // namespace

// With 32 tiles per chunk, tile -33 gives floor(-33 / 32) = -2 and local -33 + 64 = 31. Truncating
// would give chunk -1 and local -1, which is outside the valid 0 to 31.
TEST(Coordinates, LevelZeroTilesFloorIntoChunksAndLocalTiles) {
  const Tile_Case cases[] = {
      {"origin", make_world_tile(0, 0), make_chunk_key(0, 0), make_local_tile(0, 0)},
      {"last tile of chunk 0", make_world_tile(31, 31), make_chunk_key(0, 0), make_local_tile(31, 31)},
      {"first tile of chunk 1", make_world_tile(32, 0), make_chunk_key(1, 0), make_local_tile(0, 0)},
      {"minus one", make_world_tile(-1, -1), make_chunk_key(-1, -1), make_local_tile(31, 31)},
      {"minus 32 stays in chunk -1", make_world_tile(-32, 5), make_chunk_key(-1, 0), make_local_tile(0, 5)},
      {"minus 33 enters chunk -2", make_world_tile(-33, 5), make_chunk_key(-2, 0), make_local_tile(31, 5)},
      {"mixed signs", make_world_tile(-1, -33), make_chunk_key(-1, -2), make_local_tile(31, 31)},
      {"far negative", make_world_tile(-1000001, 1000001), make_chunk_key(-31251, 31250), make_local_tile(31, 1)},
  };
  for (const Tile_Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tile_to_chunk(c.tile, 0), c.chunk);
    EXPECT_EQ(world_tile_chunk(c.tile), c.chunk);
    EXPECT_EQ(world_tile_to_chunk_tile(c.tile, 0), c.local);
    EXPECT_EQ(chunk_tile_to_world_tile(c.chunk, c.local, 0), c.tile);
  }
}

// Each level halves the tiles per chunk side, from 32 at level 0 to 16 at level 1, 4 at level 3
// and 1 at level 5. At level 3, tile -3 is in chunk -1 at local -3 + 4 = 1.
TEST(Coordinates, OtherLevelsDivideByTheirTilesPerChunk) {
  struct Case {
    const char* name;
    world_tile tile;
    s64 lod;
    chunk_key chunk;
    local_tile local;
  };
  const Case cases[] = {
      {"level 1, -1", make_world_tile(-1, 0), 1, make_chunk_key(-1, 0), make_local_tile(15, 0)},
      {"level 1, -17", make_world_tile(-17, 0), 1, make_chunk_key(-2, 0), make_local_tile(15, 0)},
      {"level 1, -16", make_world_tile(-16, 16), 1, make_chunk_key(-1, 1), make_local_tile(0, 0)},
      {"level 3, negative", make_world_tile(-3, 2), 3, make_chunk_key(-1, 0), make_local_tile(1, 2)},
      {"level 5 is the tile itself", make_world_tile(-7, 9), 5, make_chunk_key(-7, 9), make_local_tile(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tile_to_chunk(c.tile, c.lod), c.chunk);
    EXPECT_EQ(world_tile_to_chunk_tile(c.tile, c.lod), c.local);
    EXPECT_EQ(chunk_tile_to_world_tile(c.chunk, c.local, c.lod), c.tile);
  }
}

TEST(Coordinates, WorldPositionsFloorTowardNegativeInfinity) {
  struct Case {
    const char* name;
    vec2 position;
    s64 lod;
    world_tile tile;
  };
  const Case cases[] = {
      {"just below zero", v2(-0.5f, 0), 0, make_world_tile(-1, 0)},
      {"exact tile edge", v2(32, -32), 0, make_world_tile(1, -1)},
      {"inside the first tile", v2(31.9f, 0.1f), 0, make_world_tile(0, 0)},
      {"level 2", v2(-1, 128), 2, make_world_tile(-1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(world_to_tile(c.position, c.lod), c.tile);
  }
  // A chunk spans 1024 pixels, so y = 1023.9 is still chunk 0 while 1024 is already chunk 1.
  EXPECT_EQ(world_to_chunk(v2(-0.5f, 1023.9f)), make_chunk_key(-1, 0));
  EXPECT_EQ(world_to_chunk(v2(1024, -1024)), make_chunk_key(1, -1));
  EXPECT_EQ(world_to_chunk(v2(-1024.5f, 0)), make_chunk_key(-2, 0));
}

TEST(Coordinates, TilesAndChunksBackToPixels) {
  EXPECT_EQ(tile_middle_to_world(make_world_tile(0, 0), 0), v2(16, 16));
  EXPECT_EQ(tile_middle_to_world(make_world_tile(0, 0), 2), v2(64, 64));
  EXPECT_EQ(tile_to_world(make_world_tile(-1, 2), 0), v2(-32, 64));
  // The y axis grows downward, so the bottom of tile (1, 1) is y = 2 * 32 = 64, and its middle is
  // x = 32 + 16 = 48.
  EXPECT_EQ(tile_to_world_bottom_middle(make_world_tile(1, 1), 0), v2(48, 64));
  EXPECT_EQ(chunk_to_world(make_chunk_key(-1, 2)), v2(-1024, 2048));
  // Level 3 tiles are 256 pixels wide: -1024 + 1 * 256 = -768 and 2 * 256 = 512.
  EXPECT_EQ(chunk_tile_to_world_space(make_chunk_key(-1, 0), make_local_tile(1, 2), 3), v2(-768, 512));
  // A chunk covers the same pixels at every level.
  for (s64 lod = 0; lod < LOD_COUNT; lod++) {
    SCOPED_TRACE(lod);
    EXPECT_EQ(LOD_TILES_PER_CHUNK[lod] * LOD_TILE_PIXELS[lod], CHUNK_IN_PIXELS);
    EXPECT_EQ(chunk_tile_to_world_space(make_chunk_key(3, -2), make_local_tile(0, 0), lod), chunk_to_world(make_chunk_key(3, -2)));
  }
}

// Both corners are inclusive, so a loop over an extent must run up to and including max: -32 to -1
// is 32 tiles.
TEST(Coordinates, ChunkExtentCoversThirtyTwoTilesPerSide) {
  Chunk_Extent extent = chunk_extent(make_chunk_key(-1, 0));
  EXPECT_EQ(extent.min, make_world_tile(-32, 0));
  EXPECT_EQ(extent.max, make_world_tile(-1, 31));
  extent = chunk_extent(make_chunk_key(2, -3));
  EXPECT_EQ(extent.min, make_world_tile(64, -96));
  EXPECT_EQ(extent.max, make_world_tile(95, -65));
}

// Signed overflow is undefined in C++, so the operators must wrap on purpose: the largest s64 plus
// 1 has to give the smallest.
TEST(Coordinates, KeyArithmeticWrapsInsteadOfOverflowing) {
  const s64 max = std::numeric_limits<s64>::max();
  const s64 min = std::numeric_limits<s64>::min();
  EXPECT_EQ(make_chunk_key(max, 0) + make_chunk_key(1, 0), make_chunk_key(min, 0));
  EXPECT_EQ(make_world_tile(min, 5) - make_world_tile(1, 7), make_world_tile(max, -2));
  EXPECT_EQ(make_world_tile(-3, 4) * 32, make_world_tile(-96, 128));
}

TEST(Coordinates, HashesFoldFnv1aOfBothCoordinates) {
  // FNV-1a 64 of sixteen zero bytes, folded: a fixed value that pins byte order and folding.
  u64 h = 0xcbf29ce484222325ull;
  // XOR with a zero byte changes nothing, so only the 16 multiplications remain, one per byte of
  // two 8-byte coordinates.
  for (int i = 0; i < 16; i++) h *= 0x100000001b3ull;
  EXPECT_EQ(hash_chunk_key(make_chunk_key(0, 0)), static_cast<u32>(h ^ (h >> 32)));
  EXPECT_EQ(hash_world_tile(make_world_tile(5, -9)), hash_chunk_key(make_chunk_key(5, -9)));
  EXPECT_EQ(hash_local_tile(vec2l{5, -9}), hash_chunk_key(make_chunk_key(5, -9)));
  // Swapped coordinates must hash differently here, which a plain sum or XOR of x and y would
  // fail.
  EXPECT_NE(hash_chunk_key(make_chunk_key(1, 0)), hash_chunk_key(make_chunk_key(0, 1)));
}

TEST(Coordinates, DistanceBetweenTiles) {
  EXPECT_FLOAT_EQ(distance(make_world_tile(0, 0), make_world_tile(3, -4)), 5.0f);
  EXPECT_FLOAT_EQ(distance(make_world_tile(-2, -2), make_world_tile(-2, -2)), 0.0f);
}
