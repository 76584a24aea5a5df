// A player's trade summary: which orders and trades are listed, how each is described, and
// that both lists go out newest first and capped at what a client's reader accepts.
#include "game/simulation/market/trade_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "exchange_fixture.h"
#include "game/simulation/market/economy_runtime.h"

namespace {

// s128 is brace-initialised low word first, so this helper swaps the arguments and lets the cases
// read high then low. The high word is signed and the low one unsigned: at(-1, ~0ull) is the last
// value before at(0, 0).
s128 at(s64 high, u64 low) { return s128{low, high}; }

class Trade_Summary_Test : public Exchange_Test {
 protected:
  // The trade table belongs to a runtime shared across cases, so it is reset before and after each
  // one. The base fixture is set up first and torn down last, so it surrounds both resets.
  void SetUp() override {
    Exchange_Test::SetUp();
    economy_reset_runtime(false);
  }
  void TearDown() override {
    economy_reset_runtime(false);
    Exchange_Test::TearDown();
  }
  // A trade as the economy runtime holds it, under a fresh transaction id.
  void add_trade(u64 exchange_id, Transaction t) {
    // The transaction is taken by value, so the caller's copy keeps whatever id it had. The
    // counter is a fixture member and starts again at 1 for each case.
    t.id = next_trade_id++;
    economy_runtime.trades.set(t.id, EconomyTradeRecord{exchange_id, t});
  }
  static Transaction trade(u64 buyer, u64 seller, s64 price, s128 time) {
    Transaction t;
    t.buyer_id = buyer;
    t.seller_id = seller;
    t.item_type = &type_info_Bread;
    t.price = price;
    t.volume = 2;
    t.time = time;
    return t;
  }
  u64 next_trade_id = 1;
  // The snapshot's two arrays come from the heap allocator and belong to the caller. Pass each
  // snapshot to free_snapshot before assigning a new one to the same variable, or the old arrays
  // leak.
  PlayerTradeSnapshot snapshot(u64 owner) { return build_player_trade_snapshot(owner, heap_allocator()); }
  static void free_snapshot(PlayerTradeSnapshot& s) {
    array_free(s.open_orders);
    array_free(s.past_trades);
  }
};

}  // namespace

TEST_F(Trade_Summary_Test, APlayerWithoutOrdersOrTradesGetsTwoEmptyLists) {
  // The table holds a trade between players 2 and 3, so the empty lists for player 1 come from
  // filtering by party and not from an empty table.
  add_trade(exchange->block.id, trade(2, 3, 5, at(0, 1)));
  PlayerTradeSnapshot s = snapshot(1);
  EXPECT_EQ(s.open_orders.count, 0);
  EXPECT_EQ(s.past_trades.count, 0);
  free_snapshot(s);
}

TEST_F(Trade_Summary_Test, OpenOrdersComeOnlyFromLiveExchangesOfUnitsThisNodeRuns) {
  SimulationUnit* other = make_unit_with_chunks({1, 0}, 1);
  ASSERT_NE(other, nullptr);
  BlockSpawnResult far = spawn_exchange(1, {40, 5});
  ASSERT_TRUE(far.ok);
  Exchange* far_exchange = get_exchange_globally_raw(far.id);
  BidOrder* here = add_and_insert_bid(exchange, ITEM_TYPE::LOG, 1, 5, 3);
  AskOrder* ask = add_and_insert_ask(exchange, ITEM_TYPE::BREAD, 1, 9, 2);
  add_and_insert_bid(exchange, ITEM_TYPE::LOG, 2, 5, 1);  // another player's
  BidOrder* cancelled = add_and_insert_bid(exchange, ITEM_TYPE::FLOUR, 1, 1, 1);
  cancel_bid_order(exchange, cancelled);
  BidOrder* there = add_and_insert_bid(far_exchange, ITEM_TYPE::LOG, 1, 4, 1);

  // Clearing this flag hides the far exchange's order without touching the order itself. Of player
  // 1's four bids and asks, the cancelled one and the far one drop out, which leaves two.
  other->authoritative = false;  // another node simulates it
  PlayerTradeSnapshot s = snapshot(1);
  ASSERT_EQ(s.open_orders.count, 2);
  std::vector<u64> listed;
  for (const PlayerOpenOrder& o : s.open_orders) listed.push_back(o.order_id);
  // Sorting by id makes the comparison independent of the order in which the snapshot lists them.
  // The expected vector relies on the bid having been created before the ask.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<u64>{here->id, ask->id}));
  for (const PlayerOpenOrder& o : s.open_orders) {
    const bool is_bid = o.order_id == here->id;
    EXPECT_EQ(o.side, is_bid ? TRADE_SIDE::BID : TRADE_SIDE::ASK);
    EXPECT_EQ(o.exchange_id, block_id{exchange->block.id});
    EXPECT_EQ(o.exchange_pos, world_tile{exchange->block.pos});
    EXPECT_EQ(o.item_type, is_bid ? &type_info_Log : &type_info_Bread);
    EXPECT_EQ(o.price, is_bid ? 5 : 9);
    EXPECT_EQ(o.volume, is_bid ? 3 : 2);
  }
  free_snapshot(s);

  other->authoritative = true;
  s = snapshot(1);
  EXPECT_EQ(s.open_orders.count, 3) << "the unit moved here and is ready";
  free_snapshot(s);

  // The orders stay in the exchange and just the block's state changes, yet the count falls from 3
  // to 1 because a destroyed exchange contributes nothing.
  exchange->block.state = BLOCK_STATE::DESTROYED;
  s = snapshot(1);
  ASSERT_EQ(s.open_orders.count, 1);
  EXPECT_EQ(s.open_orders[0].order_id, there->id);
  free_snapshot(s);
  deinit_exchange_authoritative_runtime(far_exchange);
}

