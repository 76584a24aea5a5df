// Custody over the real item pool: which stacks a reservation, release, consumption and credit
// touch, what they journal, and the amounts one fill moves.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// Adds nothing to Exchange_Test; it only gives these tests a suite name of their own.
class Exchange_Custody_Test : public Exchange_Test {};

}  // namespace

// Reserving walks the free stacks in slot order. The 30 is taken whole by switching its state in
// place, which leaves 60 - 30 = 30 to find; the 50 is cut to 20 and stays free, and a new reserved
// stack holds the other 30.
TEST_F(Exchange_Custody_Test, ReservingSixtyFromThirtyAndFiftyTakesTheFirstWholeAndSplitsTheSecond) {
  const u64 thirty = put(1, &type_info_Gold, 30);
  const u64 fifty = put(1, &type_info_Gold, 50);
  ASSERT_TRUE(reserve_exchange_asset(exchange, 1, &type_info_Gold, 60));

  std::vector<ItemStack> stacks = stacks_of(1, &type_info_Gold);
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].id, thirty);
  EXPECT_EQ(stacks[0].count, 30);
  EXPECT_EQ(stacks[0].state, ITEM_STATE::RESERVED);
  // A stack changed in place goes from revision 1 to 2, while the split-off stack below starts at
  // 1.
  EXPECT_EQ(stacks[0].revision, 2u);
  EXPECT_EQ(stacks[1].id, fifty);
  EXPECT_EQ(stacks[1].count, 20);
  EXPECT_EQ(stacks[1].state, ITEM_STATE::NONE);
  EXPECT_EQ(stacks[2].count, 30);
  EXPECT_EQ(stacks[2].state, ITEM_STATE::RESERVED);
  EXPECT_EQ(stacks[2].revision, 1u);
  EXPECT_EQ(free_of(1, &type_info_Gold), 20);
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 60);

  // Both existing stacks are journalled as updates, including the one that only shrank, and the
  // split-off stack as a creation. Without that CREATE, a reader of the journal would see 30 gold
  // vanish.
  EXPECT_EQ(change_for(Kind::ITEM, thirty)->operation, Op::UPDATE);
  EXPECT_EQ(change_for(Kind::ITEM, fifty)->operation, Op::UPDATE);
  ASSERT_NE(change_for(Kind::ITEM, stacks[2].id), nullptr);
  EXPECT_EQ(change_for(Kind::ITEM, stacks[2].id)->operation, Op::CREATE);
  // One more entry records that the holdings changed. Its id is the player and its scope is the
  // exchange's block.
  const CommittedWorldChange* assets = change_for(Kind::EXCHANGE_ASSETS, 1);
  ASSERT_NE(assets, nullptr);
  EXPECT_EQ(assets->scope_id, exchange->block.id);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// Every operation has to check the full amount before it touches a stack, since a refusal must
