/*
 * Covers how blocks leave the world in bulk and how single claims on them are given up. Clearing a
 * chunk's indexes frees its occupant slots and drops its ids from tilemap.block_to_chunk but
 * leaves the blocks stored, while deinit_chunk_contents empties the storage too. The later tests
 * cover material consumption, wheat removal and bed claims, which change one block at a time.
 * Blocks get in through insert_block_into_world_storage, so the occupants, the id index and the
 * storage agree before the release starts.
 */
#include "game/block/block_release.h"

#include <gtest/gtest.h>

#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world_fixture.h"

using Block_Release_Test = World_Test;

namespace {
// A slot is free when it holds 0, so a leftover pending marker of a block without an id counts as
// occupied.
bool all_occupants_free(const Chunk* chunk) {
  for (u64 occupant : chunk->block_occupants) {
    if (occupant != 0) return false;
  }
  return true;
}
}  // namespace

TEST_F(Block_Release_Test, ClearingIndexesKeepsStorageAndFreesEveryTile) {
  Chunk* chunk = ready_chunk(make_chunk_key(0, 0));
  // The default has to be in place before the insert, so that the workshop reserves the four tiles
  // from {6, 6} to {7, 7}.
  set_default_footprint(&type_info_Workshop, {2, 2});
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {1, 1})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {3, 1})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Workshop>(11, {6, 6})));
  // {31, 31} is the last tile of the 32 x 32 chunk, so the clearing must reach the end of the
  // occupant array.
  Wall destroyed = make_block<Wall>(12, {31, 31});
  destroyed.block.state = BLOCK_STATE::DESTROYED;
  ASSERT_TRUE(insert_block_into_world_storage(chunk, destroyed));
  // Another chunk's block keeps its index entry.
  Chunk* other = ready_chunk(make_chunk_key(1, 0));
  ASSERT_TRUE(insert_block_into_world_storage(other, make_block<Wall>(13, {33, 0})));
  // Reset here so that the true checked below can come from nothing but the clearing.
  chunk->navigation_dirty = false;

  clear_chunk_block_world_indices(chunk);
  EXPECT_EQ(tilemap.block_to_chunk.find(11), nullptr);
  EXPECT_EQ(tilemap.block_to_chunk.find(12), nullptr) << "destroyed blocks are released too";
  EXPECT_NE(tilemap.block_to_chunk.find(13), nullptr);
  EXPECT_TRUE(all_occupants_free(chunk)) << "all 1024 occupants, the pending ones of id 0 included";
  EXPECT_EQ(chunk->blocks.count, 4) << "the blocks stay stored until the caller empties the storage";
  EXPECT_TRUE(chunk->navigation_dirty);
  // A null chunk is accepted; the call just has to return.
  clear_chunk_block_world_indices(nullptr);
}

TEST_F(Block_Release_Test, ChunkReleaseEmptiesStorageButKeepsTilesAndState) {
  // Chunk (-1, -1) spans -32 to -1 on both axes, so the bed and the tree below stand in opposite
  // corners.
  Chunk* chunk = ready_chunk(make_chunk_key(-1, -1));
  chunk->tiles[5] = TILE_TYPE::WATER;
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Bed>(21, {-1, -1})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Tree>(0, {-32, -32})));
  deinit_chunk_contents(chunk);
  EXPECT_EQ(tilemap.block_to_chunk.find(21), nullptr);
  EXPECT_TRUE(all_occupants_free(chunk));
  EXPECT_EQ(chunk->blocks.count, 0);
  // Tile 5 was changed by hand and tile 6 was not; both keep their values, so the terrain is not
  // reset with the blocks.
  EXPECT_EQ(chunk->tiles[5], TILE_TYPE::WATER);
  EXPECT_EQ(chunk->tiles[6], TILE_TYPE::GRASS);
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
  deinit_chunk_contents(nullptr);
}

