// Matching against the real item pools and the unit journal: which records each order gets,
// the trades appended, price-time priority, self-trades, joining and cancelling levels, and a
// settlement that fails in the middle of a placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exchange_fixture.h"
#include "game/simulation/market/exchange_operations.h"
#include "support/log_capture.h"

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// One order to place, in Log. `bid` picks between exchange_place_bid and exchange_place_ask, and
// `owner` has to be a player the test has funded, or the placement is refused.
struct Order_Spec {
  bool bid;
  u64 owner;
  s64 price;
  s64 volume;
};
// `order` indexes the placed orders: the resting ones in order, then the arriving one.
struct Expected_Record {
  // Index into `ids` and `sides`, so with two resting orders 0 and 1 are those two and 2 is the
  // arriving one.
  size_t order;
  Op operation;
  // Volume left on the order object after the placement. It is read for DESTROY records too, where
  // a completely filled order shows 0.
  s64 volume_after;
};
// Trades are compared by position, so a case lists them in the order in which matching appends
// them to the fillbook.
struct Expected_Trade {
  s64 price;
  s64 volume;
  u64 buyer;
  u64 seller;
};
// `records` must name each order the arriving one touches, itself included, because the number of
// journaled order changes is compared as well. A resting order that stays untouched must be left
// out.
struct Matching_Case {
  const char* name;
  std::vector<Order_Spec> resting;
  Order_Spec arriving;
  std::vector<Expected_Record> records;
  std::vector<Expected_Trade> trades;
};

class Exchange_Matching_Test : public Exchange_Test {
 protected:
  // Gives the player enough free Gold and Log to act on either side. The stacks go in through put,
  // so they leave no journal records.
  void fund(u64 owner) {
    put(owner, &type_info_Gold, 1000);
    put(owner, &type_info_Log, 100);
  }
  // The id of the order just placed (the newest of its side's table).
  u64 place(const Order_Spec& spec) {
    // Placement returns only a result code, so the new id is found by comparing the newest id
    // before and after. This relies on ids growing across both sides, and on an order that fills
    // at once still being in its table afterwards.
    const u64 before = newest_id();
    EXCHANGE_ACTION_RESULT r = spec.bid ? exchange_place_bid(exchange, spec.owner, &type_info_Log, spec.price, spec.volume)
                                        : exchange_place_ask(exchange, spec.owner, &type_info_Log, spec.price, spec.volume);
    EXPECT_EQ(r, EXCHANGE_ACTION_RESULT::OK);
    const u64 id = newest_id();
    EXPECT_GT(id, before);
    return id;
  }
  // Looks through both tables because bids and asks are compared by one growing id. A table
  // pointer can be null before the first order of that side, and with no orders at all the result
  // is 0.
  u64 newest_id() const {
    u64 newest = 0;
    if (exchange->bid_orders) {
      for (auto& e : exchange->bid_orders->orders) newest = std::max(newest, e.key);
    }
    if (exchange->ask_orders) {
      for (auto& e : exchange->ask_orders->orders) newest = std::max(newest, e.key);
    }
    return newest;
  }
  // Hides the different bid and ask types behind the Order they share. Returns null if that side's
  // table has no such id.
  const Order* order_of(bool bid, u64 id) {
    if (bid) {
      BidOrder* o = get_bid_order(exchange, id);
      return o ? &o->order : nullptr;
    }
    AskOrder* o = get_ask_order(exchange, id);
    return o ? &o->order : nullptr;
  }
};

}  // namespace

