// The exchange operations' checks and result codes, deposit and withdrawal tasks, and the
// market services the persistence side uses.
#include <gtest/gtest.h>

#include "exchange_fixture.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/item_runtime_watch.h"
#include "game/simulation/behaviours/behaviour_item_drop.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_release.h"

namespace {

using Result = EXCHANGE_ACTION_RESULT;
using Kind = CommittedWorldObjectKind;

// 4 x 2^61 is 2^63, one more than the largest s64, while 4 x (2^61 - 1) = 2^63 - 4 still fits. The
// two values sit right on either side of the bound.
constexpr s64 TWO_TO_61 = s64(1) << 61;

// Adds access to the task storage and to the host's journal. Task trees are recorded in that
// journal, while exchange changes go to the unit's, so clear_journal does not reset what
// host_changes reads.
class Exchange_Operations_Test : public Exchange_Test {
 protected:
  // Dereferences the storage without a check, so it must not be called once a test has shut the
  // task manager down.
  static TaskStorage& tasks() { return *task_manager.tasks; }
  std::vector<CommittedWorldChange> host_changes(Kind kind) const {
    std::vector<CommittedWorldChange> out;
    for (const CommittedWorldChange& c : game_simulation.authoritative_host.committed_changes.changes) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
  // Returns copies in storage order, so a test can keep them while the storage changes.
  std::vector<ExchangeDepositTask> deposit_tasks() {
    std::vector<ExchangeDepositTask> out;
    for (ExchangeDepositTask& t : tasks()._exchangedeposittask) out.push_back(t);
    return out;
  }
  // Uses up one id to learn the counter's position, then returns the one after it. The answer
  // holds only until the next allocation, and a second call gives a different id.
  u64 peek_next_id() {
    const u64 id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
    return id + 1;
  }
  Player* player(u64 id) { return get_player(id); }
};

}  // namespace

TEST_F(Exchange_Operations_Test, PlacingAnOrderChecksBeforeItReservesAnything) {
  struct Case {
    const char* name;
    bool bid;
    u64 owner;
    const Type_Info* kind;
    s64 price;
    s64 volume;
    Result expected;
  };
  // A bid must pay price x volume, so that product has to fit in s64. An ask reserves only goods,
  // which is why one at 2^62 x 4 is accepted. The limits are tested closely: 100 x 10 uses up the
  // 1000 Gold exactly, 101 x 10 = 1010 is too much, and 11 Log are one more than the player has.
  const Case cases[] = {
      {"bid 4 at 2^61 does not fit s64", true, 1, &type_info_Log, TWO_TO_61, 4, Result::INVALID_REQUEST},
      {"bid 4 at 2^61 - 1 passes the bound", true, 1, &type_info_Log, TWO_TO_61 - 1, 4, Result::INSUFFICIENT_GOLD},
      {"bid for Gold", true, 1, &type_info_Gold, 1, 1, Result::INVALID_REQUEST},
      {"bid for Axe", true, 1, &type_info_Axe, 1, 1, Result::INVALID_REQUEST},
      {"bid for Pickaxe", true, 1, &type_info_Pickaxe, 1, 1, Result::INVALID_REQUEST},
      {"bid for ItemCart", true, 1, &type_info_ItemCart, 1, 1, Result::INVALID_REQUEST},
      {"ask for Gold", false, 1, &type_info_Gold, 1, 1, Result::INVALID_REQUEST},
      {"ask for Axe", false, 1, &type_info_Axe, 1, 1, Result::INVALID_REQUEST},
      {"ask for Pickaxe", false, 1, &type_info_Pickaxe, 1, 1, Result::INVALID_REQUEST},
      {"ask for ItemCart", false, 1, &type_info_ItemCart, 1, 1, Result::INVALID_REQUEST},
      {"bid with volume 0", true, 1, &type_info_Log, 1, 0, Result::INVALID_REQUEST},
      {"ask with price 0", false, 1, &type_info_Log, 0, 1, Result::INVALID_REQUEST},
      {"bid with a negative price", true, 1, &type_info_Log, -3, 1, Result::INVALID_REQUEST},
      {"bid from no player", true, 42, &type_info_Log, 1, 1, Result::INVALID_REQUEST},
      {"bid from owner 0", true, 0, &type_info_Log, 1, 1, Result::INVALID_REQUEST},
      {"bid beyond the free gold", true, 1, &type_info_Log, 101, 10, Result::INSUFFICIENT_GOLD},
      {"ask beyond the free goods", false, 1, &type_info_Log, 1, 11, Result::INSUFFICIENT_ITEMS},
      {"ask whose price x volume exceeds s64", false, 1, &type_info_Log, s64(1) << 62, 4, Result::OK},
      {"bid that fits", true, 1, &type_info_Bread, 100, 10, Result::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    put(1, &type_info_Gold, 1000);
    put(1, &type_info_Log, 10);
    const Result got = c.bid ? exchange_place_bid(exchange, c.owner, c.kind, c.price, c.volume)
                             : exchange_place_ask(exchange, c.owner, c.kind, c.price, c.volume);
    EXPECT_EQ(got, c.expected);
    if (got == Result::OK) {
      // A bid reserves Gold and an ask reserves the goods themselves. The product is computed only
      // for bids, since it would overflow for the ask at 2^62.
      EXPECT_EQ(reserved_of(1, c.bid ? &type_info_Gold : c.kind), c.bid ? c.price * c.volume : c.volume);
      continue;
    }
    // Either table may still be null, as no order has been placed in this fixture.
    EXPECT_TRUE(!exchange->bid_orders || exchange->bid_orders->orders.empty());
    EXPECT_TRUE(!exchange->ask_orders || exchange->ask_orders->orders.empty());
    EXPECT_EQ(free_of(1, &type_info_Gold), 1000);
    EXPECT_EQ(free_of(1, &type_info_Log), 10);
    // The stacks were put in without journaling, so a refused order must leave the count at
    // exactly 0.
    EXPECT_EQ(unit->committed_changes.changes.count, 0);
  }
}

// The Gold can be followed through the test: 20 are reserved for 4 at 5, and the 2 for the second
// bid are released by its cancel. The ask then takes 1 at 5, and cancelling the rest frees 15.
// Only the 5 that were traded are gone, leaving 95.
TEST_F(Exchange_Operations_Test, OnlyTheOwnerCancelsARestingOrder) {
  put(1, &type_info_Gold, 100);
  put(2, &type_info_Log, 10);
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 5, 4), Result::OK);
  const u64 resting = get_best_bid(book())->id;
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 2, 1), Result::OK);
  u64 second = 0;
  // The best bid is the one at 5, so the bid at 2 has to be found by price. Other entries leave
  // `second` as it was.
  for (auto& e : exchange->bid_orders->orders) second = e.value->order.price == 2 ? e.key : second;
  ASSERT_EQ(exchange_cancel_order(exchange, 1, ORDER_TYPE::BIDORDER, second), Result::OK);
  // An ask that fills part of the resting bid, and one more bid that is filled at once.
  ASSERT_EQ(exchange_place_ask(exchange, 2, &type_info_Log, 5, 1), Result::OK);
  u64 filled = 0;
  // This is the only ask placed, so the loop yields its id. It filled at once and is off the book,
  // but its entry in the table is what the "already filled" case needs.
  for (auto& e : exchange->ask_orders->orders) filled = e.key;

  struct Case {
    const char* name;
    u64 owner;
    ORDER_TYPE kind;
    u64 id;
    Result expected;
  };
  // The accepted cancel must stay last. The refusals before it use the same resting order and
  // would prove nothing if it were already cancelled.
  const Case cases[] = {
      {"another player's order", 2, ORDER_TYPE::BIDORDER, resting, Result::INVALID_REQUEST},
      {"an order already cancelled", 1, ORDER_TYPE::BIDORDER, second, Result::INVALID_REQUEST},
      {"an order already filled", 2, ORDER_TYPE::ASKORDER, filled, Result::INVALID_REQUEST},
      {"an id no order has", 1, ORDER_TYPE::BIDORDER, 987654, Result::INVALID_REQUEST},
      {"order kind 0", 1, ORDER_TYPE::NONE, resting, Result::INVALID_REQUEST},
      {"the bid looked up among the asks", 1, ORDER_TYPE::ASKORDER, resting, Result::INVALID_REQUEST},
      {"no player", 42, ORDER_TYPE::BIDORDER, resting, Result::INVALID_REQUEST},
      {"the owner's resting order", 1, ORDER_TYPE::BIDORDER, resting, Result::OK},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange_cancel_order(exchange, c.owner, c.kind, c.id), c.expected) << c.name;
  EXPECT_EQ(get_best_bid(book()), nullptr);
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 0);
  EXPECT_EQ(free_of(1, &type_info_Gold), 100 - 5);
  EXPECT_EQ(exchange_cancel_order(nullptr, 1, ORDER_TYPE::BIDORDER, resting), Result::INVALID_REQUEST);
}

