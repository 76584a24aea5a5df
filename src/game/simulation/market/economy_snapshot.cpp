// The player's economy report (see economy_snapshot.h).
#include "game/simulation/market/economy_snapshot.h"

#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_wealth.h"

namespace {

// Builds one player's report from economy_runtime. economy_build_snapshot prices the current day
// first, because GDP, world wealth and the player's own wealth all take that one price list, and
// add_history then appends the closed days. The day summaries run from yesterday backwards and
// skip a day without a record, so the list can have gaps; the price points keep the order of
// final_prices instead.
void add_history(EconomySnapshot& snapshot, u64 owner_id, s64 window_start) {
  for (s64 day = snapshot.game_day - 1; day >= window_start; day--) {
    const EconomicDailyRecord* record = economy_find_daily_record(day);
    if (!record) continue;
    const EconomicWealthSnapshot* closing = economy_find_daily_player_wealth(owner_id, day);
    EconomicDailySummary summary{};
    summary.game_day = day;
    summary.nominal_value_added = record->gdp.nominal_value_added;
    summary.real_value_added = record->gdp.real_value_added;
    summary.world_wealth = record->world_wealth;
    summary.gold_supply = record->gold_supply;
    // A player without a closing for that day shows 0. The valid flag below does not tell the
    // difference, as it covers only the day's GDP and world wealth.
    summary.player_closing_wealth = closing ? closing->total : 0;
    summary.valid = record->gdp.valid && record->wealth_valid;
    summary.partial = record->gdp.partial;
    array_add(snapshot.history, summary);
  }
  for (const EconomicItemPrice& price : economy_runtime.final_prices) {
    if (price.game_day < window_start || price.game_day > snapshot.game_day - 1) continue;
    array_add(snapshot.price_history, EconomicPricePoint{price.item_type, price.game_day, price.price});
  }
}

}  // namespace

EconomySnapshot economy_build_snapshot(u64 owner_id, Allocator allocator, f64 game_seconds) {
  const EconomyRuntime& r = economy_runtime;
  EconomySnapshot snapshot{};
  snapshot.prices.allocator = allocator;
  snapshot.history.allocator = allocator;
  snapshot.price_history.allocator = allocator;
  snapshot.game_day = economy_day_from_created(game_seconds);
  snapshot.status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
  snapshot.generated_game_created = game_seconds;
  economy_build_prices(snapshot.game_day, ECONOMIC_PRICE_STATUS::PROVISIONAL, &snapshot.prices);
  // Only the first day can be partial, and only when it was marked so at initialisation.
  bool partial = snapshot.game_day == r.first_day && r.first_day_partial;
  snapshot.nominal_gdp = economy_calculate_gdp(snapshot.game_day, ECONOMIC_PRICE_STATUS::PROVISIONAL, snapshot.prices, partial);
  Economy_World_Wealth world = economy_world_wealth(snapshot.prices);
  snapshot.world_wealth = world.world_wealth;
  snapshot.gold_supply = world.gold_supply;
  snapshot.world_wealth_valid = world.valid;
  snapshot.player_wealth =
      economy_build_wealth(owner_id, snapshot.game_day, ECONOMIC_PRICE_STATUS::PROVISIONAL, snapshot.prices, allocator);
  snapshot.previous_closing_wealth = economy_previous_closing_wealth(owner_id, snapshot.game_day);
  // Clamped so the window never reaches below day 1: on day 45 it starts at 15 and covers the 30
  // days 15 to 44, on day 12 it starts at 1 and covers 11.
  s64 window_start = snapshot.game_day - ECONOMY_HISTORY_DAYS > 1 ? snapshot.game_day - ECONOMY_HISTORY_DAYS : 1;
  add_history(snapshot, owner_id, window_start);
  return snapshot;
}
