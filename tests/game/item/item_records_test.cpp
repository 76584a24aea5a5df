// Item owners, revisions and tool abilities over the kinds' own defaults.
#include <gtest/gtest.h>

#include <cstdint>

#include "game/item/item_records.h"

namespace {

TEST(Item_Records, ToolCapabilityCases) {
  Axe axe;
  Pickaxe pickaxe;
  Log log;
  Item wide;  // count above four: only the four entries are scanned
  wide.tool.capability_count = 7;
  // Index 3 is the last of the four entries, so a match here at minimum power 5 shows that the
  // scan reaches the end of the array.
  wide.tool.capabilities[3] = ToolCapability{TOOL_ACTION::MINING, 3.0f, 5};
  Item uncounted;  // count 0: no tool even though the first entry names an action
  uncounted.tool.capabilities[0] = ToolCapability{TOOL_ACTION::WOODCUTTING, 2.0f, 1};
  // A row holds only a pointer to its item, so the items above must stay alive through the loop.
  // The minimum is signed: the axe has power 1, so it passes at 1 and fails at 2, while -5 must
  // still match the pickaxe. Read as unsigned, -5 would be a huge number above the power of the
  // pickaxe.
  struct Row {
    const char* name;
    const Item* item;
    TOOL_ACTION action;
    s32 min_power;
    bool found;
  } rows[] = {
      {"axe_cuts_wood_at_power_1", &axe.item, TOOL_ACTION::WOODCUTTING, 1, true},
      {"axe_too_weak_for_power_2", &axe.item, TOOL_ACTION::WOODCUTTING, 2, false},
      {"axe_does_not_mine", &axe.item, TOOL_ACTION::MINING, 0, false},
      {"pickaxe_mines", &pickaxe.item, TOOL_ACTION::MINING, 1, true},
      {"negative_minimum_compares_signed", &pickaxe.item, TOOL_ACTION::MINING, -5, true},
      {"action_none_never_matches", &log.item, TOOL_ACTION::NONE, -100, false},
      {"log_is_no_tool", &log.item, TOOL_ACTION::WOODCUTTING, 0, false},
      {"count_seven_scans_four_entries", &wide, TOOL_ACTION::MINING, 5, true},
      {"count_zero_scans_nothing", &uncounted, TOOL_ACTION::WOODCUTTING, 0, false},
      {"no_item", nullptr, TOOL_ACTION::WOODCUTTING, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolCapability* capability = tool_capability(row.item, row.action, row.min_power);
    EXPECT_EQ(capability != nullptr, row.found);
  }
  const ToolCapability* cut = tool_capability(&axe.item, TOOL_ACTION::WOODCUTTING, 1);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->work_rate_multiplier, 2.0f);
  EXPECT_EQ(cut->power, 1);
  // The second entry stays at 1.0f, so the 2.0f found above did not come from it.
  EXPECT_EQ(axe.item.tool.capabilities[1].work_rate_multiplier, 1.0f);
}

TEST(Item_Records, LocationsOfOwners) {
  struct Row {
    ItemOwner owner;
    ITEM_LOCATION location;
  } rows[] = {
      {ItemOwner{}, ITEM_LOCATION::NONE},
      {make_simulation_unit_owner(1), ITEM_LOCATION::WORLD},
      {make_workshop_owner(2), ITEM_LOCATION::WORKSHOP},
      {make_entity_owner(3), ITEM_LOCATION::ENTITY},
      {make_exchange_owner(4), ITEM_LOCATION::EXCHANGE},
      {ItemOwner{OWNER_KIND(9), 5}, ITEM_LOCATION::NONE},
  };
  // The owner kind is printed to tell which row failed. Kind 9 is none of the kinds made above it
  // and must fall back to NONE, although its key is 5.
  for (const Row& row : rows) EXPECT_EQ(u8(item_location(row.owner)), u8(row.location)) << u32(row.owner.kind);
  // NONE is 1 and not 0, so a zeroed byte does not read as NONE.
  EXPECT_EQ(u8(ITEM_LOCATION::NONE), 1);
}

TEST(Item_Records, RevisionsNeverReachZero) {
  ItemStack stack;
  EXPECT_EQ(stack.revision, 1u);
  // Adding one to the largest u64 wraps to 0, so the step must pass over zero and land on 1.
  stack.revision = UINT64_MAX;
  advance_item_revision(&stack);
  EXPECT_EQ(stack.revision, 1u);
  stack.revision = 0;
  advance_item_revision(&stack);
  EXPECT_EQ(stack.revision, 1u);
  // A null stack is accepted; there is nothing to compare, so the call only has to return.
  advance_item_revision(nullptr);
  ItemSlot slot;
  EXPECT_EQ(slot.pool_index, -1);
  EXPECT_EQ(u8(slot.state), 0);
  ItemOwnerTransferSnapshot snapshot;
  EXPECT_EQ(snapshot.source_slot.pool_index, -1);
  // A new snapshot holds revision 0, which differs from the 1 that a new stack starts with.
  EXPECT_EQ(snapshot.source_revision, 0u);
}

TEST(Item_Records, SpawnResults) {
  const ItemSpawnResult ok = item_spawn_ok(5, ItemSpawnOperation::UPDATE, 9);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, ItemSpawnError::NONE);
  const ItemSpawnResult failed = item_spawn_error(ItemSpawnError::COUNT_OVERFLOW);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.id, 0u);
  EXPECT_EQ(failed.revision, 0u);
  EXPECT_EQ(failed.operation, ItemSpawnOperation::NONE);
  EXPECT_EQ(failed.error, ItemSpawnError::COUNT_OVERFLOW);
}

}  // namespace
