// The presentation a replicated block gets when it enters the client: its kind's built-in sprite,
// then its kind's default object over it.
#include <gtest/gtest.h>

#include "block_replication_fixture.h"
#include "game/block/block_world.h"
#include "game/object/default_objects.h"

namespace replicated_block_presentation_test {
namespace {

using namespace block_replication_testing;

using Replicated_Block_Presentation_Test = Block_Replication_Test;

// Strings and sizes are compared exactly, so a field taken from the wrong source shows up.
struct Expected_Sprite {
  const char* sheet;
  const char* cell;
  vec2 size;
};

// The ASSERT leaves only this helper when the block is missing, so the test goes on to check its
// other blocks.
void expect_sprite(u64 id, const Expected_Sprite& expected) {
  const Block* block = get_block(id);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->sprite.texture_sheet.view(), expected.sheet);
  EXPECT_EQ(block->sprite.texture_cell.view(), expected.cell);
  EXPECT_EQ(block->sprite.size.x, expected.size.x);
  EXPECT_EQ(block->sprite.size.y, expected.size.y);
  EXPECT_FALSE(block->sprite.maintain_ar);
  EXPECT_FALSE(block->showimgui);
}

// Nothing is published here, so the sprites are the built-in ones. IronOre and Tree share sheet
// and cell, and only the size, 32x32 against 64x128, tells them apart.
TEST_F(Replicated_Block_Presentation_Test, ANewBlockTakesItsKindsSpriteWhenTheDefaultObjectNamesNone) {
  load_chunk(make_chunk_key(0, 0));
  Packet message;
  packet_begin_replication(message, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  write_block_entry(message, make_block<Door>(1, {1, 1}));
  write_block_entry(message, make_block<IronOre>(2, {2, 1}));
  write_block_entry(message, make_block<Tree>(3, {3, 1}));
  write_block_entry(message, make_block<Wall>(4, {4, 1}));
  write_block_entry(message, make_block<Flag>(5, {5, 1}));
  deliver(message);

  expect_sprite(1, {"tiles", "wall_0", {32, 32}});
  expect_sprite(2, {"tree_0", "0", {32, 32}});
  expect_sprite(3, {"tree_0", "0", {64, 128}});
  expect_sprite(4, {"wooden_wall", "isolated", {32, 32}});
  expect_sprite(5, {"tiles", "stockpile_0", {32, 32}});
}

// The override works field by field: the tree ends with its built-in "tree_0" sheet and "0" cell
// but the size 48x96, and the door keeps "tiles" and 32x32 but shows "door_0". The iron ore, with
// nothing published, is the control.
TEST_F(Replicated_Block_Presentation_Test, TheDefaultObjectsSetSpriteFieldsOverrideTheBuiltInOnes) {
  load_chunk(make_chunk_key(0, 0));
  // As a reloaded file would give them: the tree only a size, the door only a cell.
  Tree tree{};
  // Only the size is set; the sheet and cell left at their defaults must not blank the built-in
  // ones.
  tree.block.sprite.size = {48, 96};
  ASSERT_TRUE(publish_reloaded_cdo(&type_info_Tree, &tree));
  Door door{};
  door.block.sprite.texture_cell = string_view_of("door_0");
  // Both objects must be published before the message is delivered, because a block takes its
  // sprite when it enters the client.
  ASSERT_TRUE(publish_reloaded_cdo(&type_info_Door, &door));

  Packet message;
  packet_begin_replication(message, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  write_block_entry(message, make_block<Tree>(1, {1, 1}));
  write_block_entry(message, make_block<Door>(2, {2, 1}));
  write_block_entry(message, make_block<IronOre>(3, {3, 1}));
  deliver(message);

  expect_sprite(1, {"tree_0", "0", {48, 96}});
  expect_sprite(2, {"tiles", "door_0", {32, 32}});
  expect_sprite(3, {"tree_0", "0", {32, 32}});
}

}  // namespace
}  // namespace replicated_block_presentation_test
