// Day advance and close (see economy_day_close.h).
#include "game/simulation/market/economy_day_close.h"

#include <cmath>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/market/economy_wealth.h"
#include "game/simulation/players/player_loans.h"
#include "game/domain/players.h"

Economy_Day_Close_Retry economy_day_close_retry;
Economy_Day_Close_Timing economy_last_day_close_timing;

namespace {

// Reload time since the last logged close: each close reloads the whole store state twice (a
// node never prices from a view older than the store), which is the close's main cost.
f64 reload_ms_since_close = 0;

// Milliseconds to the microsecond, for the log line.
f64 rounded_ms(f64 ms) { return std::round(ms * 1000.0) / 1000.0; }

bool reload_economy_state() {
  f64 started = seconds_since_init();
  bool ok = server_load_economy_state().ok;
  reload_ms_since_close += perf_elapsed_ms(started);
  return ok;
}

bool retry_due() {
  Economy_Day_Close_Retry& retry = economy_day_close_retry;
  if (retry.failed_attempts == 0) return true;
  u64 t = ++retry.ticks_since_failure;
  return t % ECONOMY_DAY_RETRY_MAX_INTERVAL_TICKS == 0 ||
         (t < ECONOMY_DAY_RETRY_MAX_INTERVAL_TICKS && should_log_repeated_failure(t));
}

// Stores the day's prices, record and player wealth in the runtime.
void store_closed_day(s64 game_day, bool partial, bool carried) {
  Array<EconomicItemPrice> prices{};
  prices.allocator = temporary_allocator();
  if (carried) {
    economy_build_carried_prices(game_day, &prices);
  } else {
    economy_build_prices(game_day, ECONOMIC_PRICE_STATUS::FINAL, &prices);
  }
  for (const EconomicItemPrice& price : prices) economy_store_final_price(price);

  EconomicDailyRecord record{};
  record.gdp = economy_calculate_gdp(game_day, ECONOMIC_PRICE_STATUS::FINAL, prices, partial);
  Economy_World_Wealth world = economy_world_wealth(prices);
  record.world_wealth = world.world_wealth;
  record.gold_supply = world.gold_supply;
  record.wealth_valid = world.valid;
  economy_store_daily_record(record);

  Economy_Holdings_By_Owner holdings = economy_index_holdings_by_owner();
  for (const auto& player : authoritative_players) {
    u64 owner = static_cast<u64>(player.value.id);
    if (owner == 0) continue;
    EconomicWealthSnapshot wealth = economy_build_wealth_indexed(holdings, owner, game_day, ECONOMIC_PRICE_STATUS::FINAL,
                                                                 prices, temporary_allocator());
    economy_store_daily_player_wealth(game_day, wealth);
    economy_deinit_wealth(&wealth);
  }
}

// Closes every day from the open day up to (not including) `current`; false on the first failure.
bool advance_open_days(s64 current) {
  EconomyRuntime& r = economy_runtime;
  if (!reload_economy_state()) return false;
  if (current <= r.open_day) return true;  // another node, or an earlier run, closed them
  s64 entry_day = r.open_day;
  s64 day = r.open_day;
  while (day < current) {
    // Only the first day of a gap has market data worth pricing; the rest carry prices forward.
    if (!economy_finalize_day(day, day == r.first_day && r.first_day_partial, day > entry_day)) return false;
    r.open_day++;
    if (r.open_day >= current) break;
    if (!reload_economy_state()) return false;
    day = r.open_day;
  }
  return true;
}

}  // namespace

bool economy_finalize_day(s64 game_day, bool partial, bool carried) {
  Economy_Day_Close_Timing timing{};
  timing.game_day = game_day;
  const f64 reloaded_before = reload_ms_since_close;  // the advance's reload ahead of this day
  f64 started = seconds_since_init();
  bool serviced = loan_service_day(game_day);
  timing.loan_service_ms = perf_elapsed_ms(started);
  if (!serviced) return false;
  // Price only what the store holds: the close starts from a fresh reload.
  if (!reload_economy_state()) return false;
  if (economy_runtime.open_day != game_day) return false;
  f64 step = seconds_since_init();
  store_closed_day(game_day, partial, carried);
  timing.pricing_ms = perf_elapsed_ms(step);
  step = seconds_since_init();
  bool committed = economy_persist_finalized_day_for_target(game_day, game_day + 1).ok;
  timing.statement_ms = perf_elapsed_ms(step);
  if (!committed) return false;
  timing.reload_ms = reload_ms_since_close;
  reload_ms_since_close = 0;
  timing.total_ms = reloaded_before + perf_elapsed_ms(started);
  economy_last_day_close_timing = timing;
  log_info(Log_Subsystem::ECONOMY,
           "Economic day % closed in % ms: reloads % ms, loan service % ms, pricing and wealth % ms, statement % ms",
           game_day, rounded_ms(timing.total_ms), rounded_ms(timing.reload_ms), rounded_ms(timing.loan_service_ms),
           rounded_ms(timing.pricing_ms), rounded_ms(timing.statement_ms));
  return true;
}

void economy_advance_day(f64 game_seconds) {
  s64 current = economy_day_from_created(game_seconds);
  if (economy_runtime.initialized && current <= economy_runtime.open_day) {
    economy_day_close_retry = {};
    return;
  }
  if (!retry_due()) return;
  if (advance_open_days(current)) {
    economy_day_close_retry = {};
  } else {
    economy_day_close_retry.failed_attempts++;
    if (economy_day_close_retry.failed_attempts == 1) economy_day_close_retry.ticks_since_failure = 0;
  }
}