// A request for 12 takes 5, 5 and then the missing 2 from the player's own stacks, one task for
// each source. The larger stacks of 9 are passed over, one because it belongs to player 2 and the
// other because it is RESERVED.
TEST_F(Exchange_Operations_Test, ADepositTakesFromWorldStacksInPoolOrderAllOrNothing) {
  Item_Runtime_Watch world;
  const u64 first = world.put(&type_info_Log, 5, 1, world_tile{vec2l{1, 1}})->id;
  world.put(&type_info_Log, 9, 2, world_tile{vec2l{1, 2}});  // another player's
  const u64 second = world.put(&type_info_Log, 5, 1, world_tile{vec2l{2, 1}})->id;
  ItemStack* reserved = world.put(&type_info_Log, 9, 1, world_tile{vec2l{3, 2}});
  reserved->state = ITEM_STATE::RESERVED;
  const u64 third = world.put(&type_info_Log, 5, 1, world_tile{vec2l{3, 1}})->id;

  ASSERT_EQ(exchange_request_deposit(exchange, player(1), &type_info_Log, 12), Result::TASK_CREATED);
  const std::vector<ExchangeDepositTask> made = deposit_tasks();
  ASSERT_EQ(made.size(), 3u);
  // The sources are expected in the order in which the stacks were put into the world, which here
  // is the pool order.
  const u64 sources[] = {first, second, third};
  const s64 shares[] = {5, 5, 2};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(static_cast<u64>(made[i].itemid), sources[i]);
    EXPECT_EQ(made[i].amount, shares[i]);
    EXPECT_EQ(made[i].item_type_name.view(), "Log");
    EXPECT_EQ(static_cast<u64>(made[i].exchangeid), exchange->block.id);
    EXPECT_EQ(made[i].task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(static_cast<u64>(made[i].task.owner_id), 1u);
    EXPECT_EQ(made[i].task.location, world_tile{exchange->block.pos});
  }
  const std::vector<CommittedWorldChange> trees = host_changes(Kind::TASK_TREE);
  // Each task gets its own tree record, in the same order as the tasks themselves.
  ASSERT_EQ(trees.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(trees[i].id, static_cast<u64>(made[i].task.id));
}

TEST_F(Exchange_Operations_Test, ADepositThatCannotBeCoveredOrStoredLeavesNoTask) {
  Item_Runtime_Watch world;
  world.put(&type_info_Log, 5, 1, world_tile{vec2l{1, 1}});
  world.put(&type_info_Log, 5, 1, world_tile{vec2l{2, 1}});
  // The two stacks hold 10 Log in all, so a request for 12 is refused as a whole and not cut down
  // to what is there.
  EXPECT_EQ(exchange_request_deposit(exchange, player(1), &type_info_Log, 12), Result::INSUFFICIENT_ITEMS);
  EXPECT_EQ(tasks().count, 0);

  // The second task's id is taken already, so its creation fails after the first was stored.
  ExchangeWithdrawTask squatter;
  // The first deposit task gets the peeked id and the second the one after it, which the squatter
  // already holds. Nothing may allocate an id between this line and the request. The squatter is a
  // withdrawal, so it does not show up in deposit_tasks.
  squatter.task.id = task_id{peek_next_id() + 1};
  ASSERT_TRUE(task_storage_add(tasks(), squatter));
  EXPECT_EQ(exchange_request_deposit(exchange, player(1), &type_info_Log, 10), Result::INSUFFICIENT_ITEMS);
  // The one task left is the squatter, so the deposit task that had been stored is gone again and
  // has left no tree record.
  EXPECT_EQ(tasks().count, 1);
  EXPECT_TRUE(deposit_tasks().empty());
  EXPECT_TRUE(host_changes(Kind::TASK_TREE).empty());
  // Empties the collection, so that asserts raised by the forced id clash do not fail the check in
  // TearDown.
  Collected_Asserts::take();

  struct Case {
    const char* name;
    const Type_Info* kind;
    s64 amount;
    bool with_player;
  };
  // The player still has 10 Log in the world, so these are refused for the request itself and not
  // for lack of goods.
  const Case invalid[] = {{"amount 0", &type_info_Log, 0, true},
                          {"an Axe", &type_info_Axe, 1, true},
                          {"no player", &type_info_Log, 1, false}};
  for (const Case& c : invalid) {
    EXPECT_EQ(exchange_request_deposit(exchange, c.with_player ? player(1) : nullptr, c.kind, c.amount),
              Result::INVALID_REQUEST)
        << c.name;
  }
}

TEST_F(Exchange_Operations_Test, AWithdrawalReservesItsAmountAndQueuesOneTask) {
  put(1, &type_info_Gold, 30);
  put(1, &type_info_Bread, 3);
  // Both requests ask for one more than is there. The code depends on the kind: Gold has its own
  // result, other goods share INSUFFICIENT_ITEMS.
  EXPECT_EQ(exchange_request_withdraw(exchange, player(1), &type_info_Gold, 31), Result::INSUFFICIENT_GOLD);
  EXPECT_EQ(exchange_request_withdraw(exchange, player(1), &type_info_Bread, 4), Result::INSUFFICIENT_ITEMS);
  EXPECT_EQ(tasks().count, 0);

  ASSERT_EQ(exchange_request_withdraw(exchange, player(1), &type_info_Gold, 20), Result::TASK_CREATED);
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 20);
  ASSERT_EQ(tasks().count, 1);
  // Refers to the task inside the storage, so it must not be read after the task manager is shut
  // down further on.
  const ExchangeWithdrawTask& task = *tasks()._exchangewithdrawtask.begin();
  EXPECT_EQ(task.amount, 20);
  EXPECT_EQ(task.item_type_name.view(), "Gold");
  EXPECT_EQ(host_changes(Kind::TASK_TREE).size(), 1u);

  // Without a task storage the reservation is given back.
  deinit_task_manager(&task_manager);
  // The 3 Bread would cover the 2 asked for, so this refusal comes from the missing storage
  // although the code is INSUFFICIENT_ITEMS. TearDown shuts the task manager down once more after
  // this test.
  EXPECT_EQ(exchange_request_withdraw(exchange, player(1), &type_info_Bread, 2), Result::INSUFFICIENT_ITEMS);
  EXPECT_EQ(reserved_of(1, &type_info_Bread), 0);
  EXPECT_EQ(free_of(1, &type_info_Bread), 3);
}

