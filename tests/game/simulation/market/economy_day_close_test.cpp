// Day advance and close against a store double that can succeed, refuse or fail; closing
// wealth; the snapshot's thirty-day window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_day_close.h"
#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_snapshot.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/market/economy_wealth.h"
#include "game/domain/players.h"
#include "support/log_capture.h"

namespace economy_day_close_test {

namespace {

const Type_Info* kind(const char* name) { return item_name_to_type(name); }
// Days count from 1, and a day starts at (day - 1) * 86400 seconds. Noon of day 3 is 2 * 86400 +
// 43200 = 216000, half a day away from either boundary.
f64 noon(s64 day) { return (day - 1) * 86400.0 + 43200.0; }

// REFUSE is a store that answers no and gives a reason; FAIL is a lost connection.
enum class Mode { SUCCEED, REFUSE, FAIL };

// The refusal text belongs to the step that asks, while a failure carries the same connection
// message for all steps. The log checks match parts of both.
Economy_Port_Result answer(Mode mode, const char* refusal) {
  if (mode == Mode::SUCCEED) return {true, ""};
  if (mode == Mode::REFUSE) return {false, refusal};
  return {false, "server closed the connection unexpectedly"};
}

// The durable side: what a reload rebuilds the runtime from, and what a committed close adds.
struct Fake_Economy_Store {
  // The three modes are independent, so a test can break one step of a close while the others keep
  // working.
  Mode load_mode = Mode::SUCCEED;
  Mode loans_mode = Mode::SUCCEED;
  Mode persist_mode = Mode::SUCCEED;
  s64 open_day = 1;
  f64 epoch = 0;
  std::vector<EconomicItemPrice> prices;
  std::vector<EconomicDailyRecord> records;
  std::vector<std::pair<s64, EconomicWealthSnapshot>> wealth;  // lines are not kept
  std::vector<EconomyHolding> holdings;
  std::vector<Transaction> trades;
  // These count attempts, including the ones answered with a refusal or a failure.
  s64 loads = 0, loan_calls = 0, persist_calls = 0;
  std::vector<s64> committed_days;

  Economy_Port_Result load() {
    loads++;
    // Returning before the reset leaves the current runtime as it was.
    if (load_mode != Mode::SUCCEED) return answer(load_mode, "economy state seed lost its writer fence");
    // Reset and initialise must come first, since the loops below add to the runtime and a later
    // reset would wipe what they stored. The open day is taken from the durable side, which is how
    // a day closed by another node becomes visible here.
    economy_reset_runtime(true);
    economy_initialize_runtime(open_day, {}, 1, false, epoch);
    for (const EconomicItemPrice& p : prices) economy_store_final_price(p);
    for (const EconomicDailyRecord& r : records) economy_store_daily_record(r);
    for (const auto& [day, w] : wealth) economy_store_daily_player_wealth(day, w);
    for (const EconomyHolding& h : holdings) economy_seed_holding(h);
    for (const Transaction& t : trades) economy_project_transaction(1, t);
    return {true, ""};
  }
  Economy_Port_Result persist(s64 day, s64 next_open_day) {
    persist_calls++;
    // Returning before anything is copied makes the commit all or nothing: prices, record, wealth
    // and open_day change together or not at all.
    if (persist_mode != Mode::SUCCEED) return answer(persist_mode, "economic day close lost control-node authority");
    // The runtime also holds the earlier days' prices that load put there. Without the day check
    // each close would append those again.
    for (const EconomicItemPrice& p : economy_runtime.final_prices) {
      if (p.game_day == day) prices.push_back(p);
    }
    // The close must have stored the day's record before it persists, since the result of the
    // lookup is dereferenced directly.
    records.push_back(*economy_find_daily_record(day));
    for (const EconomicDailyPlayerWealth& entry : economy_runtime.daily_player_wealth) {
      if (entry.game_day != day) continue;
      EconomicWealthSnapshot copy = entry.wealth;
      // A wealth entry restored by a later load therefore has its totals but no lines.
      copy.lines = {};
      wealth.push_back({day, copy});
    }
    committed_days.push_back(day);
    // The maximum keeps open_day from moving back if an older day is persisted.
    open_day = std::max(open_day, next_open_day);
    return {true, ""};
  }
};

class Economy_Day_Close_Test : public ::testing::Test {
 protected:
  // The port callbacks in SetUp capture nothing, so they reach the running test's double through
  // this pointer.
  static inline Fake_Economy_Store* store = nullptr;

