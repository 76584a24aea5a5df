// The presented economy and trade-summary copies: each apply replaces the copy whole, the copy
// owns its arrays (it outlives both the caller's arrays and the frame's temporary storage), and
// a clear releases and zeroes it.
#include <gtest/gtest.h>

#include "engine/array.h"
#include "engine/memory.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/presented_snapshots.h"

namespace presented_snapshots_test {
namespace {

// A snapshot whose every element carries `tag`, so two snapshots never share a value.
EconomySnapshot economy(s64 tag, s64 prices, s64 lines, s64 days, s64 points) {
  // The element values are tag * 100 + index, so with fewer than 100 elements no two tags overlap:
  // tag 2 gives 200, 201 and so on. The arrays are the caller's to release, unless they were built
  // in frame storage.
  EconomySnapshot snapshot{};
  snapshot.game_day = tag;
  snapshot.world_wealth = tag * 1000;
  snapshot.player_wealth.gold = tag * 7;
  for (s64 i = 0; i < prices; i++) {
    EconomicItemPrice price{};
    price.price = tag * 100 + i;
    array_add(snapshot.prices, price);
  }
  for (s64 i = 0; i < lines; i++) {
    EconomicWealthLine line{};
    line.quantity = tag * 100 + i;
    array_add(snapshot.player_wealth.lines, line);
  }
  for (s64 i = 0; i < days; i++) {
    EconomicDailySummary day{};
    day.game_day = tag * 100 + i;
    array_add(snapshot.history, day);
  }
  for (s64 i = 0; i < points; i++) {
    EconomicPricePoint point{};
    point.price = tag * 100 + i;
    array_add(snapshot.price_history, point);
  }
  return snapshot;
}

// What a call handler does with the record it read once it has applied it.
void release_arrays(EconomySnapshot& snapshot) {
  // The wealth lines sit one level down, inside player_wealth, and need their own release beside
  // the three top-level arrays.
  array_free(snapshot.prices);
  array_free(snapshot.player_wealth.lines);
  array_free(snapshot.history);
  array_free(snapshot.price_history);
}

// Takes the same arguments as economy(), so a test repeats the call it built the snapshot with. A
// failed ASSERT leaves only this helper, not the calling test.
void expect_economy_copy_of(s64 tag, s64 prices, s64 lines, s64 days, s64 points) {
  const EconomySnapshot& copy = presented_economy_snapshot;
  EXPECT_EQ(copy.game_day, tag);
  EXPECT_EQ(copy.world_wealth, tag * 1000);
  EXPECT_EQ(copy.player_wealth.gold, tag * 7);
  // The counts are asserted before the loops, because the loops index by the expected count and
  // would run past the end of a shorter array.
  ASSERT_EQ(copy.prices.count, prices);
  ASSERT_EQ(copy.player_wealth.lines.count, lines);
  ASSERT_EQ(copy.history.count, days);
  ASSERT_EQ(copy.price_history.count, points);
  for (s64 i = 0; i < prices; i++) EXPECT_EQ(copy.prices[i].price, tag * 100 + i);
  for (s64 i = 0; i < lines; i++) EXPECT_EQ(copy.player_wealth.lines[i].quantity, tag * 100 + i);
  for (s64 i = 0; i < days; i++) EXPECT_EQ(copy.history[i].game_day, tag * 100 + i);
  for (s64 i = 0; i < points; i++) EXPECT_EQ(copy.price_history[i].price, tag * 100 + i);
}

// The presented copies are globals, so the state is reset on both sides of each test and no test
// depends on the one before it.
class Presented_Snapshots : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    // The copies are cleared before frame storage is reset, so the clear can't touch memory that
    // has already been given back.
    reset();
    reset_temporary_storage();
  }
  // The receipt times are set by hand because a clear leaves them alone; -1 stands for nothing
  // received yet.
  static void reset() {
    economy_clear_presented_snapshot();
    trade_summary_clear_presented_snapshot();
    presented_economy_received_at = -1.0;
    presented_trade_summary_received_at = -1.0;
    client_time = 0;
  }
};

TEST_F(Presented_Snapshots, ApplyingTwiceKeepsOnlyTheSecondSnapshotsArrays) {
  // Against the second snapshot, prices shrink from 3 to 1, lines grow from 2 to 3 and history
  // goes from 4 to none, so one replacement covers all three cases.
  EconomySnapshot first = economy(1, 3, 2, 4, 5);
  client_time = 10.0;
  economy_apply_presented_snapshot(first);
  // Freed before the check, so a copy that still pointed at the caller's arrays would be reading
  // released memory.
  release_arrays(first);
  expect_economy_copy_of(1, 3, 2, 4, 5);

  EconomySnapshot second = economy(2, 1, 3, 0, 2);
  client_time = 12.5;
  economy_apply_presented_snapshot(second);
  release_arrays(second);  // the copy does not share the caller's storage
  EXPECT_TRUE(presented_economy_valid);
  // The receipt time is client_time at the latest apply: 12.5, no longer 10.
  EXPECT_EQ(presented_economy_received_at, 12.5);
  expect_economy_copy_of(2, 1, 3, 0, 2);
}