TEST_F(Exchange_Operations_Test, OnlyRemovedOrdersAreDroppedAfterProjection) {
  put(1, &type_info_Gold, 100);
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 5, 4), Result::OK);
  BidOrder* bid = get_best_bid(book());
  const u64 id = bid->id;
  // An order still on the book must not be dropped, and the call reports that with false. The
  // wrong side and id 0 are refused in the same way.
  EXPECT_FALSE(remove_projected_exchange_order(exchange, ORDER_TYPE::BIDORDER, id));
  EXPECT_EQ(get_bid_order(exchange, id), bid);
  EXPECT_FALSE(remove_projected_exchange_order(exchange, ORDER_TYPE::ASKORDER, id));
  EXPECT_FALSE(remove_projected_exchange_order(exchange, ORDER_TYPE::BIDORDER, 0));
  EXPECT_FALSE(exchange_authoritative_runtime_is_empty(exchange));

  ASSERT_EQ(exchange_cancel_order(exchange, 1, ORDER_TYPE::BIDORDER, id), Result::OK);
  EXPECT_EQ(get_bid_order(exchange, id), bid) << "a cancelled order is still found until it is dropped";
  // Only now does the order leave the table. The pointer `bid` is not used after this.
  EXPECT_TRUE(remove_projected_exchange_order(exchange, ORDER_TYPE::BIDORDER, id));
  EXPECT_EQ(get_bid_order(exchange, id), nullptr);

  // TearDown makes this call again on the same exchange, so it has to tolerate being repeated.
  deinit_exchange_authoritative_runtime(exchange);
  EXPECT_TRUE(exchange_authoritative_runtime_is_empty(exchange));
}