  void SetUp() override {
    store = &store_;
    economy_store_port = default_economy_store_port();
    economy_store_port.load_economy_state = [] { return store->load(); };
    // The arguments are ignored, so all players get the same answer. Three closed days with two
    // players make 3 * 2 = 6 calls.
    economy_store_port.service_owner_loans = [](u64, s64) {
      store->loan_calls++;
      return answer(store->loans_mode, "loan service lost its control-node fence");
    };
    economy_store_port.persist_finalized_day = [](s64 day, s64 next) { return store->persist(day, next); };
    // The retry state is global, like the runtime. A failure streak left over from another test
    // could hold back the first tick of this one.
    economy_day_close_retry = {};
    reset_economy_store_port_failures();
    economy_reset_runtime(false);
    deinit_authoritative_players();
    for (u64 id : {1, 2}) authoritative_players.set(id, make_default_player(id));
  }
  void TearDown() override {
    economy_reset_runtime(false);
    // The default port goes back before the pointer is cleared, so no callback is left that would
    // go through null.
    economy_store_port = default_economy_store_port();
    economy_day_close_retry = {};
    deinit_authoritative_players();
    reset_temporary_storage();
    store = nullptr;
  }

  // The runtime as the server's start-up load leaves it; the counters start from zero.
  void start_at_open_day(s64 day) {
    // Call hold and trade before this: they only fill the double, and the load below carries their
    // rows into the runtime. Rows added later stay unseen until the next reload.
    store_.open_day = day;
    ASSERT_TRUE(store_.load().ok);
    store_.loads = 0;
  }
  void hold(u64 stack, u64 owner, const char* name, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
    store_.holdings.push_back({stack, owner, kind(name), count, state});
  }
  void trade(u64 id, const char* name, s64 price, s64 volume, s64 day) {
    // Buyer and seller differ because a trade with oneself does not count towards a price, and
    // noon keeps the trade clear of the day's edges.
    Transaction t{};
    t.id = id;
    t.buyer_id = 1;
    t.seller_id = 2;
    t.item_type = kind(name);
    t.price = price;
    t.volume = volume;
    t.game_created = noon(day);
    store_.trades.push_back(t);
  }
  // The pointer leads into the runtime's own array, so don't hold it across a tick, which may
  // reload the runtime.
  static const EconomicItemPrice* final_price(const char* name, s64 day) {
    for (const EconomicItemPrice& p : economy_runtime.final_prices) {
      if (p.item_type == kind(name) && p.game_day == day) return &p;
    }
    return nullptr;
  }

