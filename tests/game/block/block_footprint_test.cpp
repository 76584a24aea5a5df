/*
 * Exercises the bookkeeping of which block holds which tile of a 32 × 32 chunk. Reserving writes
 * an id, or a pending marker for id 0, over a footprint; indexing turns pending tiles into the
 * final id; releasing sets them back to 0. The tests hold these steps to all or nothing: a refused
 * call leaves the tiles as they were. Where the navigation flag is checked, it is set only when
 * occupancy changes. Placement checks build on the same occupancy and may add tile kind and chunk
 * state.
 */
#include "game/block/block_footprint.h"

#include <gtest/gtest.h>

#include "game/block/block_kinds.h"
#include "game/world_fixture.h"

using Footprint_Test = World_Test;

TEST_F(Footprint_Test, FootprintsFitOnlyInsideOneChunk) {
  Chunk* origin = init_chunk(make_chunk_key(0, 0));
  // Covers x from -32 to -1, so world x -2 is local 30 and a width of 2 just fits, while -1 is
  // local 31 and would reach into chunk 0.
  Chunk* west = init_chunk(make_chunk_key(-1, 0));
  struct Case {
    const char* name;
    Chunk* chunk;
    vec2l pos;
    vec2l footprint;
    bool fits;
  };
  const Case cases[] = {
      {"2x2 at local 30 fits", origin, {30, 5}, {2, 2}, true},
      {"2x2 at local 31 crosses east", origin, {31, 5}, {2, 2}, false},
      {"2x2 at local y 31 crosses south", origin, {5, 31}, {2, 2}, false},
      {"32x32 at local 0 fills the chunk", origin, {0, 0}, {32, 32}, true},
      {"33 wide never fits", origin, {0, 0}, {33, 1}, false},
      {"zero side is not normalised here", origin, {0, 0}, {0, 1}, false},
      {"pos in another chunk", origin, {-1, 0}, {1, 1}, false},
      {"negative chunk, 2x2 at -2", west, {-2, 5}, {2, 2}, true},
      {"negative chunk, 2x2 at -1 crosses into chunk 0", west, {-1, 5}, {2, 2}, false},
      {"negative chunk, first column", west, {-32, 0}, {1, 1}, true},
      {"no chunk", nullptr, {0, 0}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_footprint_fits_chunk(c.chunk, c.pos, c.footprint), c.fits);
  }
}

TEST_F(Footprint_Test, ReserveCoversTheKindsFootprintOrNothing) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  // A reservation by kind takes its size from the type info, so the sizes must be set before
  // reserving.
  set_default_footprint(&type_info_Workshop, {2, 2});
  set_default_footprint(&type_info_Flag, {0, 0});

  // Cleared by hand so that the checks below show which call set it.
  chunk->navigation_dirty = false;
  EXPECT_FALSE(reserve_block_footprint(chunk, {31, 5}, &type_info_Workshop, 7));
  // The refused footprint starts on the last column; these tiles include the ones it could have
  // written inside the chunk before running over the edge.
  EXPECT_EQ(occupants(chunk, {30, 5}, {2, 2}), (std::vector<u64>{0, 0, 0, 0}));
  EXPECT_FALSE(chunk->navigation_dirty);

  ASSERT_TRUE(reserve_block_footprint(chunk, {30, 5}, &type_info_Workshop, 7));
  // The ids are listed row by row, three per row from (29, 4). The block fills x 30 to 31 and y 5
  // to 6, and the zeros around it show that nothing spilled over.
  EXPECT_EQ(occupants(chunk, {29, 4}, {3, 4}), (std::vector<u64>{0, 0, 0, 0, 7, 7, 0, 7, 7, 0, 0, 0}));
  EXPECT_TRUE(chunk->navigation_dirty);

  // (0, 0) counts as 1 x 1; id 0 reserves with the pending marker.
  ASSERT_TRUE(reserve_block_footprint(chunk, {3, 3}, &type_info_Flag, 0));
  EXPECT_EQ(occupants(chunk, {3, 3}, {2, 2}), (std::vector<u64>{BLOCK_OCCUPANCY_PENDING_ID, 0, 0, 0}));

  // Overlapping an occupied tile changes nothing.
  set_default_footprint(&type_info_Wall, {3, 1});
  // The wall would cover x 28 to 30, and only the last tile is taken. The two free tiles before it
  // must not keep the 9.
  EXPECT_FALSE(reserve_block_footprint(chunk, {28, 6}, &type_info_Wall, 9));
  EXPECT_EQ(occupants(chunk, {28, 6}, {3, 1}), (std::vector<u64>{0, 0, 7}));
}

TEST_F(Footprint_Test, ReleaseNeedsTheBlocksOwnOccupancyOnEveryTile) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Wall wall = make_block<Wall>(7, {10, 20});
  wall.block.footprint = {2, 3};
  ASSERT_TRUE(reserve_block_footprint_of_size(chunk, {10, 20}, {2, 3}, 7));

  // Same position and footprint with another id, so only the id comparison can refuse the release.
  Wall impostor = wall;
  impostor.block.id = 8;
  EXPECT_FALSE(release_block_footprint(chunk, &impostor.block));
  EXPECT_EQ(occupants(chunk, {10, 20}, {2, 3}), std::vector<u64>(6, 7));

  // Tiles are indexed as y × 32 + x, so this is (11, 22), the last tile of the footprint. A
  // release that cleared tiles while still checking would already have wiped the other five.
  chunk->block_occupants[22 * 32 + 11] = 8;  // one tile taken by another block
  EXPECT_FALSE(release_block_footprint(chunk, &wall.block));
  EXPECT_EQ(occupants(chunk, {10, 20}, {2, 3}), (std::vector<u64>{7, 7, 7, 7, 7, 8}));
  chunk->block_occupants[22 * 32 + 11] = 7;

  chunk->navigation_dirty = false;
  EXPECT_TRUE(release_block_footprint(chunk, &wall.block));
  EXPECT_EQ(occupants(chunk, {10, 20}, {3, 4}), std::vector<u64>(12, 0));
  EXPECT_TRUE(chunk->navigation_dirty);
  // The tiles now hold 0 instead of 7, so a second release of the same block is refused.
  EXPECT_FALSE(release_block_footprint(chunk, &wall.block));
  EXPECT_FALSE(release_block_footprint(nullptr, &wall.block));
}