// leave counts, states, revisions and the journal as they were.
TEST_F(Exchange_Custody_Test, RefusedOperationsChangeAndRecordNothing) {
  struct Case {
    const char* name;
    bool (*call)(Exchange*);
  };
  // The limits follow from the stacks put below: 30 + 50 = 80 is free, so 81 is too much, and 5 is
  // reserved, so 6 is too much. The destroyed stack of 7 counts for neither; were it counted as
  // reserved, 12 would be there and releasing 6 would pass.
  const Case cases[] = {
      {"reserve 0", [](Exchange* e) { return reserve_exchange_asset(e, 1, &type_info_Gold, 0); }},
      {"reserve more than free", [](Exchange* e) { return reserve_exchange_asset(e, 1, &type_info_Gold, 81); }},
      {"reserve another player's gold", [](Exchange* e) { return reserve_exchange_asset(e, 2, &type_info_Gold, 1); }},
      {"reserve another kind", [](Exchange* e) { return reserve_exchange_asset(e, 1, &type_info_Log, 1); }},
      {"release more than reserved", [](Exchange* e) { return release_exchange_asset(e, 1, &type_info_Gold, 6); }},
      {"release a negative amount", [](Exchange* e) { return release_exchange_asset(e, 1, &type_info_Gold, -1); }},
      {"consume more than reserved", [](Exchange* e) { return consume_reserved_exchange_asset(e, 1, &type_info_Gold, 6); }},
      {"credit a negative amount", [](Exchange* e) { return credit_exchange_asset(e, 1, &type_info_Gold, -1); }},
      {"no exchange", [](Exchange*) { return reserve_exchange_asset(nullptr, 1, &type_info_Gold, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    put(1, &type_info_Gold, 30);
    put(1, &type_info_Gold, 50);
    put(1, &type_info_Gold, 5, ITEM_STATE::RESERVED);
    put(1, &type_info_Gold, 7, ITEM_STATE::DESTROYED_AND_RESERVED);
    // Held by value, so later changes to the pool cannot alter the copy being compared.
    const std::vector<ItemStack> before = stacks_of(1, &type_info_Gold);
    EXPECT_FALSE(c.call(exchange));
    const std::vector<ItemStack> after = stacks_of(1, &type_info_Gold);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
      EXPECT_EQ(after[i].count, before[i].count);
      EXPECT_EQ(after[i].state, before[i].state);
      EXPECT_EQ(after[i].revision, before[i].revision);
    }
    EXPECT_EQ(unit->committed_changes.changes.count, 0);
  }
}

// One pool is carried through all the steps, so each amount depends on the step before. It starts
// with 10 + 4 reserved and 3 + 9 free; clearing the journal between steps keeps an older entry
// from satisfying a later check.
TEST_F(Exchange_Custody_Test, ReleaseConsumeAndCreditTouchTheStacksInSlotOrder) {
  const u64 reserved_ten = put(1, &type_info_Gold, 10, ITEM_STATE::RESERVED);
  const u64 reserved_four = put(1, &type_info_Gold, 4, ITEM_STATE::RESERVED);
  const u64 free_three = put(1, &type_info_Gold, 3);
  const u64 free_nine = put(1, &type_info_Gold, 9);

  // Releasing 0 changes no stack but still says the holdings changed.
  ASSERT_TRUE(release_exchange_asset(exchange, 1, &type_info_Gold, 0));
  EXPECT_EQ(change_for(Kind::ITEM, reserved_ten), nullptr);
  EXPECT_NE(change_for(Kind::EXCHANGE_ASSETS, 1), nullptr);
  clear_journal();

  // Consuming exactly the first stack's count destroys it (still RESERVED).
  ASSERT_TRUE(consume_reserved_exchange_asset(exchange, 1, &type_info_Gold, 10));
  EXPECT_EQ(get_item_raw(reserved_ten)->state, ITEM_STATE::DESTROYED_AND_RESERVED);
  EXPECT_EQ(change_for(Kind::ITEM, reserved_ten)->operation, Op::DESTROY);
  clear_journal();

  // Consuming less reduces the next one.
  ASSERT_TRUE(consume_reserved_exchange_asset(exchange, 1, &type_info_Gold, 1));
  EXPECT_EQ(get_item_raw(reserved_four)->count, 3);
  EXPECT_EQ(change_for(Kind::ITEM, reserved_four)->operation, Op::UPDATE);

  // Releasing part of a reserved stack splits a free stack off it.
  ASSERT_TRUE(release_exchange_asset(exchange, 1, &type_info_Gold, 2));
  EXPECT_EQ(get_item_raw(reserved_four)->count, 1);
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 1);
  EXPECT_EQ(free_of(1, &type_info_Gold), 3 + 9 + 2);

  // A credit goes to the first free stack although others exist.
  ASSERT_TRUE(credit_exchange_asset(exchange, 1, &type_info_Gold, 6));
  EXPECT_EQ(get_item_raw(free_three)->count, 9);
  EXPECT_EQ(get_item_raw(free_nine)->count, 9);

  // A credit of 0 records nothing; one with no free stack of the kind makes a new stack.
  clear_journal();
  ASSERT_TRUE(credit_exchange_asset(exchange, 1, &type_info_Bread, 0));
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
  // Player 2 has no Bread at all, so there is no stack to add to and the credit must create one.
  ASSERT_TRUE(credit_exchange_asset(exchange, 2, &type_info_Bread, 4));
  ASSERT_EQ(stacks_of(2, &type_info_Bread).size(), 1u);
  EXPECT_EQ(stacks_of(2, &type_info_Bread)[0].count, 4);
  EXPECT_EQ(change_for(Kind::ITEM, stacks_of(2, &type_info_Bread)[0].id)->operation, Op::CREATE);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// The bid limit is 10, the fill price 8 and the volume 5. The buyer's 10 * 5 = 50 reserved gold is
// used up; 8 * 5 = 40 goes to the seller and the difference of 10 returns to the buyer as free
// gold. The 5 Log move from the seller's reserved stock to the buyer's free stock.
TEST_F(Exchange_Custody_Test, AFillOfFiveAtEightForABidOfTenMovesExactlyTheseAmounts) {
  put(1, &type_info_Gold, 50, ITEM_STATE::RESERVED);
  put(1, &type_info_Gold, 7);
  put(2, &type_info_Log, 5, ITEM_STATE::RESERVED);
  ASSERT_TRUE(settle_exchange_fill(exchange, &type_info_Log, 1, 2, 10, 8, 5));
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 0);
  EXPECT_EQ(free_of(1, &type_info_Gold), 7 + 10);
  EXPECT_EQ(free_of(1, &type_info_Log), 5);
  EXPECT_EQ(free_of(2, &type_info_Gold), 40);
  EXPECT_EQ(reserved_of(2, &type_info_Log), 0);
  EXPECT_EQ(free_of(2, &type_info_Log), 0);
}

// Settlement touches both players, so a shortage on either side has to be found before anything
// moves. The first attempt needs 10 * 5 = 50 reserved gold and finds 49.
TEST_F(Exchange_Custody_Test, ASettlementThatCannotCompleteChangesNothing) {
  put(1, &type_info_Gold, 49, ITEM_STATE::RESERVED);
  put(2, &type_info_Log, 5, ITEM_STATE::RESERVED);
  EXPECT_FALSE(settle_exchange_fill(exchange, &type_info_Log, 1, 2, 10, 8, 5)) << "buyer short of gold";
  put(1, &type_info_Gold, 1, ITEM_STATE::RESERVED);
  EXPECT_FALSE(settle_exchange_fill(exchange, &type_info_Log, 1, 2, 10, 8, 6)) << "seller short of goods";
  // The buyer's 49 + 1 and the seller's 5 are all still reserved, and the empty journal shows that
  // no step was made and then undone.
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 50);
  EXPECT_EQ(reserved_of(2, &type_info_Log), 5);
  EXPECT_EQ(free_of(2, &type_info_Gold), 0);
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
}