TEST_F(Trade_Summary_Test, PastTradesNameTheSideAndTheOtherParty) {
  // Exchange ids 10 to 13 belong to no exchange spawned here; a past trade reports the number
  // stored with its record. The fourth trade is the newest but does not involve player 1, so three
  // remain.
  add_trade(10, trade(1, 2, 5, at(0, 1)));
  add_trade(11, trade(3, 1, 6, at(0, 2)));
  add_trade(12, trade(1, 1, 7, at(0, 3)));
  add_trade(13, trade(2, 3, 8, at(0, 4)));
  PlayerTradeSnapshot s = snapshot(1);
  ASSERT_EQ(s.past_trades.count, 3);
  // Newest first: the self-trade, the sale, the purchase.
  EXPECT_EQ(s.past_trades[0].price, 7);
  // Player 1 is both buyer and seller here. The trade is listed once, the buyer's side decides,
  // and the counterparty is the player's own id.
  EXPECT_EQ(s.past_trades[0].side, TRADE_SIDE::BID);
  EXPECT_EQ(s.past_trades[0].counterparty_id, player_id{1});
  EXPECT_EQ(s.past_trades[1].side, TRADE_SIDE::ASK);
  EXPECT_EQ(s.past_trades[1].counterparty_id, player_id{3});
  EXPECT_EQ(s.past_trades[1].exchange_id, block_id{11});
  EXPECT_EQ(s.past_trades[2].side, TRADE_SIDE::BID);
  EXPECT_EQ(s.past_trades[2].counterparty_id, player_id{2});
  EXPECT_EQ(s.past_trades[2].item_type, &type_info_Bread);
  EXPECT_EQ(s.past_trades[2].volume, 2);
  free_snapshot(s);
}

TEST_F(Trade_Summary_Test, RecencyComparesHighSignedThenLowUnsigned) {
  struct Case {
    const char* name;
    s128 a;
    s128 b;
    s32 expected;
  };
  const Case cases[] = {
      {"equal times", at(5, 7), at(5, 7), 0},
      {"a later high part wins over any low part", at(1, 0), at(0, ~0ull), -1},
      {"a negative high part is older", at(-1, ~0ull), at(0, 0), 1},
      {"the low part compares unsigned", at(0, 1ull << 63), at(0, 1), -1},
  };
  // Both comparators run through the same table, which keeps the two lists on one ordering. A
  // result of -1 means the first record is newer, so an ascending sort puts the newest first.
  for (const Case& c : cases) {
    PlayerTradeRecord a;
    PlayerTradeRecord b;
    a.time = c.a;
    b.time = c.b;
    EXPECT_EQ(player_trade_record_recency_compare(a, b), c.expected) << c.name;
    PlayerOpenOrder oa;
    PlayerOpenOrder ob;
    oa.time = c.a;
    ob.time = c.b;
    EXPECT_EQ(player_open_order_recency_compare(oa, ob), c.expected) << c.name;
  }
}

TEST_F(Trade_Summary_Test, BothListsGoOutNewestFirstAndKeepTheNewest4096) {
  constexpr s64 total = 5000;
  std::vector<s64> order(total);
  for (s64 i = 0; i < total; i++) order[i] = i;
  // Shuffled insertion keeps insertion order from passing for time order, and the fixed seed
  // repeats the same sequence on each run of a build.
  std::shuffle(order.begin(), order.end(), std::mt19937(17));
  for (s64 i : order) {
    add_trade(exchange->block.id, trade(1, 2, i + 1, at(0, static_cast<u64>(i))));
    BidOrder* bid = add_and_insert_bid(exchange, ITEM_TYPE::LOG, 1, i + 1, 1);
    // The time is overwritten after insertion so that it matches the trade's. Order i then has
    // price i + 1 and low time i, whatever its place in the shuffle.
    bid->order.time = at(0, static_cast<u64>(i));
  }
  PlayerTradeSnapshot s = snapshot(1);
  ASSERT_EQ(s.past_trades.count, PLAYER_TRADE_LIST_LIMIT);
  ASSERT_EQ(s.open_orders.count, PLAYER_TRADE_LIST_LIMIT);
  // With 5000 entries, index 0 must hold time 4999 and index 4095 time 904. The 904 entries with
  // times 0 to 903 are the ones cut, so the cap has to be applied by recency and not by table
  // order.
  for (s64 i = 0; i < PLAYER_TRADE_LIST_LIMIT; i++) {
    // The newest has time total - 1; the oldest kept, total - 4096.
    ASSERT_EQ(s.past_trades[i].time.low, static_cast<u64>(total - 1 - i)) << i;
    ASSERT_EQ(s.open_orders[i].time.low, static_cast<u64>(total - 1 - i)) << i;
  }
  free_snapshot(s);
}