TEST_F(Footprint_Test, IndexReplacesPendingTilesWithTheId) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Tree tree = make_block<Tree>(0, {4, 4});
  tree.block.footprint = {2, 1};
  // Reserved while the block still has id 0, so the tiles carry the pending marker until the real
  // id is known and indexed.
  ASSERT_TRUE(reserve_block_footprint_of_size(chunk, {4, 4}, {2, 1}, 0));
  tree.block.id = 55;
  ASSERT_TRUE(index_block_footprint(chunk, &tree.block));
  EXPECT_EQ(occupants(chunk, {4, 4}, {2, 1}), (std::vector<u64>{55, 55}));

  chunk->navigation_dirty = false;
  EXPECT_TRUE(index_block_footprint(chunk, &tree.block));  // already indexed: nothing changes
  EXPECT_FALSE(chunk->navigation_dirty);

  // Its position is a tile already held by 55, and indexing may not take over another block's
  // tile.
  Tree other = make_block<Tree>(56, {5, 4});
  EXPECT_FALSE(index_block_footprint(chunk, &other.block));
  EXPECT_EQ(occupants(chunk, {4, 4}, {2, 1}), (std::vector<u64>{55, 55}));
  // The marker's value is reserved for pending tiles and is refused as a block's own id.
  Tree pending = make_block<Tree>(BLOCK_OCCUPANCY_PENDING_ID, {9, 9});
  EXPECT_FALSE(index_block_footprint(chunk, &pending.block));
}

TEST_F(Footprint_Test, SingleTileReservations) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  EXPECT_TRUE(reserve_block_tile(chunk, {1, 1}, 0));
  EXPECT_FALSE(reserve_block_tile(chunk, {1, 1}, 4));
  // The third argument is the holder the caller expects. The tile is pending, so 5 does not match;
  // 0 on the next line stands for the pending marker and does.
  EXPECT_FALSE(replace_block_tile_reservation(chunk, {1, 1}, 5, 4));
  EXPECT_TRUE(replace_block_tile_reservation(chunk, {1, 1}, 0, 4));
  EXPECT_EQ(get_block_occupant_id(chunk, {1, 1}), 4u);
  // 0 again means pending, but the tile now belongs to 4, so only a release naming 4 succeeds.
  EXPECT_FALSE(release_block_tile(chunk, {1, 1}, 0));
  EXPECT_TRUE(release_block_tile(chunk, {1, 1}, 4));
  EXPECT_FALSE(block_tile_is_occupied(chunk, {1, 1}));
  EXPECT_FALSE(reserve_block_tile(chunk, {32, 1}, 4));  // another chunk's tile
  EXPECT_EQ(get_block_occupant_id(chunk, {32, 1}), 0u);
}

TEST_F(Footprint_Test, PlacementChecks) {
  Chunk* chunk = ready_chunk(make_chunk_key(0, 0));
  set_default_footprint(&type_info_Workshop, {2, 2});
  // Both obstacles lie at the far corner of a 2 × 2 workshop: placed at (4, 4) it reaches the
  // water at (5, 5), and at (7, 7) the occupied (8, 8). Checking only the origin tile would miss
  // them.
  chunk->tiles[5 * 32 + 5] = TILE_TYPE::WATER;
  chunk->block_occupants[8 * 32 + 8] = 99;
  struct Case {
    const char* name;
    vec2l pos;
    const Type_Info* kind;  // null: the single-tile forms
    bool can_place;
    bool can_place_at;
  };
  const Case cases[] = {
      {"free grass", {1, 1}, nullptr, true, true},
      {"free water: only the plain check ignores tile kinds", {5, 5}, nullptr, true, false},
      {"occupied", {8, 8}, nullptr, false, false},
      {"workshop on grass", {1, 1}, &type_info_Workshop, true, true},
      {"workshop touching water", {4, 4}, &type_info_Workshop, true, false},
      {"workshop touching a block", {7, 7}, &type_info_Workshop, false, false},
      {"workshop over the chunk edge", {31, 0}, &type_info_Workshop, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind) {
      EXPECT_EQ(can_place_block(chunk, c.pos, c.kind), c.can_place);
      EXPECT_EQ(can_place_block_at(c.pos, c.kind), c.can_place_at);
    } else {
      EXPECT_EQ(can_place_block(chunk, c.pos), c.can_place);
      EXPECT_EQ(can_place_block_at(c.pos), c.can_place_at);
    }
  }
  // The form that looks the chunk up by position also requires it to be far enough in generation;
  // the form given a chunk looks at occupancy and bounds, so it still accepts the tile.
  chunk->generation_state = ChunkGenerationState::FINALIZING;
  EXPECT_FALSE(can_place_block_at(vec2l{1, 1}));
  EXPECT_TRUE(can_place_block(chunk, {1, 1}));
  EXPECT_FALSE(can_place_block_at(vec2l{-5, -5}));  // no chunk
}
