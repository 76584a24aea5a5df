/*
 * Tests the layer that keeps three records in step: the occupant slots of a chunk, the chunk's
 * block storage and the tilemap's index from id to chunk. Inserting reserves the footprint, stores
 * the block and indexes its id; removing must undo all three or change nothing. Blocks with id 0
 * are stored but not indexed, so their tiles carry a pending marker and they are found by
 * position. The getters reach the same blocks by id, by chunk or by tile, and the versions without
 * the raw suffix hide destroyed blocks.
 */
#include "game/block/block_world.h"

#include <gtest/gtest.h>

#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "support/assert_capture.h"
#include "game/world_fixture.h"

using Block_World_Test = World_Test;

TEST_F(Block_World_Test, InsertReservesIndexesAndStores) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  // The default is set before the insert because that is when the tiles are reserved.
  set_default_footprint(&type_info_Workshop, {2, 2});
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Workshop>(7, {4, 4})));
  // All four tiles of the 2 x 2 footprint carry the id, not just the corner.
  EXPECT_EQ(occupants(chunk, {4, 4}, {2, 2}), std::vector<u64>(4, 7));
  ASSERT_NE(tilemap.block_to_chunk.find(7), nullptr);
  EXPECT_EQ(*tilemap.block_to_chunk.find(7), make_chunk_key(0, 0));
  EXPECT_EQ(chunk->blocks.count, 1);
  Block* stored = get_block_raw(7);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->footprint, (vec2l{2, 2}));  // the reserved size, kept with the block

  struct Case {
    const char* name;
    Chunk* chunk;
    u64 id;
    vec2l pos;
  };
  // Each row breaks one condition. {40, 10} lies in chunk (1, 0), and {5, 5} is the far corner of
  // the workshop at {4, 4}. The all-ones id is refused because its tiles could not be told from
  // those of blocks without an id.
  const Case refused[] = {
      {"no chunk", nullptr, 8, {10, 10}},
      {"pos in another chunk", chunk, 8, {40, 10}},
      {"all-ones id", chunk, BLOCK_OCCUPANCY_PENDING_ID, {10, 10}},
      {"id already indexed", chunk, 7, {10, 10}},
      {"footprint occupied", chunk, 8, {5, 5}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(insert_block_into_world_storage(c.chunk, make_block<Wall>(c.id, c.pos)));
    // A refused insert must leave nothing behind in the storage.
    EXPECT_EQ(chunk->blocks.count, 1);
  }
  // Id 0 is stored but not indexed; its tiles carry the pending marker.
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {20, 20})));
  EXPECT_EQ(get_block_occupant_id(chunk, {20, 20}), BLOCK_OCCUPANCY_PENDING_ID);
  EXPECT_FALSE(tilemap.block_to_chunk.contains(0));
}

TEST_F(Block_World_Test, AttachReportsTheFirstFailingStep) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wall>(3, {1, 1})));
  struct Case {
    const char* name;
    Chunk* chunk;
    u64 id;
    vec2l pos;
    BlockSpawnError error;
  };
  // Id 0 is refused here although the plain insert takes it. A taken id passes the tile check and
  // fails in the insert. The successful row has to stay last, since it occupies {2, 2} and uses up
  // id 5, which earlier rows rely on.
  const Case cases[] = {
      {"no chunk", nullptr, 5, {2, 2}, BlockSpawnError::MISSING_CHUNK},
      {"id 0 even on a free tile", chunk, 0, {2, 2}, BlockSpawnError::INVALID_ID},
      {"occupied", chunk, 5, {1, 1}, BlockSpawnError::POSITION_OCCUPIED},
      {"id taken", chunk, 3, {2, 2}, BlockSpawnError::STORAGE_INSERT_FAILED},
      {"placed", chunk, 5, {2, 2}, BlockSpawnError::NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSpawnResult result = attach_block_to_world(c.chunk, make_block<Flag>(c.id, c.pos));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok, c.error == BlockSpawnError::NONE);
    // A failed result carries id 0 and position {0, 0}, so callers must look at ok before using
    // either.
    EXPECT_EQ(result.id, result.ok ? c.id : 0);
    EXPECT_EQ(result.pos, (result.ok ? c.pos : vec2l{0, 0}));
  }
}

TEST_F(Block_World_Test, RemovingA2x2BlockFreesItsTilesOnce) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  set_default_footprint(&type_info_Workshop, {2, 2});
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Workshop>(7, {4, 4})));
  // Cleared after the insert so that the check below sees the effect of the removal alone.
  chunk->navigation_dirty = false;

  EXPECT_TRUE(remove_block_from_world({4, 4}, 7));
  EXPECT_EQ(occupants(chunk, {4, 4}, {2, 2}), std::vector<u64>(4, 0));
  for (vec2l tile : {vec2l{4, 4}, vec2l{5, 4}, vec2l{4, 5}, vec2l{5, 5}}) EXPECT_EQ(get_block_from_pos_raw(tile), nullptr);
  EXPECT_TRUE(chunk->navigation_dirty);
  EXPECT_EQ(get_block_raw(7), nullptr);
  EXPECT_FALSE(tilemap.block_to_chunk.contains(7));
  EXPECT_EQ(chunk->blocks.count, 0);
  // The three typed routes, by id, by chunk and by tile, must agree that the block is gone.
  EXPECT_EQ(get_workshop_globally_raw(7), nullptr);
  EXPECT_EQ(get_workshop_from_chunk_raw({4, 4}, 7), nullptr);
  EXPECT_EQ(get_workshop_from_pos_raw({4, 4}), nullptr);

  // A second removal finds nothing and reports false, and the tiles it leaves alone can be built
  // on again.
  EXPECT_FALSE(remove_block_from_world({4, 4}, 7));
  EXPECT_TRUE(can_place_block(chunk, {4, 4}, &type_info_Workshop));
}

