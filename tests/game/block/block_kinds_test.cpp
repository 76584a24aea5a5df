/*
 * Pins down the values a freshly declared block of several kinds holds, and the small functions
 * that read or set them. Most tests build a block on the stack, call one function and compare, so
 * no chunk is involved. The exception is the default footprint, which is written to the shared
 * default object of a kind and read back through the kind's type info. Tables are used where a
 * function maps input ranges to results, so that the fallback value is tested along with the named
 * ones.
 */
#include "game/block/block_kinds.h"

#include <gtest/gtest.h>

#include "engine/format.h"
#include "game/world_fixture.h"

using Block_Kinds_Test = World_Test;

TEST_F(Block_Kinds_Test, InitialValuesOfTheKinds) {
  EXPECT_EQ(Tree{}.block.block_type, &type_info_Tree);
  EXPECT_EQ(Tree{}.block.health, 100);
  EXPECT_EQ(Tree{}.material, 64);
  EXPECT_EQ(IronOre{}.material, 4);
  EXPECT_EQ(IronOre{}.block.health, 100);
  EXPECT_EQ(Bush{}.bushstate, BUSH_STATE::GROWING);
  EXPECT_EQ(Bush{}.block.health, 100);
  // A wall starts with health 0, unlike the tree, iron ore and bush above, which start with 100.
  EXPECT_EQ(Wall{}.block.health, 0);
  EXPECT_EQ(Wall{}.block.footprint, (vec2l{1, 1}));
  EXPECT_EQ(Wall{}.block.revision, 1u);
  // object_type names the common Block part even inside a Flag; the concrete kind is found in
  // block_type.
  EXPECT_EQ(Flag{}.block.object.object_type, &type_info_Block);
}