TEST_F(Exchange_Operations_Test, ChangeRecordsNeedAnExchangeIdAndAnObjectId) {
  EXPECT_FALSE(record_exchange_order_changed(exchange, ORDER_TYPE::BIDORDER, 0, CommittedWorldOperation::CREATE));
  EXPECT_FALSE(record_exchange_order_changed(exchange, ORDER_TYPE::NONE, 7, CommittedWorldOperation::CREATE));
  EXPECT_FALSE(record_exchange_assets_changed(exchange, 0));
  EXPECT_FALSE(record_exchange_committed_change(exchange, Kind::EXCHANGE_ASSETS, 7, CommittedWorldOperation::NONE));
  const u64 id = exchange->block.id;
  // The id is cleared only for the one refused call and put back straight away, because the checks
  // below and TearDown work with this exchange.
  exchange->block.id = 0;
  EXPECT_FALSE(record_exchange_assets_changed(exchange, 7));
  exchange->block.id = id;
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
  // No ask with id 7 exists. Recording checks that ids, kind and operation are given, not that the
  // order is there.
  EXPECT_TRUE(record_exchange_order_changed(exchange, ORDER_TYPE::ASKORDER, 7, CommittedWorldOperation::CREATE));
  EXPECT_EQ(change_for(Kind::EXCHANGE_ASK_ORDER, 7)->scope_id, id);

  // These kinds cannot be traded and so have no book. The loop after this one checks the reverse:
  // each tradeable kind leads through its index to a book that carries the same kind.
  for (ITEM_TYPE kind : {ITEM_TYPE::NONE, ITEM_TYPE::GOLD, ITEM_TYPE::AXE, ITEM_TYPE::PICKAXE, ITEM_TYPE::ITEMCART}) {
    EXPECT_EQ(orderbook_set_get(&exchange->books, kind), nullptr) << static_cast<int>(kind);
  }
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const Type_Info* kind = exchange_tradeable_kind_at(i);
    EXPECT_TRUE(exchange_item_is_tradeable(kind));
    EXPECT_EQ(orderbook_set_get(&exchange->books, item_type_to_index(kind))->item_type, kind);
  }
}