TEST_F(Block_World_Test, RemovalReleasesTheReservedFootprintEvenAfterTheDefaultsChange) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  set_default_footprint(&type_info_Workshop, {1, 1});
  Workshop copy = make_block<Workshop>(7, {4, 4});  // copied while the default was 1 x 1
  set_default_footprint(&type_info_Workshop, {2, 2});  // reloaded before the insert
  ASSERT_TRUE(insert_block_into_world_storage(chunk, copy));
  // From here the default says nine tiles, but the block holds four. A removal that trusted the
  // default would look for id 7 on tiles that were never reserved.
  set_default_footprint(&type_info_Workshop, {3, 3});  // and again before the removal

  // Collects assertion messages while in scope; an empty list shows that the removal found its
  // footprint intact.
  Assert_Capture asserts;
  EXPECT_TRUE(remove_block_from_world({4, 4}, 7));
  EXPECT_TRUE(asserts.all().empty());
  EXPECT_EQ(occupants(chunk, {4, 4}, {3, 3}), std::vector<u64>(9, 0));
}

// Id 0 is shared by many blocks, so the position alone has to pick the one to remove.
TEST_F(Block_World_Test, RemovingIdZeroRemovesTheBlockAtThePosition) {
  Chunk* chunk = init_chunk(make_chunk_key(-1, 0));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {-30, 2})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {-20, 8})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<IronOre>(0, {-10, 9})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wall>(12, {-5, 5})));

  // This is the second of two trees with id 0. Taking the first match by id would remove the one
  // at {-30, 2}.
  EXPECT_TRUE(remove_block_from_world({-20, 8}, 0));
  EXPECT_EQ(get_block_occupant_id(chunk, {-20, 8}), 0u);
  EXPECT_EQ(get_tree_from_pos_raw({-20, 8}), nullptr);
  EXPECT_NE(get_tree_from_pos_raw({-30, 2}), nullptr);  // the first id-0 tree is untouched
  EXPECT_NE(get_ironore_from_pos_raw({-10, 9}), nullptr);
  EXPECT_EQ(chunk->blocks.count, 3);

  EXPECT_FALSE(remove_block_from_world({-20, 8}, 0));  // nothing id-less stands there now
  EXPECT_FALSE(remove_block_from_world({-5, 5}, 0));   // a block with an id is not id 0
  EXPECT_NE(get_wall_globally(12), nullptr);
}

TEST_F(Block_World_Test, RemovalNeedsTheBlocksChunk) {
  init_chunk(make_chunk_key(0, 0));
  init_chunk(make_chunk_key(1, 0));
  ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_chunk_key(0, 0)), make_block<Bed>(5, {3, 3})));
  // x = 33 belongs to chunk (1, 0), which exists but does not store the bed. The id alone is not
  // enough, even though the index knows where the block is.
  EXPECT_FALSE(remove_block_from_world({33, 3}, 5));
  EXPECT_FALSE(remove_block_from_world({-1, 3}, 5));  // no chunk there at all
  EXPECT_NE(get_block_raw(5), nullptr);
  EXPECT_TRUE(remove_block_from_world({31, 31}, 5));  // any tile of its chunk selects it
}

TEST_F(Block_World_Test, DestroyedBlocksAreRemovedAndBrokenFootprintsAreReported) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(5, {3, 3})));
  // The removal must look the block up without the destroyed filter, or a destroyed block could
  // not be cleared away.
  get_block_raw(5)->state = BLOCK_STATE::DESTROYED;
  EXPECT_TRUE(remove_block_from_world({3, 3}, 5));

  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wall>(6, {8, 8})));
  // Slot 8 * 32 + 8 = 264 belongs to tile {8, 8}. It now names 99, so the footprint no longer
  // matches wall 6.
  chunk->block_occupants[8 * 32 + 8] = 99;  // the invariant broken behind the storage's back
  Assert_Capture asserts;
  // The refusal comes before any change: the wall stays stored and indexed, and the slot naming 99
  // is not wiped.
  EXPECT_FALSE(remove_block_from_world({8, 8}, 6));
  ASSERT_EQ(asserts.all().size(), 1u);
  EXPECT_NE(asserts.all()[0].find("missing footprint occupancy while removing block"), std::string::npos);
  EXPECT_NE(get_block_raw(6), nullptr);
  EXPECT_EQ(chunk->block_occupants[8 * 32 + 8], 99u);
}

