// The client's exchange order store: the recent-trade list's order, duplicates and cap, order
// records replaced by id and owned by their tables, and the clears.
#include <gtest/gtest.h>

#include <vector>

#include "engine/array.h"
#include "targets/client/stores/exchange_order_store.h"

namespace exchange_order_store_test {
namespace {

// Fields not set here are zero. The price has a default so that a test can send the same id with
// another price and see which record was kept.
Transaction fill(u64 id, s64 price = 10) {
  Transaction transaction{};
  transaction.id = id;
  transaction.price = price;
  transaction.volume = 1;
  return transaction;
}

// The owner id is derived from the order id, so a test can check it without passing it in: order 7
// belongs to owner 47.
BidOrder bid(u64 id, s64 price, s64 volume) {
  BidOrder order{};
  order.id = id;
  order.order.owner_id = 40 + id;
  order.order.price = price;
  order.order.volume = volume;
  return order;
}

// Asks use 80 + id where bids use 40 + id, so a bid and an ask with the same order id still have
// different owners: 47 and 87 for id 7.
AskOrder ask(u64 id, s64 price, s64 volume) {
  AskOrder order{};
  order.id = id;
  order.order.owner_id = 80 + id;
  order.order.price = price;
  order.order.volume = volume;
  return order;
}

class Exchange_Order_Store : public ::testing::Test {
 protected:
  // Three releases are needed because none covers the others: clearing the orders leaves
  // recent_fills as it is, so that array is freed by hand.
  void TearDown() override {
    clear_exchange_orders(&exchange_);
    clear_exchange_items(&exchange_);
    array_free(exchange_.recent_fills);
  }

  // Returns the ids in stored order, so a single vector comparison checks order, duplicates and
  // count together.
  std::vector<u64> fill_ids() const {
    std::vector<u64> ids;
    for (const Transaction& transaction : exchange_.recent_fills) ids.push_back(transaction.id);
    return ids;
  }

  Exchange exchange_{};
};

TEST_F(Exchange_Order_Store, RecentFillsStayInAscendingIdOrderWithoutDuplicates) {
  // The ids 5, 3, 9 cover an insert into an empty list, one before the front and one after the
  // end.
  add_recent_fill(&exchange_, fill(5));
  add_recent_fill(&exchange_, fill(3));
  add_recent_fill(&exchange_, fill(9));
  EXPECT_EQ(fill_ids(), (std::vector<u64>{3, 5, 9}));

  add_recent_fill(&exchange_, fill(5, 999));  // the same trade again
  EXPECT_EQ(fill_ids(), (std::vector<u64>{3, 5, 9}));
  // The price is still 10, not 999: a repeated trade is dropped and the first record stays. Orders
  // behave the other way round and take the new values.
  EXPECT_EQ(exchange_.recent_fills[1].price, 10);

  // Ids compare as unsigned: the top bit set is the largest, not a negative one.
  add_recent_fill(&exchange_, fill(0x8000000000000000ull));
  // Read as signed, the id added just before would be the most negative one and would sort ahead
  // of 1. The expected list has 1 in front and that id last.
  add_recent_fill(&exchange_, fill(1));
  EXPECT_EQ(fill_ids(), (std::vector<u64>{1, 3, 5, 9, 0x8000000000000000ull}));
}

TEST_F(Exchange_Order_Store, RecentFillsKeepTheSixtyFourHighestIds) {
  // 101 to 164 is 64 ids, which fills the list to its cap without pushing anything out.
  for (u64 id = 101; id <= 164; id++) add_recent_fill(&exchange_, fill(id));
  ASSERT_EQ(exchange_.recent_fills.count, EXCHANGE_RECENT_FILLS_MAX);

  add_recent_fill(&exchange_, fill(7));  // lower than every held trade: gone at once
  ASSERT_EQ(exchange_.recent_fills.count, 64);
  // Both ends are unchanged, so trade 7 neither went in nor cost a held trade its place.
  EXPECT_EQ(exchange_.recent_fills[0].id, 101u);
  EXPECT_EQ(exchange_.recent_fills[63].id, 164u);

  add_recent_fill(&exchange_, fill(200));  // higher than all: the lowest goes
  ASSERT_EQ(exchange_.recent_fills.count, 64);
  // 200 went in at the end and 101 left from the front, so the list now starts at 102.
  EXPECT_EQ(exchange_.recent_fills[0].id, 102u);
  EXPECT_EQ(exchange_.recent_fills[63].id, 200u);

  // Both ids lie inside the held range of 102 to 200. A repeat on a full list must be recognised
  // before room is made for it, or a held trade would be lost for nothing.
  add_recent_fill(&exchange_, fill(150));  // held already
  add_recent_fill(&exchange_, fill(130));  // held already
  ASSERT_EQ(exchange_.recent_fills.count, 64);
  std::vector<u64> ids = fill_ids();
  // Strictly less rejects equal neighbours too, so this checks for duplicates as well as order.
  for (size_t i = 1; i < ids.size(); i++) EXPECT_LT(ids[i - 1], ids[i]) << i;
}

TEST_F(Exchange_Order_Store, AnOrderIdAlreadyStoredIsReplacedByTheNewValues) {
  add_bid(&exchange_, bid(7, 10, 2));
  // Only the pointer from the second add is used from here on, because that add replaces the
  // record stored by the first.
  BidOrder* stored = add_bid(&exchange_, bid(7, 12, 5));
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(exchange_.bid_orders, nullptr);
  EXPECT_EQ(exchange_.bid_orders->orders.count(), 1);
  // The table holds pointers to orders, so find returns a pointer to a pointer: null means the id
  // is absent, and one dereference gives the stored order.
  BidOrder** found = exchange_.bid_orders->orders.find(7);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, stored);
  EXPECT_EQ(stored->order.price, 12);
  EXPECT_EQ(stored->order.volume, 5);
  EXPECT_EQ(stored->order.owner_id, 47u);