TEST_F(Exchange_Operations_Test, AnOrderQuoteReachesThePricingWithItsRemainingVolume) {
  // The quotes are global state, so they are cleared first to make the count of 1 meaningful, and
  // again at the end so that none are left for other tests.
  economy_reset_runtime(false);
  put(1, &type_info_Gold, 100);
  put(2, &type_info_Log, 1);
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 5, 4), Result::OK);
  ASSERT_EQ(exchange_place_ask(exchange, 2, &type_info_Log, 5, 1), Result::OK);
  BidOrder* bid = get_best_bid(book());
  // The ask has taken 1 of the 4, so the quote must carry the remaining 3 and not the volume the
  // bid was placed with.
  project_exchange_order_quote(exchange, &bid->order, bid->id, true);
  ASSERT_EQ(economy_runtime.quotes.count, 1);
  const EconomyOrderQuote& quote = economy_runtime.quotes[0];
  EXPECT_EQ(quote.exchange_id, exchange->block.id);
  EXPECT_EQ(quote.order_id, bid->id);
  EXPECT_EQ(quote.owner_id, 1u);
  EXPECT_EQ(quote.item_type, &type_info_Log);
  EXPECT_EQ(quote.price, 5);
  EXPECT_EQ(quote.volume, 3);
  EXPECT_TRUE(quote.is_bid);
  economy_reset_runtime(false);
}