TEST_F(Exchange_Matching_Test, RecordsAndTradesOfEachPlacement) {
  // In the first case a bid for 10 at 7 takes 4 at 5 from player 2, then 3 at 6 from player 3, and
  // 10 - 4 - 3 = 3 stays on the book, hence CREATE with 3. An arriving order that fills completely
  // gets a single DESTROY record and no CREATE. The trade price is the resting order's price,
  // whichever side arrives.
  const Matching_Case cases[] = {
      {"bid 10 fills asks of 4 and 3 and rests with 3",
       {{false, 2, 5, 4}, {false, 3, 6, 3}},
       {true, 1, 7, 10},
       {{0, Op::DESTROY, 0}, {1, Op::DESTROY, 0}, {2, Op::CREATE, 3}},
       {{5, 4, 1, 2}, {6, 3, 1, 3}}},
      {"bid 5 fills completely against an ask of 8",
       {{false, 2, 5, 8}},
       {true, 1, 5, 5},
       {{0, Op::UPDATE, 3}, {1, Op::DESTROY, 0}},
       {{5, 5, 1, 2}}},
      {"the earlier of two bids at one price trades first",
       {{true, 1, 5, 3}, {true, 2, 5, 3}},
       {false, 3, 5, 4},
       {{0, Op::DESTROY, 0}, {1, Op::UPDATE, 2}, {2, Op::DESTROY, 0}},
       {{5, 3, 1, 3}, {5, 1, 2, 3}}},
      {"a better price trades before an earlier worse one",
       {{false, 2, 7, 1}, {false, 3, 5, 1}},
       {true, 1, 7, 2},
       {{0, Op::DESTROY, 0}, {1, Op::DESTROY, 0}, {2, Op::DESTROY, 0}},
       {{5, 1, 1, 3}, {7, 1, 1, 2}}},
      {"an ask below the best bid trades at the bid's price",
       {{true, 1, 8, 2}},
       {false, 2, 5, 2},
       {{0, Op::DESTROY, 0}, {1, Op::DESTROY, 0}},
       {{8, 2, 1, 2}}},
      {"a player's bid meets the same player's ask",
       {{false, 1, 5, 2}},
       {true, 1, 5, 2},
       {{0, Op::DESTROY, 0}, {1, Op::DESTROY, 0}},
       {{5, 2, 1, 1}}},
      {"a bid below the best ask rests", {{false, 2, 6, 2}}, {true, 1, 5, 2}, {{1, Op::CREATE, 2}}, {}},
  };
  for (const Matching_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once, so each case first closes the fixture that is open and
    // then builds its own. The last one is closed by gtest. This order keeps SetUp and TearDown
    // paired, and TearDown also checks that the case before broke no invariant.
    TearDown();
    SetUp();
    for (u64 owner = 1; owner <= 3; owner++) fund(owner);
    std::vector<u64> ids;
    std::vector<bool> sides;
    for (const Order_Spec& spec : c.resting) {
      ids.push_back(place(spec));
      sides.push_back(spec.bid);
    }
    // From here the journal holds only what the arriving order causes. The records of the resting
    // orders would otherwise spoil the counts below.
    clear_journal();
    // Trades are counted from this offset, so the check would still hold for a case whose resting
    // orders trade among themselves.
    const s64 trades_before = book()->fillbook.count;
    ids.push_back(place(c.arriving));
    sides.push_back(c.arriving.bid);

    std::vector<CommittedWorldChange> orders = changes_of(Kind::EXCHANGE_BID_ORDER);
    for (const CommittedWorldChange& ask : changes_of(Kind::EXCHANGE_ASK_ORDER)) orders.push_back(ask);
    // Both sides are counted together, so an extra record for an order the case does not list
    // fails here. The loop below only looks up the expected ones.
    ASSERT_EQ(orders.size(), c.records.size());
    for (const Expected_Record& want : c.records) {
      const Kind kind = sides[want.order] ? Kind::EXCHANGE_BID_ORDER : Kind::EXCHANGE_ASK_ORDER;
      const CommittedWorldChange* got = change_for(kind, ids[want.order]);
      ASSERT_NE(got, nullptr) << "order " << want.order;
      EXPECT_EQ(got->operation, want.operation) << "order " << want.order;
      EXPECT_EQ(got->scope_id, exchange->block.id);
      // A filled order must still be found by id. Matching takes it off the book but leaves it in
      // the table, where its final volume can be read.
      const Order* order = order_of(sides[want.order], ids[want.order]);
      ASSERT_NE(order, nullptr);
      EXPECT_EQ(order->volume, want.volume_after) << "order " << want.order;
    }
    // Stops the case on a wrong count, since the loop below indexes the fillbook by the number of
    // expected trades.
    ASSERT_EQ(book()->fillbook.count - trades_before, static_cast<s64>(c.trades.size()));
    EXPECT_EQ(changes_of(Kind::EXCHANGE_TRANSACTION).size(), c.trades.size());
    for (size_t i = 0; i < c.trades.size(); i++) {
      const Transaction& t = book()->fillbook[trades_before + static_cast<s64>(i)];
      EXPECT_EQ(t.price, c.trades[i].price) << "trade " << i;
      EXPECT_EQ(t.volume, c.trades[i].volume) << "trade " << i;
      EXPECT_EQ(t.buyer_id, c.trades[i].buyer) << "trade " << i;
      EXPECT_EQ(t.seller_id, c.trades[i].seller) << "trade " << i;
      EXPECT_EQ(t.item_type, &type_info_Log);
      // Each trade is journaled under its own id, so the right number of transaction records alone
      // would not be enough.
      EXPECT_NE(change_for(Kind::EXCHANGE_TRANSACTION, t.id), nullptr) << "trade " << i;
    }
  }
}

