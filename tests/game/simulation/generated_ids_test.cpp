// Ids of generated chunks' objects: owned ones keep or get persistent ids, ownerless ones take
// the generated id of kind and tile; destroyed and frozen objects are left alone.
#include "game/simulation/generated_ids.h"

#include <gtest/gtest.h>

#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "game/block/block_spawning.h"
#include "game/block/block_storage.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "simulation_fixture.h"

namespace {

class Generated_Ids_Test : public Simulation_Test {
 protected:
  Persistent_Id_Allocator& ids() { return game_simulation.runtime.persistent_id_allocator; }
  static Tree tree_at(vec2l pos, u64 owner, u64 id, BLOCK_STATE state = BLOCK_STATE::NONE) {
    Tree tree;
    tree.block.pos = pos;
    tree.block.owner_id = owner;
    tree.block.id = id;
    tree.block.state = state;
    return tree;
  }
};

}  // namespace

TEST_F(Generated_Ids_Test, BlocksOwnedKeepOrAllocateAndOwnerlessTakeTheirGeneratedId) {
  const u64 first = allocate_block_id(ids());
  Tree owned_new = tree_at({3, 4}, 7, 0);
  assign_generated_block_id(ids(), owned_new.block);
  EXPECT_EQ(owned_new.block.id, first + 1);

  // An owned block that was loaded with an id moves the counter past it.
  Tree owned_loaded = tree_at({3, 4}, 7, first + 50);
  assign_generated_block_id(ids(), owned_loaded.block);
  EXPECT_EQ(owned_loaded.block.id, first + 50);
  EXPECT_EQ(allocate_block_id(ids()), first + 51);

  Tree wild = tree_at({-5, 9}, 0, 12345);
  assign_generated_block_id(ids(), wild.block);
  EXPECT_EQ(wild.block.id, make_generated_block_id(BLOCK_TYPE::TREE, {-5, 9}));
  EXPECT_TRUE(is_generated_block_id(wild.block.id));
  Wheat wheat;
  wheat.block.pos = {-5, 9};
  assign_generated_block_id(ids(), wheat.block);
  EXPECT_NE(wheat.block.id, wild.block.id) << "the kind is part of the id";
}

TEST_F(Generated_Ids_Test, AChunksLiveBlocksGetIdsAndAreRegisteredToTheirChunk) {
  Chunk* chunk = init_chunk(make_chunk_key(-1, 0));
  block_storage_add(chunk->blocks, tree_at({-3, 5}, 0, 0));
  block_storage_add(chunk->blocks, tree_at({-4, 6}, 0, 0, BLOCK_STATE::DESTROYED));
  IronOre ore;
  ore.block.pos = {-32, 31};
  block_storage_add(chunk->blocks, ore);

  EXPECT_GE(assign_generated_chunk_block_ids(ids(), chunk), 0.0);
  const u64 tree_id = make_generated_block_id(BLOCK_TYPE::TREE, {-3, 5});
  const u64 ore_id = make_generated_block_id(BLOCK_TYPE::IRONORE, {-32, 31});
  ASSERT_NE(tilemap.block_to_chunk.find(tree_id), nullptr);
  EXPECT_EQ(*tilemap.block_to_chunk.find(tree_id), make_chunk_key(-1, 0));
  ASSERT_NE(tilemap.block_to_chunk.find(ore_id), nullptr);
  EXPECT_EQ(tilemap.block_to_chunk.count(), 2) << "the destroyed tree is neither given an id nor registered";
  assign_generated_chunk_block_ids(ids(), nullptr);  // no chunk: nothing registered, no crash
  EXPECT_EQ(tilemap.block_to_chunk.count(), 2);
}

// Generation marks a natural block's tiles as held by a block still without id; taking its id
// must hand those tiles to the id, or the block could never be removed (a cut tree would stay
// in the way for good).
TEST_F(Generated_Ids_Test, AGeneratedBlockHoldsItsTilesUnderItsIdAndCanBeRemoved) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, {3, 5}));
  ASSERT_TRUE(add_generated_block_to_chunk<IronOre>(chunk, {4, 5}));
  assign_generated_chunk_block_ids(ids(), chunk);
  const u64 tree_id = make_generated_block_id(BLOCK_TYPE::TREE, {3, 5});

  EXPECT_TRUE(remove_block_from_world({3, 5}, tree_id));
  EXPECT_FALSE(block_tile_is_occupied(chunk, {3, 5})) << "the tree's tile is free again";
  EXPECT_TRUE(block_tile_is_occupied(chunk, {4, 5})) << "the ore keeps its own";
  EXPECT_EQ(get_tree_from_chunk({3, 5}, tree_id), nullptr);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Generated_Ids_Test, LiveEntitiesTakeIdsFromTheirSpawnTileAndFrozenOnesAreLeftAlone) {
  EntityStorage storage;
  Cow wild;
  wild.entity.p = world_pos{{80.5f, -0.5f}};  // tile (2, -1): the position is floored per axis
  entity_storage_add(storage, wild);
  Cow frozen;
  frozen.entity.id = entity_id{99};
  frozen.entity.lifecycle_state = ENTITY_STATE::FROZEN;
  entity_storage_add(storage, frozen);
  Quorl owned;
  owned.entity.owner_id = player_id{4};
  entity_storage_add(storage, owned);

  const u64 next = allocate_entity_id(ids()) + 1;
  assign_generated_entity_ids(ids(), &storage);
  assign_generated_entity_ids(ids(), nullptr);
  std::vector<u64> seen;
  for_each_entity_in_storage(storage, [&](Entity& e) { seen.push_back(static_cast<u64>(e.id)); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], make_generated_entity_id(ENTITY_TYPE::COW, {2, -1}));
  EXPECT_EQ(seen[1], 99u);
  EXPECT_EQ(seen[2], next);
  reset_entity_storage(storage);
}