// A withdrawal whose reservation was lost (a restart between its task row and its custody) must
// not take the Gold that backs a resting bid, and the cancel that follows frees only what the
// task can still hold. A requeued withdrawal is still pending and keeps its reservation.
TEST_F(Exchange_Operations_Test, AWithdrawalNeverTakesWhatBacksAnOrder) {
  // The bid for 5 at 10 reserves 50 of the 80 Gold, leaving 30 free. Those 50 are what the
  // withdrawals below must not touch.
  put(1, &type_info_Gold, 80);
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Flour, 10, 5), Result::OK);
  ASSERT_EQ(reserved_of(1, &type_info_Gold), 50);

  struct Case {
    s64 reserved_for_task;  // what is left of the task's own reservation
    s64 amount_after;       // what the task still holds after the refusal
  };
  // In the second case 60 Gold are reserved, of which 50 back the bid, so only 10 can belong to
  // the task. Its amount is cut from 25 to 10. In the first case nothing is left for it, and the
  // amount becomes 0.
  for (const Case& c : {Case{0, 0}, Case{10, 10}}) {
    SCOPED_TRACE(c.reserved_for_task);
    if (c.reserved_for_task > 0) {
      ASSERT_TRUE(reserve_exchange_asset(exchange, 1, &type_info_Gold, c.reserved_for_task));
    }
    // Creating the task this way reserves nothing, so the line above decides how much of its
    // reservation survives.
    ExchangeWithdrawTask* task = create_exchange_withdraw_task_unpublished(exchange, &type_info_Gold, 25, 1);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(withdraw_from_exchange(nullptr, task), BehaviourReturnType::FAILURE);
    EXPECT_EQ(task->amount, c.amount_after);
    EXPECT_EQ(reserved_of(1, &type_info_Gold), 50 + c.reserved_for_task);
    // The cancel releases what the task says it holds. If the amount were still 25, Gold behind
    // the bid would be freed too.
    task_cancel_payload(&task->task);
    EXPECT_EQ(reserved_of(1, &type_info_Gold), 50) << "the bid keeps its backing";
    EXPECT_EQ(free_of(1, &type_info_Gold), 30);
  }

  ASSERT_EQ(exchange_request_withdraw(exchange, player(1), &type_info_Gold, 20), Result::TASK_CREATED);
  ExchangeWithdrawTask* queued = nullptr;
  for (ExchangeWithdrawTask& t : tasks()._exchangewithdrawtask) {
    // The tasks from the loop above may still be in the storage, so the new one is picked by its
    // amount.
    if (t.amount == 20) queued = &t;
  }
  ASSERT_NE(queued, nullptr);
  ASSERT_TRUE(task_return_to_queue(&queued->task, 0));
  // 50 for the bid and 20 for the withdrawal. Going back to the queue must not release the task's
  // share.
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 70);
}