TEST_F(Block_World_Test, LookupsThroughAChunk) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  set_default_footprint(&type_info_Workshop, {2, 2});
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Workshop>(7, {4, 4})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {9, 9})));

  EXPECT_EQ(get_block_from_pos_raw({5, 5})->id, 7u);     // by occupant id, from any footprint tile
  EXPECT_EQ(get_block_from_pos_raw({9, 9})->id, 0u);     // by footprint search under the marker
  EXPECT_EQ(get_block_from_pos_raw({6, 6}), nullptr);    // free tile
  // {31, 0} is in the last column of chunk (0, 0), and x = 32 already belongs to the next chunk.
  EXPECT_EQ(get_block_from_chunk_raw({31, 0}, 7)->id, 7u);
  EXPECT_EQ(get_block_from_chunk_raw({32, 0}, 7), nullptr);
  chunk->block_occupants[10 * 32 + 10] = BLOCK_OCCUPANCY_PENDING_ID;  // marker with no block
  EXPECT_EQ(get_block_from_pos_raw({10, 10}), nullptr);

  // The state is changed through the raw pointer. The block keeps its tiles and index entry, so
  // the plain getters have to filter on the flag themselves.
  get_block_raw(7)->state = BLOCK_STATE::DESTROYED;
  EXPECT_EQ(get_block(7), nullptr);
  EXPECT_EQ(get_block_from_pos({4, 4}), nullptr);
  EXPECT_EQ(get_block_from_chunk({4, 4}, 7), nullptr);
  EXPECT_NE(get_block_raw(7), nullptr);

  // An indexed id whose chunk is gone answers none.
  tilemap.block_to_chunk.set(77, make_chunk_key(5, 5));
  EXPECT_EQ(get_block_raw(77), nullptr);
}

TEST_F(Block_World_Test, TypedGettersMatchKindAndHideOnlyDestroyed) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  init_chunk(make_chunk_key(1, 0));
  // Three tiles wide and one high, so the wall at {2, 2} also covers {3, 2} and {4, 2}.
  set_default_footprint(&type_info_Wall, {3, 1});
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wall>(1, {2, 2})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Door>(2, {2, 3})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(3, {2, 4})));
  Workshop building = make_block<Workshop>(4, {2, 6});
  // Set by hand to show that a block under construction is visible to the plain getters, unlike a
  // destroyed one.
  building.block.state = BLOCK_STATE::BUILDING;
  ASSERT_TRUE(insert_block_into_world_storage(chunk, building));
  ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_chunk_key(1, 0)), make_block<Bed>(5, {40, 2})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Exchange>(0, {2, 9})));

  EXPECT_EQ(get_wall_from_pos({4, 2})->block.id, 1u);  // any tile of the footprint
  EXPECT_EQ(get_wall_from_pos({2, 3}), nullptr);       // a door stands there
  EXPECT_EQ(get_door_from_pos_raw({2, 3})->block.id, 2u);
  EXPECT_EQ(get_wall_from_chunk({0, 0}, 2), nullptr);  // the id belongs to a door
  EXPECT_EQ(get_workshop_from_chunk({0, 0}, 4)->block.id, 4u);  // BUILDING is returned
  EXPECT_EQ(get_workshop_globally(4)->block.id, 4u);
  EXPECT_EQ(get_bed_from_chunk({0, 0}, 5), nullptr);   // stored in chunk (1, 0)
  EXPECT_EQ(get_bed_from_chunk({33, 0}, 5)->block.id, 5u);
  EXPECT_EQ(get_exchange_globally(0), nullptr);        // id 0 is never indexed
  EXPECT_NE(get_exchange_from_pos({2, 9}), nullptr);
  EXPECT_EQ(get_flag_from_pos({-5, -5}), nullptr);     // no chunk

  // Both flags are set at once, so a getter that compared the whole state with DESTROYED would
  // wrongly return this tree.
  get_tree_globally_raw(3)->block.state = BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING;
  EXPECT_EQ(get_tree_globally(3), nullptr);
  EXPECT_EQ(get_tree_from_chunk({0, 0}, 3), nullptr);
  EXPECT_EQ(get_tree_from_pos({2, 4}), nullptr);
  EXPECT_NE(get_tree_globally_raw(3), nullptr);
  EXPECT_NE(get_tree_from_chunk_raw({0, 0}, 3), nullptr);
  EXPECT_NE(get_tree_from_pos_raw({2, 4}), nullptr);
}

// Removing a chunk must also release its blocks, or the index would keep ids pointing to a chunk
// that is gone. The tree with id 0 has no index entry and must not upset the release.
TEST_F(Block_World_Test, RemovingAChunkDropsItsBlocksFromTheIndex) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wall>(1, {2, 2})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {3, 3})));
  ASSERT_TRUE(remove_chunk(make_chunk_key(0, 0)));
  EXPECT_FALSE(tilemap.block_to_chunk.contains(1));
  EXPECT_EQ(get_wall_globally_raw(1), nullptr);
}