// The bid reserves 10 x 5 = 50 Gold, but the trade costs the ask's 8 x 5 = 40. The other 10 must
// return to the buyer's free Gold, which ends at 60, and nothing may stay reserved for an order
// that is gone.
TEST_F(Exchange_Matching_Test, BidAboveTheAskPaysTheAskPriceAndGetsTheDifferenceBack) {
  put(1, &type_info_Gold, 100);
  put(2, &type_info_Log, 5);
  ASSERT_EQ(exchange_place_ask(exchange, 2, &type_info_Log, 8, 5), EXCHANGE_ACTION_RESULT::OK);
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 10, 5), EXCHANGE_ACTION_RESULT::OK);
  EXPECT_EQ(free_of(1, &type_info_Gold), 100 - 50 + 10);
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 0);
  EXPECT_EQ(free_of(1, &type_info_Log), 5);
  EXPECT_EQ(free_of(2, &type_info_Gold), 40);
  EXPECT_EQ(reserved_of(2, &type_info_Log), 0);
  EXPECT_EQ(get_best_bid(book()), nullptr);
  EXPECT_EQ(get_best_ask(book()), nullptr);
}

TEST_F(Exchange_Matching_Test, AnOrderAtAnExistingPriceJoinsThatLevelAtItsTail) {
  for (u64 owner = 1; owner <= 2; owner++) fund(owner);
  ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 5, 3), EXCHANGE_ACTION_RESULT::OK);
  ASSERT_EQ(exchange_place_bid(exchange, 2, &type_info_Log, 5, 4), EXCHANGE_ACTION_RESULT::OK);
  // Both bids share one level, whose volume is the sum 3 + 4 = 7. The older order is the head and
  // so trades first; the links must agree in both directions and the tail must be the newcomer.
  EXPECT_EQ(orderbook_bid_level_count(book()), 1);
  BidOrder* head = get_best_bid(book());
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->order.owner_id, 1u);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->order.owner_id, 2u);
  EXPECT_EQ(head->next->previous, head);
  EXPECT_EQ(head->limitlevel->tail, head->next);
  EXPECT_EQ(head->limitlevel->volume, 7);
}

