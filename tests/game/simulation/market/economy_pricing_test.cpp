// Daily pricing: market VWAP, book midpoint, carried and base prices, GDP and the 128-bit fit test.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "support/log_capture.h"

namespace economy_pricing_test {

namespace {

constexpr s64 S64_MAX_VALUE = std::numeric_limits<s64>::max();
// Day 3 leaves room for earlier days to carry prices from.
constexpr s64 DAY = 3;
constexpr f64 NOON_OF_DAY = (DAY - 1) * 86400.0 + 43200.0;

const Type_Info* kind(const char* name) { return item_name_to_type(name); }

// The defaults describe a trade that counts: two different parties, at noon of the priced day. A
// case overrides just the field it is about.
struct Trade {
  s64 price;
  s64 volume;
  u64 buyer = 1;
  u64 seller = 2;
  f64 game_created = NOON_OF_DAY;
};

struct Quote {
  bool is_bid;
  s64 price;
  s64 volume;
  u64 owner;
};

class Economy_Pricing_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    economy_reset_runtime(false);
    // The last argument is the epoch in game seconds; the before_epoch trade at 999 falls just
    // short of it.
    economy_initialize_runtime(1, {}, 1, false, 1000.0);
  }
  void TearDown() override {
    economy_reset_runtime(false);
    reset_temporary_storage();
  }

  // Sets a kind's two minimums in the runtime's configuration.
  static void set_minimums(const char* name, s64 volume, s64 depth) {
    // The change lasts until the runtime is set up again, so cases that need other minimums must
    // set them anew. A name that matches no entry changes nothing.
    for (EconomyItemConfig& config : economy_runtime.configs) {
      if (config.item_type == kind(name)) {
        config.minimum_daily_volume = volume;
        config.minimum_quote_depth = depth;
      }
    }
  }
  void trades(const char* name, const std::vector<Trade>& list) {
    for (const Trade& t : list) {
      Transaction transaction{};
      // Trades and quotes draw on one counter that is not reset between cases, so no two projected
      // rows in a test share an id.
      transaction.id = next_id_++;
      transaction.buyer_id = t.buyer;
      transaction.seller_id = t.seller;
      transaction.item_type = kind(name);
      transaction.price = t.price;
      transaction.volume = t.volume;
      transaction.game_created = t.game_created;
      economy_project_transaction(9, transaction);
    }
  }
  void quotes(const char* name, const std::vector<Quote>& list) {
    for (const Quote& q : list) economy_project_quote({9, next_id_++, q.owner, kind(name), q.price, q.volume, q.is_bid});
  }
  static void final_price(const char* name, s64 day, s64 price) {
    economy_store_final_price({kind(name), price, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 0, 0,
                               ECONOMIC_CONFIDENCE::QUALIFIED, day, ECONOMIC_PRICE_STATUS::FINAL});
  }
  static EconomicItemPrice price_of(const char* name) {
    return economy_calculate_item_price(kind(name), DAY, ECONOMIC_PRICE_STATUS::FINAL);
  }

  u64 next_id_ = 1;
  Captured_Log log_;
};