TEST(Block_Material, ConsumeTable) {
  struct Row {
    const char* name;
    s64 amount;
    s32 left0, left3;
    s64 returned;
  };
  // Matching entries are used up in array order. An amount of 12 takes 10 from entry 0 and 2 of
  // the 6 in entry 3, leaving 4. An amount of 20 takes all 16 needed and hands 4 back.
  const Row rows[] = {
      {"negative amount uses nothing", -5, 10, 6, 0},
      {"zero amount", 0, 10, 6, 0},
      {"first entry first", 12, 0, 4, 0},
      {"excess is returned", 20, 0, 0, 4},
  };
  for (const Row& row : rows) {
    Wall wall;
    wall.block.needed_materials[0] = {&type_info_Log, 10};
    wall.block.needed_materials[1] = {&type_info_Gold, 5};   // another kind keeps its amount
    wall.block.needed_materials[2] = {&type_info_Log, 0};    // nothing needed here
    wall.block.needed_materials[3] = {&type_info_Log, 6};
    wall.block.needed_materials[4] = {&type_info_Log, -2};   // a negative need stays as it is
    EXPECT_EQ(consume_block_material(&wall.block, &type_info_Log, row.amount), row.returned) << row.name;
    EXPECT_EQ(wall.block.needed_materials[0].amount, row.left0) << row.name;
    EXPECT_EQ(wall.block.needed_materials[3].amount, row.left3) << row.name;
    EXPECT_EQ(wall.block.needed_materials[1].amount, 5) << row.name;
    EXPECT_EQ(wall.block.needed_materials[2].amount, 0) << row.name;
    EXPECT_EQ(wall.block.needed_materials[4].amount, -2) << row.name;
  }
  // With no block nothing is used, so 7 comes back whole, while a negative amount is still
  // returned as 0.
  EXPECT_EQ(consume_block_material(nullptr, &type_info_Log, 7), 7);
  EXPECT_EQ(consume_block_material(nullptr, &type_info_Log, -7), 0);
}

TEST_F(Block_Release_Test, RemoveWheatNeedsTheWheatsChunkAndId) {
  Chunk* chunk = ready_chunk(make_chunk_key(0, 0));
  ready_chunk(make_chunk_key(1, 0));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Wheat>(31, {2, 2})));
  ASSERT_TRUE(insert_block_into_world_storage(chunk, make_block<Bed>(32, {4, 4})));
  EXPECT_FALSE(remove_wheat_from_world({4, 4}, 32)) << "a bed is not wheat";
  // {40, 2} belongs to chunk (1, 0), which exists but does not store wheat 31.
  EXPECT_FALSE(remove_wheat_from_world({40, 2}, 31)) << "a tile in another chunk";
  EXPECT_NE(get_block_raw(32), nullptr);
  EXPECT_TRUE(remove_wheat_from_world({20, 20}, 31)) << "any tile of the wheat's chunk";
  EXPECT_EQ(get_block_raw(31), nullptr);
  // Occupants are stored row by row, y * 32 + x, so tile {2, 2} is slot 66.
  EXPECT_EQ(chunk->block_occupants[2 * 32 + 2], 0u);
}

TEST_F(Block_Release_Test, BedClaimTable) {
  Chunk* chunk = ready_chunk(make_chunk_key(0, 0));
  struct Row {
    const char* name;
    u64 bed, quorl;
    u64 sleeper_after;
  };
  const Row rows[] = {
      {"quorl 0 frees whoever sleeps", 41, 0, 0},
      {"the sleeper frees it", 41, 77, 0},
      {"another quorl does not", 41, 78, 77},
      {"an id that names no bed", 999, 0, 77},
  };
  for (const Row& row : rows) {
    Bed bed = make_block<Bed>(41, {8, 8});
    bed.sleeping_quorl_id = 77;
    // Takes out the previous row's bed so that id and tile are free again. In the first row there
    // is nothing to remove, hence the unchecked result.
    remove_block_from_world({8, 8}, 41);
    ASSERT_TRUE(insert_block_into_world_storage(chunk, bed));
    release_bed_sleep_claim(row.bed, row.quorl);
    // The stored bed is looked up again, because the local one is not the object the release works
    // on.
    EXPECT_EQ(get_bed_globally_raw(41)->sleeping_quorl_id, row.sleeper_after) << row.name;
  }
}