  // Bids and asks live in separate tables, so id 7 can be present in both, and each table still
  // counts one.
  add_ask(&exchange_, ask(7, 30, 1));
  AskOrder* stored_ask = add_ask(&exchange_, ask(7, 31, 4));
  ASSERT_NE(exchange_.ask_orders, nullptr);
  EXPECT_EQ(exchange_.ask_orders->orders.count(), 1);
  EXPECT_EQ(*exchange_.ask_orders->orders.find(7), stored_ask);
  EXPECT_EQ(stored_ask->order.price, 31);
  EXPECT_EQ(stored_ask->order.volume, 4);
}

TEST_F(Exchange_Order_Store, StoredOrdersAreCopiesWithTheirKinds) {
  BidOrder received = bid(3, 10, 2);
  received.order.item_type = item_index_to_type(ITEM_TYPE::LOG);
  received.order.time.low = 123;
  BidOrder* stored = add_bid(&exchange_, received);
  ASSERT_NE(stored, nullptr);
  // The store keeps its own record. The caller's order is a local variable here, so keeping its
  // address would leave a dangling pointer once the caller returned.
  EXPECT_NE(stored, &received);
  // The two type fields differ on purpose: the object type is Order for the embedded part, while
  // order_type tells which side the record is on.
  EXPECT_EQ(stored->order.object.object_type, type_of<Order>());
  EXPECT_EQ(stored->order.order_type, type_of<BidOrder>());
  EXPECT_EQ(stored->order.item_type, item_index_to_type(ITEM_TYPE::LOG));
  EXPECT_EQ(stored->order.time.low, 123u);

  AskOrder* stored_ask = add_ask(&exchange_, ask(3, 10, 2));
  ASSERT_NE(stored_ask, nullptr);
  EXPECT_EQ(stored_ask->order.order_type, type_of<AskOrder>());

  // A null exchange is accepted: the order adds return null, and the fill call below has no result
  // to check, so it only has to return.
  EXPECT_EQ(add_bid(nullptr, received), nullptr);
  EXPECT_EQ(add_ask(nullptr, ask(1, 1, 1)), nullptr);
  add_recent_fill(nullptr, fill(1));
}

TEST_F(Exchange_Order_Store, ClearingAndRefillingTwiceLeavesExactlyTheLastSnapshot) {
  // Id 5 is in the last two snapshots with different values (price 14, then 20), and the first
  // snapshot is longer than the last, so a leftover record would show in either a value or a
  // count.
  const std::vector<BidOrder> snapshots[] = {
      {bid(1, 10, 1), bid(2, 11, 1), bid(3, 12, 1)},
      {bid(4, 13, 1), bid(5, 14, 1)},
      {bid(5, 20, 9), bid(6, 21, 9)},
  };
  for (const std::vector<BidOrder>& snapshot : snapshots) {
    clear_exchange_orders(&exchange_);
    // A clear sets the table pointers themselves to null, so readers must check the pointer before
    // using a table. The first pass also clears an exchange that never held an order.
    EXPECT_EQ(exchange_.bid_orders, nullptr);
    EXPECT_EQ(exchange_.ask_orders, nullptr);
    for (const BidOrder& order : snapshot) {
      add_bid(&exchange_, order);
      // The ask is priced one above its bid, so a mix-up between the tables would show: in the
      // last snapshot order 5 is a bid at 20 and an ask at 21.
      add_ask(&exchange_, ask(order.id, order.order.price + 1, order.order.volume));
    }
  }
  ASSERT_NE(exchange_.bid_orders, nullptr);
  ASSERT_NE(exchange_.ask_orders, nullptr);
  EXPECT_EQ(exchange_.bid_orders->orders.count(), 2);
  EXPECT_EQ(exchange_.ask_orders->orders.count(), 2);
  for (const BidOrder& order : snapshots[2]) {
    BidOrder** found = exchange_.bid_orders->orders.find(order.id);
    ASSERT_NE(found, nullptr) << order.id;
    EXPECT_EQ((*found)->order.price, order.order.price);
    AskOrder** found_ask = exchange_.ask_orders->orders.find(order.id);
    ASSERT_NE(found_ask, nullptr) << order.id;
    EXPECT_EQ((*found_ask)->order.price, order.order.price + 1);
  }
  // Clearing the orders leaves the trade list alone: the window's open empties that.
  add_recent_fill(&exchange_, fill(1));
  clear_exchange_orders(&exchange_);
  EXPECT_EQ(exchange_.recent_fills.count, 1);
}

TEST_F(Exchange_Order_Store, ClearingItemsDropsSlotsWithoutAStoredStack) {
  // None of these slots leads to a stored stack, and the clear must drop them all the same.
  for (u64 stack_id : {0ull, 0ull, 987654ull}) {  // the last names a stack the client does not hold
    ItemSlot slot{};
    slot.stack_id = stack_id;
    array_add(exchange_.item_slots.slots, slot);
  }
  clear_exchange_items(&exchange_);
  EXPECT_EQ(exchange_.item_slots.slots.count, 0);
  // A null data pointer shows that the buffer was let go, not merely emptied for reuse.
  EXPECT_EQ(exchange_.item_slots.slots.data, nullptr);
  // Clearing again, and clearing a null exchange, only have to return without touching anything.
  clear_exchange_items(&exchange_);
  clear_exchange_items(nullptr);
}

}  // namespace
}  // namespace exchange_order_store_test