TEST_F(Economy_Pricing_Test, MarketPriceIsTheVolumeWeightedAverageRoundedHalfUp) {
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    s64 minimum_volume;
    ECONOMIC_PRICE_SOURCE source;
    s64 price;
    s64 eligible_volume;
  };
  // These three trade 50 units at 100, which would pull the average far away from 2 if any of them
  // were counted.
  const Trade self_trade{100, 50, 4, 4};
  const Trade before_epoch{100, 50, 1, 2, 999.0};
  const Trade other_day{100, 50, 1, 2, NOON_OF_DAY + 86400.0};
  // Half the volume is added before the division. 2 units at 2 and 1 at 3 cost 7, half of 3 is 1
  // in whole numbers, and 8 / 3 gives 2, since 2.33 is below the half; with the amounts swapped, 9
  // / 3 gives 3. Two units at the s64 maximum cost almost 2^64, so the sum needs more than 64 bits
  // although the average fits again.
  const Case cases[] = {
      {"1 at 2 and 1 at 3: (5 + 1) / 2", {{2, 1}, {3, 1}}, 1, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 3, 2},
      {"2 at 2 and 1 at 3: (7 + 1) / 3", {{2, 2}, {3, 1}}, 1, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 2, 3},
      {"1 at 2 and 2 at 3: (8 + 1) / 3", {{2, 1}, {3, 2}}, 1, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 3, 3},
      {"own, early and other-day trades are ignored", {{2, 1}, self_trade, before_epoch, other_day}, 1,
       ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 2, 1},
      {"19 units against a minimum of 20", {{5, 19}}, 20, ECONOMIC_PRICE_SOURCE::BASE, 2, 19},
      {"near-maximum prices still average", {{S64_MAX_VALUE, 1}, {S64_MAX_VALUE, 1}}, 1,
       ECONOMIC_PRICE_SOURCE::MARKET_VWAP, S64_MAX_VALUE, 2},
      {"a volume sum beyond s64 reports 0 and no market", {{1, S64_MAX_VALUE}, {1, 1}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Trades pile up in the global runtime, so those of the previous case have to go first.
    economy_clear_trades();
    set_minimums("Berry", c.minimum_volume, 10);
    trades("Berry", c.trades);
    EconomicItemPrice price = price_of("Berry");
    EXPECT_EQ(price.source, c.source);
    EXPECT_EQ(price.price, c.price);
    // The volume is reported even when it is too small to be used: 19 units against 20 give the
    // base price 2 but still show 19.
    EXPECT_EQ(price.eligible_volume, c.eligible_volume);
    EXPECT_EQ(price.confidence, c.source == ECONOMIC_PRICE_SOURCE::MARKET_VWAP ? ECONOMIC_CONFIDENCE::QUALIFIED
                                                                              : ECONOMIC_CONFIDENCE::LOW);
    EXPECT_EQ(price.game_day, DAY);
    EXPECT_EQ(price.status, ECONOMIC_PRICE_STATUS::FINAL);
  }
}

TEST_F(Economy_Pricing_Test, BookMidpointRoundsTowardTheBidAndRefusesOneOwnersQuotes) {
  struct Case {
    const char* name;
    std::vector<Quote> quotes;
    s64 minimum_depth;
    bool ok;
    s64 price;
    s64 depth;
  };
  // Half the distance is added to the bid: 13 - 10 = 3, half of it is 1, so the midpoint is 11.
  // Equal bid and ask are usable, a bid above the ask is not. Depth is the smaller of the two
  // sides, so 6 and 20 give 6, and it must reach the minimum. In the last case the distance itself
  // does not fit in s64, yet the midpoint is 0.
  const Case cases[] = {
      {"bid 10, ask 13", {{true, 10, 10, 1}, {false, 13, 10, 2}}, 10, true, 11, 10},
      {"bid 10, ask 10", {{true, 10, 10, 1}, {false, 10, 10, 2}}, 10, true, 10, 10},
      {"bid 11 above ask 10", {{true, 11, 10, 1}, {false, 10, 10, 2}}, 10, false, 0, 0},
      {"best bid and ask of one owner, others at the same prices",
       {{true, 10, 10, 1}, {false, 13, 10, 1}, {true, 10, 10, 2}, {false, 13, 10, 3}}, 10, false, 0, 0},
      {"depths 6 and 20 against 10", {{true, 10, 6, 1}, {false, 13, 20, 2}}, 10, false, 0, 0},
      {"depths 6 and 20 against 6", {{true, 10, 6, 1}, {false, 13, 20, 2}}, 6, true, 11, 6},
      {"depth sums every owner at the best price only",
       {{true, 10, 4, 1}, {true, 10, 4, 3}, {true, 9, 50, 3}, {false, 13, 20, 2}}, 8, true, 11, 8},
      {"empty quotes do not count", {{true, 12, 0, 1}, {true, 10, 10, 1}, {false, 13, 10, 2}}, 10, true, 11, 10},
      {"no ask", {{true, 10, 10, 1}}, 1, false, 0, 0},
      {"extreme prices do not overflow", {{true, -S64_MAX_VALUE, 1, 1}, {false, S64_MAX_VALUE, 1, 2}}, 1, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the book, or a quote from the previous case could become the best price.
    economy_runtime.quotes.count = 0;
    quotes("Log", c.quotes);
    Economy_Book_Midpoint book = economy_book_midpoint(kind("Log"), c.minimum_depth);
    // Check ok before the price: a refused book reports 0, but the extreme-price case has a valid
    // midpoint of 0 as well.
    EXPECT_EQ(book.ok, c.ok);
    EXPECT_EQ(book.price, c.price);
    EXPECT_EQ(book.depth, c.depth);
  }
  // Through the price: too little volume to trust the market, a usable book.
  economy_runtime.quotes.count = 0;
  // 19 traded units fall one short of 20, so the market is passed over, while a depth of 6 just
  // meets its minimum. The result still reports the 19.
  set_minimums("Log", 20, 6);
  trades("Log", {{7, 19}});
  quotes("Log", {{true, 10, 6, 1}, {false, 13, 20, 2}});
  EconomicItemPrice price = price_of("Log");
  EXPECT_EQ(price.source, ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT);
  EXPECT_EQ(price.price, 11);
  EXPECT_EQ(price.quote_depth, 6);
  EXPECT_EQ(price.eligible_volume, 19);
}

TEST_F(Economy_Pricing_Test, FallbacksCarryTheLastFinalPriceThenTheBasePrice) {
  // Day 1's price is stored before day 0's, so the carried price has to be chosen by game day and
  // not by the order of storing.
  final_price("Bread", DAY - 2, 7);
  final_price("Bread", DAY - 3, 9);
  final_price("Bread", DAY, 50);  // the day itself is not earlier
  EconomicItemPrice carried = price_of("Bread");
  EXPECT_EQ(carried.source, ECONOMIC_PRICE_SOURCE::CARRIED);
  EXPECT_EQ(carried.price, 7);
  EconomicItemPrice base = price_of("Flour");
  EXPECT_EQ(base.source, ECONOMIC_PRICE_SOURCE::BASE);
  EXPECT_EQ(base.price, 5);

  // 200 units would be plenty for a traded kind. Here they are not even counted, so the eligible
  // volume stays 0.
  trades("Pickaxe", {{99, 100}, {99, 100}});
  EconomicItemPrice tool = price_of("Pickaxe");
  EXPECT_EQ(tool.source, ECONOMIC_PRICE_SOURCE::BASE) << "a kind that is not traded stays at its base price";
  EXPECT_EQ(tool.price, 10);
  EXPECT_EQ(tool.eligible_volume, 0);

  Array<EconomicItemPrice> list{};
  // For day 4 the price of day 3 is an earlier one, so Bread now carries 50 instead of 7. The list
  // follows the economy item order, with Bread at 9 and Berry at 0; Berry has no final price and
  // falls back to its base.
  economy_build_carried_prices(DAY + 1, &list);
  ASSERT_EQ(list.count, 12);
  EXPECT_EQ(list[9].item_type, kind("Bread"));
  EXPECT_EQ(list[9].price, 50);
  EXPECT_EQ(list[9].source, ECONOMIC_PRICE_SOURCE::CARRIED);
  EXPECT_EQ(list[0].source, ECONOMIC_PRICE_SOURCE::BASE);
  EXPECT_EQ(list[0].status, ECONOMIC_PRICE_STATUS::FINAL);
  array_free(list);
}

TEST_F(Economy_Pricing_Test, GrossDomesticProductValuesLinesAtTheDaysAndTheFrozenPrices) {
  // Builds an event with its outputs first and its inputs after them. line_count serves both as
  // the next free index and as the final count.
  auto event = [](u64 id, f64 created, std::vector<std::pair<const char*, s64>> outputs,
                  std::vector<std::pair<const char*, s64>> inputs) {
    EconomicProductionEvent e{};
    e.id = id;
    e.producer_id = 5;
    e.game_created = created;
    for (auto& [name, q] : outputs) e.lines[e.line_count++] = {kind(name), q, ECONOMIC_FLOW_DIRECTION::OUTPUT};
    for (auto& [name, q] : inputs) e.lines[e.line_count++] = {kind(name), q, ECONOMIC_FLOW_DIRECTION::INPUT};
    return e;
  };
  // Frozen basis: Bread 20, Flour 1 (today's configured prices are 12 and 5).
  Array<EconomyItemConfig> frozen{};
  // The whole table is copied and then changed for Bread (index 9) and Flour (index 10), so that
  // nominal and real totals cannot agree by accident.
  for (const EconomyItemConfig& c : economy_runtime.configs) array_add(frozen, c);
  frozen[9].base_price = 20;
  frozen[10].base_price = 1;
  economy_initialize_runtime(1, frozen, 1, false, 1000.0);
  array_free(frozen);

  Array<EconomicItemPrice> prices{};
  // No trades, quotes or earlier final prices exist in this test, so these are the base prices,
  // with Bread at 12 and Flour at 5.
  economy_build_prices(DAY, ECONOMIC_PRICE_STATUS::PROVISIONAL, &prices);
  economy_accept_production_event(event(1, NOON_OF_DAY, {{"Bread", 1}}, {{"Flour", 2}}), false);
  economy_accept_production_event(event(2, NOON_OF_DAY, {}, {{"Flour", 3}}), false);
  // This event lies exactly one day later. Its 100 Bread would swamp the totals if the day were
  // not checked.
  economy_accept_production_event(event(3, NOON_OF_DAY + 86400, {{"Bread", 100}}, {}), false);
  EconomicGDP gdp = economy_calculate_gdp(DAY, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices, true);
  EXPECT_TRUE(gdp.valid);
  EXPECT_EQ(gdp.event_count, 2);
  // Nominal: 1 Bread gives 12, and 2 + 3 Flour at 5 give 25, so -13. Real, at the frozen prices:
  // 20 out and 5 * 1 in, so 15. The event that has inputs alone counts too.
  EXPECT_EQ(gdp.nominal_output, 12);
  EXPECT_EQ(gdp.nominal_inputs, 25);
  EXPECT_EQ(gdp.nominal_value_added, -13) << "more went in than came out";
  EXPECT_EQ(gdp.real_output, 20);
  EXPECT_EQ(gdp.real_inputs, 5);
  EXPECT_EQ(gdp.real_value_added, 15);
  EXPECT_TRUE(gdp.partial);

  // A line without a price invalidates every total; the events are still counted.
  Array<EconomicItemPrice> without_flour{};
  for (const EconomicItemPrice& p : prices) {
    if (p.item_type != kind("Flour")) array_add(without_flour, p);
  }
  EconomicGDP unpriced = economy_calculate_gdp(DAY, ECONOMIC_PRICE_STATUS::FINAL, without_flour, false);
  EXPECT_FALSE(unpriced.valid);
  EXPECT_EQ(unpriced.event_count, 2);
  EXPECT_EQ(unpriced.nominal_output, 0);
  // The real total is voided as well, although the frozen basis does have a price for Flour:
  // validity covers both sets of totals together.
  EXPECT_EQ(unpriced.real_value_added, 0);

  // A value beyond s64 invalidates too.
  economy_accept_production_event(event(4, NOON_OF_DAY, {{"Bread", S64_MAX_VALUE}}, {}), false);
  // Bread at 12 times the s64 maximum cannot be represented. The two earlier events are still
  // there, hence a count of 3, and even the inputs that would fit, 25, are reported as 0.
  EconomicGDP overflow = economy_calculate_gdp(DAY, ECONOMIC_PRICE_STATUS::FINAL, prices, false);
  EXPECT_FALSE(overflow.valid);
  EXPECT_EQ(overflow.event_count, 3);
  EXPECT_EQ(overflow.nominal_inputs, 0);

  // No events is a valid result with a count of 0, which tells a quiet day apart from one that
  // could not be valued.
  EconomicGDP empty = economy_calculate_gdp(DAY + 5, ECONOMIC_PRICE_STATUS::FINAL, prices, false);
  EXPECT_TRUE(empty.valid) << "a day without events";
  EXPECT_EQ(empty.event_count, 0);
  array_free(prices);
  array_free(without_flour);
}

TEST_F(Economy_Pricing_Test, NarrowingAcceptsExactlyTheSixtyFourBitRange) {
  struct Case {
    const char* name;
    s128 value;
    bool fits;
    s64 result;
  };
  // The first word is the unsigned low half, the second the signed high half. A value fits when
  // the high half merely repeats the top bit of the low half: 0x8000000000000000 with 0 is 2^63
  // and too large, while the same low half with -1 is -2^63, the s64 minimum.
  const Case cases[] = {
      {"zero", {0, 0}, true, 0},
      {"s64 maximum", {0x7FFFFFFFFFFFFFFFull, 0}, true, S64_MAX_VALUE},
      {"s64 maximum + 1", {0x8000000000000000ull, 0}, false, 0},
      {"-1", {0xFFFFFFFFFFFFFFFFull, -1}, true, -1},
      {"s64 minimum", {0x8000000000000000ull, -1}, true, std::numeric_limits<s64>::min()},
      {"s64 minimum - 1", {0x7FFFFFFFFFFFFFFFull, -1}, false, 0},
      {"2^64", {0, 1}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S128_Narrowed n = economy_checked_s128_to_s64(c.value);
    EXPECT_EQ(n.fits, c.fits);
    // A value that does not fit gives 0, the same as a real zero, so callers must look at fits
    // first.
    EXPECT_EQ(n.value, c.result);
  }
  // The same test on a computed value: twice the maximum is 2^64 - 2, which still has a high half
  // of 0 but sets the low half's top bit.
  EXPECT_EQ(economy_checked_s128_to_s64(static_cast<S128>(S64_MAX_VALUE) * 2).fits, false);
  EXPECT_EQ(economy_price_source_name(ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT), "midpoint");
  // A number outside the known sources still gets a printable name.
  EXPECT_EQ(economy_price_source_name(ECONOMIC_PRICE_SOURCE(9)), "unknown");
  EXPECT_EQ(economy_price_status_name(ECONOMIC_PRICE_STATUS::FINAL), "final");
  EXPECT_EQ(economy_confidence_name(ECONOMIC_CONFIDENCE::QUALIFIED), "qualified");
}

}  // namespace

}  // namespace economy_pricing_test