  Fake_Economy_Store store_;
  Captured_Log log_;
};

TEST_F(Economy_Day_Close_Test, TickInsideTheOpenDayAsksNothing) {
  start_at_open_day(3);
  // The times are the first instant of day 3, its middle, a millisecond before its end, and noon
  // of day 1. The last one shows that a clock behind the open day closes nothing either.
  for (f64 seconds : {2 * 86400.0, noon(3), 3 * 86400.0 - 0.001, noon(1)}) economy_advance_day(seconds);
  EXPECT_EQ(store_.loads, 0);
  EXPECT_EQ(store_.loan_calls, 0);
  EXPECT_EQ(store_.persist_calls, 0);
}

TEST_F(Economy_Day_Close_Test, ThreeMissedDaysCloseOnceFromTheMarketThenCarried) {
  // Ten units just meet Berry's default minimum of 10, so day 5 closes at the market price of 4.
  // Days 6 and 7 carry that 4 on, despite the trade at 100.
  trade(1, "Berry", 4, 10, 5);
  trade(2, "Berry", 100, 10, 6);  // a day of the gap is not priced from trades
  start_at_open_day(5);
  economy_advance_day(noon(8));
  EXPECT_EQ(store_.committed_days, (std::vector<s64>{5, 6, 7}));
  EXPECT_EQ(store_.open_day, 8);
  EXPECT_EQ(economy_runtime.open_day, 8);
  // One reload to start, one inside each close, one between days.
  EXPECT_EQ(store_.loads, 6);
  EXPECT_EQ(store_.loan_calls, 6) << "two players serviced per day";
  struct Expected {
    s64 day;
    ECONOMIC_PRICE_SOURCE source;
  };
  for (Expected e : {Expected{5, ECONOMIC_PRICE_SOURCE::MARKET_VWAP}, {6, ECONOMIC_PRICE_SOURCE::CARRIED},
                     {7, ECONOMIC_PRICE_SOURCE::CARRIED}}) {
    SCOPED_TRACE(e.day);
    const EconomicItemPrice* berry = final_price("Berry", e.day);
    ASSERT_NE(berry, nullptr);
    EXPECT_EQ(berry->source, e.source);
    EXPECT_EQ(berry->price, 4);
    EXPECT_EQ(berry->status, ECONOMIC_PRICE_STATUS::FINAL);
  }
  EXPECT_EQ(final_price("Log", 5)->source, ECONOMIC_PRICE_SOURCE::BASE) << "no market, no book, nothing earlier";
  EXPECT_EQ(final_price("Log", 6)->source, ECONOMIC_PRICE_SOURCE::CARRIED) << "day 5's base price carried on";
  EXPECT_EQ(store_.records.size(), 3u);

  // The days are closed: the next tick of day 8 does nothing.
  store_.loads = 0;
  economy_advance_day(noon(8) + 1);
  EXPECT_EQ(store_.loads, 0);
}

TEST_F(Economy_Day_Close_Test, AnotherNodesAdvanceClosesNothing) {
  start_at_open_day(5);
  // Set after the start-up load, so the runtime still takes day 5 as open until the tick reloads
  // it. That one reload finds day 8 open, and nothing is left to close.
  store_.open_day = 8;  // another node closed days 5 to 7 meanwhile
  economy_advance_day(noon(8));
  EXPECT_EQ(store_.loads, 1);
  EXPECT_EQ(store_.loan_calls, 0);
  EXPECT_EQ(store_.persist_calls, 0);
  EXPECT_EQ(economy_runtime.open_day, 8);
}

TEST_F(Economy_Day_Close_Test, ClosingWealthCountsReservedGoldAndLeavesTheWorldOwnerOut) {
  hold(10, 1, "Gold", 10);
  hold(11, 1, "Gold", 50, ITEM_STATE::RESERVED);  // backs an open bid
  hold(12, 1, "Bread", 3);
  hold(13, 2, "Log", 5);
  hold(14, 0, "Gold", 1000);                      // the world's own
  hold(15, 2, "Gold", 7, ITEM_STATE::DESTROYED);  // never seeded
  start_at_open_day(5);
  economy_advance_day(noon(6));
  ASSERT_EQ(store_.committed_days, std::vector<s64>{5});
  const EconomicWealthSnapshot* first = economy_find_daily_player_wealth(1, 5);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->valid);
  // 10 free and 50 reserved make 60. The 3 Bread at the base price of 12 add 36, which gives the
  // total of 96.
  EXPECT_EQ(first->gold, 60);
  EXPECT_EQ(first->non_gold_value, 36);
  EXPECT_EQ(first->total, 96);
  EXPECT_EQ(first->status, ECONOMIC_PRICE_STATUS::FINAL);
  // Gold gets no line of its own. The line can be read here because the runtime still holds the
  // wealth built by the close; a reload from the double would have dropped it.
  ASSERT_EQ(first->lines.count, 1);
  EXPECT_EQ(first->lines[0].item_type, kind("Bread"));
  EXPECT_EQ(first->lines[0].value, 36);
  EXPECT_EQ(economy_find_daily_player_wealth(2, 5)->total, 5);
  const EconomicDailyRecord* record = economy_find_daily_record(5);
  ASSERT_NE(record, nullptr);
  // Player 1's 60 is the whole supply, without owner 0's 1000 and the destroyed 7. World wealth is
  // 96 plus player 2's 5 Log at 1 each, so 101.
  EXPECT_EQ(record->gold_supply, 60);
  EXPECT_EQ(record->world_wealth, 101);
  EXPECT_TRUE(record->wealth_valid);
  // The search is strictly before the given day: asked for day 6 it finds day 5's 96, asked for
  // day 5 it finds nothing and gives 0.
  EXPECT_EQ(economy_previous_closing_wealth(1, 6), 96);
  EXPECT_EQ(economy_previous_closing_wealth(1, 5), 0);
}

TEST_F(Economy_Day_Close_Test, MissingPriceMarksWealthInvalidAndKeepsGold) {
  hold(10, 1, "Gold", 60);
  hold(12, 1, "Bread", 3);
  hold(13, 1, "Log", 2);
  start_at_open_day(5);
  Array<EconomicItemPrice> prices{};
  prices.allocator = temporary_allocator();
  economy_build_prices(5, ECONOMIC_PRICE_STATUS::PROVISIONAL, &prices);
  // Leaving Bread out of a copied list makes the price lookup miss exactly one of the kinds the
  // player holds.
  Array<EconomicItemPrice> without_bread{};
  without_bread.allocator = temporary_allocator();
  for (const EconomicItemPrice& p : prices) {
    if (p.item_type != kind("Bread")) array_add(without_bread, p);
  }
  EconomicWealthSnapshot wealth =
      economy_build_wealth(1, 5, ECONOMIC_PRICE_STATUS::PROVISIONAL, without_bread, temporary_allocator());
  EXPECT_FALSE(wealth.valid);
  EXPECT_EQ(wealth.gold, 60);
  // One holding without a price zeroes the value of all of them, even the 2 Log that do have one,
  // so a partial sum cannot pass for full wealth. Gold needs no price and stays at 60.
  EXPECT_EQ(wealth.non_gold_value, 0);
  EXPECT_EQ(wealth.total, 0);
  ASSERT_EQ(wealth.lines.count, 2);
  // The order of the lines is not part of what is tested, so Bread is picked by its kind.
  const EconomicWealthLine& bread = wealth.lines[0].item_type == kind("Bread") ? wealth.lines[0] : wealth.lines[1];
  EXPECT_EQ(bread.quantity, 3);
  EXPECT_EQ(bread.unit_price, 0);
  EXPECT_EQ(economy_world_wealth(without_bread).valid, false);

  EconomicWealthSnapshot nobody = economy_build_wealth(2, 5, ECONOMIC_PRICE_STATUS::FINAL, prices, temporary_allocator());
  EXPECT_TRUE(nobody.valid) << "a player holding nothing";
  EXPECT_EQ(nobody.total, 0);
  EXPECT_EQ(nobody.lines.count, 0);
}

TEST_F(Economy_Day_Close_Test, AFailingStoreStopsTheCloseAndLaterTicksRetry) {
  struct Case {
    const char* name;
    // A pointer to member names the mode field that a case breaks, and the same pointer repairs it
    // before the retry.
    Mode Fake_Economy_Store::*step;
    Mode mode;
    const char* log_line;
  };
  const Case cases[] = {
      {"reload fails", &Fake_Economy_Store::load_mode, Mode::FAIL,
       "Could not refresh authoritative global economy state: server closed the connection unexpectedly"},
      {"loan service refuses", &Fake_Economy_Store::loans_mode, Mode::REFUSE,
       "Daily loan service failed owner=1 day=5: loan service lost its control-node fence"},
      {"loan service fails", &Fake_Economy_Store::loans_mode, Mode::FAIL, "Daily loan service failed owner=1 day=5: server"},
      {"close refused", &Fake_Economy_Store::persist_mode, Mode::REFUSE,
       "Economic day 5 did not commit: economic day close lost control-node authority"},
      {"close fails", &Fake_Economy_Store::persist_mode, Mode::FAIL, "Economic day 5 did not commit: server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The double, the retry state and the runtime all start over, or the day 5 committed by the
    // previous case would still count as closed. Assigning in place keeps the object's address, so
    // the static pointer stays valid.
    store_ = {};
    economy_day_close_retry = {};
    economy_reset_runtime(true);
    start_at_open_day(5);
    log_.clear();
    // Set only after the start, because start_at_open_day needs a load that succeeds.
    store_.*c.step = c.mode;
    economy_advance_day(noon(6));
    EXPECT_TRUE(store_.committed_days.empty());
    EXPECT_EQ(store_.open_day, 5);
    EXPECT_EQ(log_.count_containing(c.log_line), 1u);
    // Loans are serviced before anything is priced, so a failure for player 1 ends the close with
    // no call for player 2.
    if (c.step == &Fake_Economy_Store::loans_mode) {
      EXPECT_EQ(store_.loan_calls, 1) << "no further players after the first failure";
      EXPECT_EQ(final_price("Berry", 5), nullptr) << "nothing priced";
    }
    store_.*c.step = Mode::SUCCEED;
    economy_advance_day(noon(6) + 1);
    EXPECT_EQ(store_.committed_days, std::vector<s64>{5}) << "the next tick retries";
    EXPECT_EQ(economy_runtime.open_day, 6);
  }
}

TEST_F(Economy_Day_Close_Test, RetriesBackOffWhileTheStoreStaysDown) {
  start_at_open_day(5);
  store_.persist_mode = Mode::FAIL;
  const s64 ticks = 2000;
  // 2000 ticks of 1/240 second span about 8.3 seconds, so the clock stays within day 6 and day 5
  // is the one day waiting to close.
  for (s64 t = 0; t < ticks; t++) economy_advance_day(noon(6) + t / 240.0);
  // The first tick, then ticks 1, 2, 3, 4, 8 .. 512 of the streak, then every 1024.
  EXPECT_EQ(store_.persist_calls, 13);
  EXPECT_EQ(log_.count_containing("Economic day 5 did not commit"), 5u) << "attempts 1, 2, 3, 4 and 8";
  store_.persist_mode = Mode::SUCCEED;
  s64 waited = 0;
  // The limit of two maximum intervals ends the loop even if the close never comes; the check
  // below then demands that one interval was enough.
  while (store_.committed_days.empty() && waited < 2 * (s64)ECONOMY_DAY_RETRY_MAX_INTERVAL_TICKS) {
    economy_advance_day(noon(6) + 10);
    waited++;
  }
  EXPECT_EQ(store_.committed_days, std::vector<s64>{5});
  EXPECT_LE(waited, (s64)ECONOMY_DAY_RETRY_MAX_INTERVAL_TICKS);
  EXPECT_EQ(economy_day_close_retry.failed_attempts, 0u);
}

TEST_F(Economy_Day_Close_Test, SnapshotShowsTodayAndTheLastThirtyClosedDays) {
  hold(10, 1, "Gold", 40);
  start_at_open_day(40);
  EconomicDailyRecord record{};
  for (s64 day = 5; day <= 39; day++) {
    if (day == 20) continue;  // a day without a record is left out
    record.gdp.game_day = day;
    record.gdp.valid = day != 39;
    record.gdp.nominal_value_added = day * 10;
    record.wealth_valid = true;
    economy_store_daily_record(record);
    economy_store_final_price({kind("Berry"), day, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 10, 0,
                               ECONOMIC_CONFIDENCE::QUALIFIED, day, ECONOMIC_PRICE_STATUS::FINAL});
  }
  EconomicWealthSnapshot closing{};
  closing.owner_id = player_id{1};
  closing.total = 380;
  // Day 39 has no wealth entry for player 1, so the previous closing wealth of 380 has to come
  // from day 38: the search goes back past a day without an entry.
  economy_store_daily_player_wealth(38, closing);
  closing.total = 999;
  economy_store_daily_player_wealth(38, closing);  // the first one stored wins

  // Five seconds into day 40. Thirty days back from day 39 end at day 10, so the stored days 5 to
  // 9 fall outside the window.
  EconomySnapshot snapshot = economy_build_snapshot(1, temporary_allocator(), 39 * 86400.0 + 5);
  EXPECT_EQ(snapshot.game_day, 40);
  EXPECT_EQ(snapshot.status, ECONOMIC_PRICE_STATUS::PROVISIONAL);
  EXPECT_EQ(snapshot.prices.count, 12);
  EXPECT_EQ(snapshot.player_wealth.gold, 40);
  EXPECT_EQ(snapshot.gold_supply, 40);
  EXPECT_EQ(snapshot.previous_closing_wealth, 380);
  ASSERT_EQ(snapshot.history.count, 29) << "days 39 down to 10, without day 20";
  EXPECT_EQ(snapshot.history[0].game_day, 39);
  EXPECT_FALSE(snapshot.history[0].valid) << "an invalid GDP with valid wealth";
  EXPECT_EQ(snapshot.history[1].game_day, 38);
  EXPECT_TRUE(snapshot.history[1].valid);
  EXPECT_EQ(snapshot.history[1].player_closing_wealth, 380);
  EXPECT_EQ(snapshot.history[1].nominal_value_added, 380);
  // Index 2 is day 37, which has a record but no wealth for this player, and that reads as 0.
  EXPECT_EQ(snapshot.history[2].player_closing_wealth, 0);
  // Days 39 to 21 take indices 0 to 18, and days 19 to 10 take 19 to 28.
  EXPECT_EQ(snapshot.history[28].game_day, 10);
  ASSERT_EQ(snapshot.price_history.count, 29);
  EXPECT_EQ(snapshot.price_history[0].game_day, 10) << "oldest first";
  EXPECT_EQ(snapshot.price_history[28].game_day, 39);

  // At 100 seconds it is still day 1, so the stored records all lie in the future and must not
  // show up.
  EconomySnapshot first_day = economy_build_snapshot(1, temporary_allocator(), 100);
  EXPECT_EQ(first_day.game_day, 1);
  EXPECT_EQ(first_day.history.count, 0);
  EXPECT_EQ(first_day.price_history.count, 0);
  EXPECT_EQ(first_day.previous_closing_wealth, 0);
}

}  // namespace

}  // namespace economy_day_close_test