TEST_F(Exchange_Matching_Test, CancellingTheOnlyOrderOfAWorseLevelRemovesJustThatLevel) {
  fund(1);
  for (s64 price : {9, 7, 5, 3}) ASSERT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, price, 2), EXCHANGE_ACTION_RESULT::OK);
  // The book hands out only its best order, so the one at price 5 is searched for in the table.
  // The pointer is still read after the cancel, which works because a cancelled order stays in the
  // table.
  BidOrder* at_five = nullptr;
  for (auto& e : exchange->bid_orders->orders) {
    if (e.value->order.price == 5) at_five = e.value;
  }
  ASSERT_NE(at_five, nullptr);
  clear_journal();
  ASSERT_EQ(exchange_cancel_order(exchange, 1, ORDER_TYPE::BIDORDER, at_five->id), EXCHANGE_ACTION_RESULT::OK);
  EXPECT_EQ(orderbook_bid_level_count(book()), 3);
  EXPECT_EQ(get_best_bid(book())->order.price, 9);
  EXPECT_TRUE(at_five->removed);
  EXPECT_EQ(at_five->order.volume, 2) << "a cancelled order keeps its volume";
  const CommittedWorldChange* destroyed = change_for(Kind::EXCHANGE_BID_ORDER, at_five->id);
  ASSERT_NE(destroyed, nullptr);
  EXPECT_EQ(destroyed->operation, Op::DESTROY);
  // The four bids reserved (9 + 7 + 5 + 3) x 2 = 48 Gold, and the cancel gives back the 10 behind
  // the bid at 5, leaving 38.
  EXPECT_EQ(reserved_of(1, &type_info_Gold), (9 + 7 + 3) * 2);
  // The remaining levels still come out best first.
  std::vector<s64> prices;
  // Ends only because each cancel takes the best order off the book. Cancelling through the book
  // also has to release the Gold, as the last check shows.
  while (BidOrder* best = get_best_bid(book())) {
    prices.push_back(best->order.price);
    cancel_bid_order(exchange, best);
  }
  EXPECT_EQ(prices, (std::vector<s64>{9, 7, 3}));
  EXPECT_EQ(reserved_of(1, &type_info_Gold), 0);
}