// The sides are normalised one by one: {-3, 2} becomes {1, 2}, so a bad width does not disturb a
// good height.
TEST_F(Block_Kinds_Test, FootprintSizesCountSmallSidesAsOne) {
  struct Case {
    const char* name;
    vec2l footprint;
    vec2l size;
  };
  const Case cases[] = {
      {"zero width", {0, 5}, {1, 5}},
      {"negative width", {-3, 2}, {1, 2}},
      {"zero both", {0, 0}, {1, 1}},
      {"plain", {2, 3}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wall wall;
    wall.block.footprint = c.footprint;
    EXPECT_EQ(block_footprint_size(&wall.block), c.size);
    // The overload for a kind reads the default object, so the same sizes must come out once the
    // default is written.
    set_default_footprint(&type_info_Wall, c.footprint);
    EXPECT_EQ(block_footprint_size(&type_info_Wall), c.size);
  }
  // The cast selects the overload for a block; a bare nullptr would fit the overload for a kind as
  // well.
  EXPECT_EQ(block_footprint_size(static_cast<const Block*>(nullptr)), (vec2l{1, 1}));
  EXPECT_EQ(block_footprint_size(&type_info_Door), (vec2l{1, 1}));  // no default object
}

TEST_F(Block_Kinds_Test, KindQueries) {
  // Id 0 maps to 2^64 - 1, because 0 in an occupant slot already means a free tile.
  EXPECT_EQ(block_occupancy_id(0), 18446744073709551615ull);
  EXPECT_EQ(block_occupancy_id(7), 7u);
  EXPECT_TRUE(block_type_allows_movement(BLOCK_TYPE::WHEAT));
  EXPECT_FALSE(block_type_allows_movement(BLOCK_TYPE::BUSH));
  EXPECT_FALSE(block_type_allows_movement(BLOCK_TYPE::NONE));
  struct Case {
    BLOCK_TYPE type;
    ImpostorCategory category;
  };
  // STRUCTURE is also the fallback: NONE and the cast value 11 get it.
  const Case cases[] = {
      {BLOCK_TYPE::BUSH, ImpostorCategory::VEGETATION}, {BLOCK_TYPE::TREE, ImpostorCategory::VEGETATION},
      {BLOCK_TYPE::WHEAT, ImpostorCategory::CROP},      {BLOCK_TYPE::IRONORE, ImpostorCategory::STRUCTURE},
      {BLOCK_TYPE::FLAG, ImpostorCategory::STRUCTURE},  {BLOCK_TYPE::NONE, ImpostorCategory::STRUCTURE},
      {BLOCK_TYPE(11), ImpostorCategory::STRUCTURE},
  };
  for (const Case& c : cases) EXPECT_EQ(block_impostor_category(c.type), c.category) << tprint("%", c.type);
}

TEST_F(Block_Kinds_Test, BlocksCompareByIdOnly) {
  Wall a = make_block<Wall>(5, {1, 1});
  Door b = make_block<Door>(5, {9, 9});
  EXPECT_TRUE(a.block == b.block);
  // Two blocks with id 0 compare equal even with different kinds and positions, so equality cannot
  // tell such blocks apart.
  EXPECT_TRUE(make_block<Tree>(0, {1, 1}).block == make_block<Bush>(0, {2, 2}).block);
  EXPECT_FALSE(make_block<Tree>(1, {1, 1}).block == make_block<Tree>(2, {1, 1}).block);
}

TEST_F(Block_Kinds_Test, InitBlockAddsBuildingAndKeepsOtherFlags) {
  Wall wall;
  // A flag set beforehand shows that BUILDING is added to the state; a plain assignment would lose
  // DESTROYED.
  wall.block.state = BLOCK_STATE::DESTROYED;
  init_block(wall.block, 9, 3, {4, -4});
  EXPECT_EQ(wall.block.id, 9u);
  EXPECT_EQ(wall.block.owner_id, 3u);
  EXPECT_EQ(wall.block.pos, (vec2l{4, -4}));
  EXPECT_TRUE(has_flag(wall.block.state, BLOCK_STATE::DESTROYED));
  EXPECT_TRUE(has_flag(wall.block.state, BLOCK_STATE::BUILDING));
}

TEST_F(Block_Kinds_Test, NeededMaterialsWriteOnlyEntryZero) {
  struct Case {
    const char* name;
    WORKSHOP_TYPE type;
    s32 logs;
  };
  const Case cases[] = {
      {"none", WORKSHOP_TYPE::NONE, 16},
      {"woodwork", WORKSHOP_TYPE::WOODWORK, 16},
      {"mill", WORKSHOP_TYPE::MILL, 12},
      {"bakery", WORKSHOP_TYPE::BAKERY, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workshop workshop;
    workshop.type = c.type;
    // Entry 1 is filled first, so that a write past entry 0 would show up.
    workshop.block.needed_materials[1] = {&type_info_Berry, 3};
    set_block_materials(workshop);
    EXPECT_EQ(workshop.block.needed_materials[0].material, &type_info_Log);
    EXPECT_EQ(workshop.block.needed_materials[0].amount, c.logs);
    EXPECT_EQ(workshop.block.needed_materials[1].material, &type_info_Berry);
    EXPECT_EQ(workshop.block.needed_materials[1].amount, 3);
  }
  Bed bed;
  Door door;
  Wall wall;
  set_block_materials(bed);
  set_block_materials(door);
  set_block_materials(wall);
  for (const Block* block : {&bed.block, &door.block, &wall.block}) {
    EXPECT_EQ(block->needed_materials[0].material, &type_info_Log);
    EXPECT_EQ(block->needed_materials[0].amount, 16);
  }
  Wheat wheat;
  wheat.block.needed_materials[0] = {&type_info_Berry, 2};
  // The base part is passed here, not the whole wheat, and the berry entry survives because
  // nothing is written for this kind.
  set_block_materials(wheat.block);
  EXPECT_EQ(wheat.block.needed_materials[0].material, &type_info_Berry);

  EXPECT_EQ(block_spawn_error(BlockSpawnError::MISSING_CHUNK).id, 0u);
  EXPECT_TRUE(block_spawn_ok(4, {1, 2}).ok);
}