TEST_F(Presented_Snapshots, TheCopyOutlivesTheFramesTemporaryStorage) {
  {
    // The network step reads and applies with frame storage current.
    Push_Allocator frame(temporary_allocator());
    EconomySnapshot received = economy(3, 2, 2, 2, 2);
    economy_apply_presented_snapshot(received);
    PlayerTradeSnapshot trades{};
    PlayerOpenOrder order{};
    order.order_id = 77;
    array_add(trades.open_orders, order);
    trade_summary_apply_presented_snapshot(trades);
  }
  // Frame storage was the current allocator during both applies, so the store has to pick another
  // one for its copies rather than take the current one.
  EXPECT_FALSE(presented_economy_snapshot.prices.allocator == temporary_allocator());
  EXPECT_FALSE(presented_trade_summary.open_orders.allocator == temporary_allocator());
  reset_temporary_storage();
  // Frame storage handed out again must not overwrite the copies.
  {
    Push_Allocator frame(temporary_allocator());
    // The counts match those of the first snapshot, so these arrays ask for the same amounts of
    // the storage just reset. A copy still living there could then show 900 where 300 is expected.
    EconomySnapshot scribble = economy(9, 2, 2, 2, 2);
    (void)scribble;
  }
  expect_economy_copy_of(3, 2, 2, 2, 2);
  ASSERT_EQ(presented_trade_summary.open_orders.count, 1);
  EXPECT_EQ(presented_trade_summary.open_orders[0].order_id, 77u);
}

TEST_F(Presented_Snapshots, EmptyArraysGiveAValidEmptyCopyAndClearingKeepsTheReceiptTime) {
  // A filled copy comes first, so the empty apply has real arrays to drop instead of starting from
  // nothing.
  EconomySnapshot filled = economy(4, 2, 2, 2, 2);
  economy_apply_presented_snapshot(filled);
  release_arrays(filled);

  EconomySnapshot empty = economy(5, 0, 0, 0, 0);
  client_time = 3.0;
  economy_apply_presented_snapshot(empty);
  EXPECT_TRUE(presented_economy_valid);
  // With zero counts the element loops don't run, but the scalars are still compared: day 5, world
  // wealth 5000, gold 35.
  expect_economy_copy_of(5, 0, 0, 0, 0);

  // Time moves on before the clear, so a receipt time of 3.0 afterwards shows that clearing
  // doesn't stamp it.
  client_time = 4.0;
  economy_clear_presented_snapshot();
  EXPECT_FALSE(presented_economy_valid);
  EXPECT_EQ(presented_economy_received_at, 3.0);
  EXPECT_EQ(presented_economy_snapshot.game_day, 0);
  EXPECT_EQ(presented_economy_snapshot.prices.data, nullptr);
  EXPECT_EQ(presented_economy_snapshot.player_wealth.gold, 0);
}

TEST_F(Presented_Snapshots, TradeSummaryIsReplacedWholeAndOwnsItsArrays) {
  PlayerTradeSnapshot first{};
  // Three orders and one trade now, then one order and no trades: merging instead of replacing
  // would leave extra orders or the old trade behind.
  for (u64 id : {1u, 2u, 3u}) {
    PlayerOpenOrder order{};
    order.order_id = id;
    array_add(first.open_orders, order);
  }
  PlayerTradeRecord trade{};
  trade.price = 50;
  array_add(first.past_trades, trade);
  client_time = 1.0;
  trade_summary_apply_presented_snapshot(first);
  array_free(first.open_orders);
  array_free(first.past_trades);

  PlayerTradeSnapshot second{};
  PlayerOpenOrder order{};
  order.order_id = 9;
  array_add(second.open_orders, order);
  client_time = 2.0;
  trade_summary_apply_presented_snapshot(second);
  // Only open_orders is freed, because nothing was ever added to the past trades of this snapshot.
  array_free(second.open_orders);

  EXPECT_TRUE(presented_trade_summary_valid);
  EXPECT_EQ(presented_trade_summary_received_at, 2.0);
  ASSERT_EQ(presented_trade_summary.open_orders.count, 1);
  EXPECT_EQ(presented_trade_summary.open_orders[0].order_id, 9u);
  // The trade at price 50 is gone: an empty array in the new summary empties the copy's array too.
  EXPECT_EQ(presented_trade_summary.past_trades.count, 0);

  trade_summary_clear_presented_snapshot();
  EXPECT_FALSE(presented_trade_summary_valid);
  EXPECT_EQ(presented_trade_summary.open_orders.data, nullptr);
}

}  // namespace
}  // namespace presented_snapshots_test