TEST_F(Exchange_Matching_Test, AFailedSettlementTakesBackTheArrivingOrderAndItsReservation) {
  // The bid for 10 at 5 reserves 50 of the 100 Gold. If the first fill fails, all of it comes
  // back. If the second fails, the first stays settled: 25 Gold are spent for 5 Log, the unused 25
  // are released, and 75 remain.
  struct Case {
    const char* name;
    std::vector<s64> ask_volumes;  // asks at price 5 by players 2, 3, ...
    size_t broken_ask;             // whose reserved goods vanish before the bid arrives
    s64 trades;
    s64 buyer_gold_after;
    s64 buyer_logs_after;
  };
  const Case cases[] = {
      {"the first fill fails", {5}, 0, 0, 100, 0},
      {"the second fill fails after the first settled", {5, 5}, 1, 1, 75, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    put(1, &type_info_Gold, 100);
    std::vector<u64> asks;
    for (size_t i = 0; i < c.ask_volumes.size(); i++) {
      const u64 seller = 2 + i;
      put(seller, &type_info_Log, c.ask_volumes[i]);
      ASSERT_EQ(exchange_place_ask(exchange, seller, &type_info_Log, 5, c.ask_volumes[i]), EXCHANGE_ACTION_RESULT::OK);
      // The ask just placed has the highest key in the table, so the maximum is its id.
      asks.push_back(0);
      for (auto& e : exchange->ask_orders->orders) asks.back() = std::max(asks.back(), e.key);
    }
    const u64 broken_seller = 2 + c.broken_ask;
    // Takes the seller's reserved goods away while the ask stays on the book. Matching still picks
    // that ask, and the settlement then finds nothing to deliver.
    ASSERT_TRUE(consume_reserved_exchange_asset(exchange, broken_seller, &type_info_Log, c.ask_volumes[c.broken_ask]));
    clear_journal();
    Captured_Log log;

    EXPECT_EQ(exchange_place_bid(exchange, 1, &type_info_Log, 5, 10), EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE);

    // The text stops at "bid=" because the test has no way to learn the id of a bid that was taken
    // back. The ask's id is known and is looked for separately, but in the same line.
    const std::string expected =
        tprint("Exchange settlement failed exchange=% bid=", exchange->block.id);
    const std::string ask_part = tprint(" ask=%", asks[c.broken_ask]);
    bool logged = false;
    for (const std::string& line : log.texts()) {
      logged |= line.find(expected) != std::string::npos && line.find(ask_part) != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(get_best_bid(book()), nullptr) << "the bid must not stay booked";
    EXPECT_TRUE(exchange->bid_orders->orders.empty());
    // The bid must leave no record at all, not a CREATE followed by a DESTROY.
    EXPECT_TRUE(changes_of(Kind::EXCHANGE_BID_ORDER).empty());
    EXPECT_EQ(reserved_of(1, &type_info_Gold), 0);
    EXPECT_EQ(free_of(1, &type_info_Gold), c.buyer_gold_after);
    EXPECT_EQ(free_of(1, &type_info_Log), c.buyer_logs_after);
    EXPECT_EQ(book()->fillbook.count, c.trades);
    // The ask whose goods are missing is still found by id, as only the arriving order is taken
    // back.
    EXPECT_NE(get_ask_order(exchange, asks[c.broken_ask]), nullptr);
  }
}

// The bare book at every depth, across the point where a side starts and stops keeping its price
// index: each order finds its level by price, levels go from the middle of the heap, and the
// orders still come out best price first, oldest first within a price.
TEST(Exchange_Book, LevelsAreFoundAndRemovedByPriceAtEveryDepth) {
  // A row with 100 levels and keep_every 10 keeps the prices 10, 20 and so on to 100, so 10
  // levels. With keep_every 1 nothing is cancelled.
  struct Row {
    const char* name;
    s64 levels;      // prices 1..levels, two orders each, entered in a scrambled order
    s64 keep_every;  // afterwards every level whose price is not a multiple of this is cancelled
  } rows[] = {
      {"a few levels", 5, 1},
      {"a few levels, some cancelled", 5, 2},
      {"deep enough for the index", 100, 1},
      {"deep, then shallow again", 100, 10},
      {"deep, then down to one level", 100, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OrderBook book{};
    // The book links raw pointers to these orders. Holding them by unique_ptr keeps their
    // addresses fixed while the vector grows.
    std::vector<std::unique_ptr<AskOrder>> orders;
    auto enter = [&](s64 price) {
      orders.push_back(std::make_unique<AskOrder>());
      AskOrder* ask = orders.back().get();
      // Ids count up from 1 in order of entry, so a smaller id means an earlier arrival. The sort
      // check at the end depends on that.
      ask->id = orders.size();
      ask->order.price = price;
      ask->order.volume = 1;
      orderbook_insert_ask(&book, ask);
    };
    for (s64 round = 0; round < 2; round++) {
      // 37 shares no factor with 5 or 100, so each round visits each price once. With 5 levels the
      // order is 1, 3, 5, 2, 4. The second round must find the existing levels instead of making
      // new ones.
      for (s64 k = 0; k < row.levels; k++) enter(1 + (k * 37) % row.levels);
    }
    EXPECT_EQ(orderbook_ask_level_count(&book), row.levels);
    s64 kept = 0;
    for (auto& ask : orders) {
      if (ask->order.price % row.keep_every == 0) {
        // Only orders of the first round have ids up to `levels`, so each kept level is counted
        // once although it holds two orders.
        kept += ask->id <= static_cast<u64>(row.levels);
        continue;
      }
      orderbook_unlink_ask(&book, ask.get());
      ask->removed = true;
    }
    EXPECT_EQ(orderbook_ask_level_count(&book), kept);
    // One more order at each kept price joins its level; no level is made.
    for (s64 price = row.keep_every; price <= row.levels; price += row.keep_every) enter(price);
    EXPECT_EQ(orderbook_ask_level_count(&book), kept);
    std::vector<std::pair<s64, u64>> out;
    s64 last_price = -1;
    while (AskOrder* best = get_best_ask(&book)) {
      // The volume is checked at the first order of each price, while the level is still whole:
      // two original orders and the late one, 1 each, make 3. After an unlink it would be lower.
      if (best->order.price != last_price) {
        EXPECT_EQ(best->limitlevel->volume, 3) << "price " << best->order.price;
      }
      last_price = best->order.price;
      out.push_back({best->order.price, best->id});
      orderbook_unlink_ask(&book, best);
    }
    EXPECT_EQ(out.size(), static_cast<size_t>(3 * kept));
    // Pairs compare by price and then by id, so one sorted check covers both best price first and
    // oldest first.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end())) << "price first, then arrival";
    // The two sides are freed by hand here, while the orders belong to the vector. A side that was
    // not created is null, and deleting null does nothing.
    delete book.askbook;
    delete book.bidbook;
  }
}
