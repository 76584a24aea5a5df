/*
 * Follows a block from its spawn spec or generator call to the finished record. The fixture swaps
 * the default-object lookup for one that returns whole objects, with values a plain block would
 * not have, so a copied default can be told from a freshly initialised block. Spawned blocks take
 * id, owner and position from the spec and are marked as BUILDING. Generated ones go straight into
 * a chunk with id 0, belong to GAIA_ID and have that flag cleared.
 */
#include "game/block/block_spawning.h"

#include <gtest/gtest.h>

#include "game/block/block_footprint.h"
#include "game/block/block_world.h"
#include "game/world_fixture.h"

namespace {

// Whole default objects of the kinds under test; the shared fixture keeps only the base part.
Tree tree_default;
Workshop workshop_default;
Bed bed_default;

// Returns the base part that sits inside a whole object, so that members of the kind itself, such
// as the workshop's type, can be reached from it. Other kinds get nullptr, and the tests below
// also create such kinds, which must work without a default object.
const Block* full_block_cdo(const Type_Info* kind) {
  if (kind == &type_info_Tree) return &tree_default.block;
  if (kind == &type_info_Workshop) return &workshop_default.block;
  if (kind == &type_info_Bed) return &bed_default.block;
  return nullptr;
}

class Block_Spawning_Test : public World_Test {
 protected:
  // The default objects outlive a test, so they are rebuilt each time. The lookup is installed
  // after the shared setup, so that this one is in force when the test body runs.
  void SetUp() override {
    World_Test::SetUp();
    tree_default = Tree{};
    // 321 differs from the 100 a plain Tree starts with, which makes a copied value recognisable.
    tree_default.block.health = 321;
    // BUILDING is set so that the generation test can see it being removed.
    tree_default.block.state = BLOCK_STATE::BUILDING;
    tree_default.block.revision = 9;
    workshop_default = Workshop{};
    workshop_default.type = WORKSHOP_TYPE::BAKERY;
    workshop_default.block.footprint = {2, 2};
    bed_default = Bed{};
    world_ports().block_cdo = full_block_cdo;
  }
};

// The kind is a template argument, so each row needs its own call; the resulting specs share one
// type and fit in one table.
TEST_F(Block_Spawning_Test, SpecsNameTheirKind) {
  struct Row {
    const char* name;
    BlockSpawnSpec spec;
    BLOCK_TYPE expected;
  };
  const Row rows[] = {
      {"workshop", make_block_spawn_spec<Workshop>(1, {2, 3}, 4), BLOCK_TYPE::WORKSHOP},
      {"wheat", make_block_spawn_spec<Wheat>(1, {2, 3}, 4), BLOCK_TYPE::WHEAT},
      {"exchange", make_block_spawn_spec<Exchange>(1, {2, 3}, 4), BLOCK_TYPE::EXCHANGE},
      {"bed", make_block_spawn_spec<Bed>(1, {2, 3}, 4), BLOCK_TYPE::BED},
      {"wall", make_block_spawn_spec<Wall>(1, {2, 3}, 4), BLOCK_TYPE::WALL},
      {"flag", make_block_spawn_spec<Flag>(1, {2, 3}, 4), BLOCK_TYPE::FLAG},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.spec.block_type, row.expected) << row.name;
    EXPECT_EQ(row.spec.owner_id, 1u) << row.name;
    EXPECT_EQ(row.spec.id, 4u) << row.name;
    EXPECT_EQ(row.spec.pos, (vec2l{2, 3})) << row.name;
  }
}

TEST_F(Block_Spawning_Test, CreatedBlocksCopyTheDefaultAndApplyTheSpec) {
  Workshop workshop = create_block_from_spawn_spec<Workshop>(make_block_spawn_spec<Workshop>(5, {6, 7}, 8));
  EXPECT_EQ(workshop.block.id, 8u);
  EXPECT_EQ(workshop.block.owner_id, 5u);
  EXPECT_EQ(workshop.block.pos, (vec2l{6, 7}));
  EXPECT_TRUE(has_flag(workshop.block.state, BLOCK_STATE::BUILDING));
  EXPECT_EQ(workshop.block.block_type, &type_info_Workshop);
  EXPECT_EQ(workshop.block.footprint, (vec2l{2, 2}));
  EXPECT_EQ(workshop.block.needed_materials[0].material, &type_info_Log);
  // 20 logs is the bakery amount, where an untyped workshop needs 16. The materials must therefore
  // be chosen after the default's type has been copied.
  EXPECT_EQ(workshop.block.needed_materials[0].amount, 20) << "the default object's type is a bakery";

  Exchange exchange = create_block_from_spawn_spec<Exchange>(make_block_spawn_spec<Exchange>(0, {0, 0}, 1));
  // No default object exists for Exchange here, yet the materials are still filled in.
  EXPECT_EQ(exchange.block.needed_materials[0].amount, 16);
  Wheat wheat = create_block_from_spawn_spec<Wheat>(make_block_spawn_spec<Wheat>(0, {0, 0}, 1));
  EXPECT_EQ(wheat.block.needed_materials[0].material, nullptr) << "wheat needs nothing";
}

TEST_F(Block_Spawning_Test, GeneratedBlocksAreCompleteUnindexedAndRefusedOnOccupiedTiles) {
  Chunk* chunk = ready_chunk(make_chunk_key(-1, 0));
  ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, {-5, 3}));
  ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, {-6, 3}));
  EXPECT_FALSE(add_generated_block_to_chunk<IronOre>(chunk, {-5, 3})) << "a tree stands there";
  // Chunk (-1, 0) covers x from -32 to -1, so x = 5 lies outside it.
  EXPECT_FALSE(add_generated_block_to_chunk<Bush>(chunk, {5, 3})) << "a tile of another chunk";
  EXPECT_EQ(chunk->blocks.count, 2);
  EXPECT_EQ(tilemap.block_to_chunk.count(), 0) << "id 0 is never indexed";
  EXPECT_EQ(get_block_occupant_id(chunk, {-5, 3}), BLOCK_OCCUPANCY_PENDING_ID);
  // The trees are reached through their own array, since their shared id 0 cannot single one out.
  for (Tree& tree : chunk->blocks._tree) {
    EXPECT_EQ(tree.block.id, 0u);
    EXPECT_EQ(tree.block.owner_id, GAIA_ID);
    EXPECT_FALSE(has_flag(tree.block.state, BLOCK_STATE::BUILDING));
    EXPECT_EQ(tree.block.health, 321) << "health and the rest come from the default object";
    EXPECT_EQ(tree.block.revision, 9u);
  }
}

}  // namespace
