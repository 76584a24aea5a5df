// One economic day close (loans serviced through a store that always succeeds, twelve final
// prices, GDP, world wealth and the closing wealth of every player) with 10^4 and 10^5 trades of
// the day and 10^3 players, beside the reference close that values each player by walking every
// holding, in the same run.
#include <benchmark/benchmark.h>

#include <random>

#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_day_close.h"
#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/market/economy_wealth.h"
#include "game/domain/players.h"

namespace {

constexpr s64 DAY = 5;
constexpr s64 STACKS_PER_PLAYER = 10;

// The runtime of a busy day: trades spread over the eight traded kinds, a book per kind, every
// player holding gold and goods, and a thousand production events.
void build_world(s64 trades, s64 players) {
  economy_reset_runtime(true);  // the configuration is read once
  economy_initialize_runtime(DAY, {}, 1, false, 0);
  deinit_authoritative_players();
  for (s64 p = 1; p <= players; p++) authoritative_players.set(u64(p), make_default_player(u64(p)));
  const char* traded[] = {"Berry", "ItemBed", "ItemWheat", "Log", "IronOreItem", "RawMeat", "Bread", "Flour"};
  std::mt19937_64 random(7);
  for (s64 i = 0; i < trades; i++) {
    Transaction t{};
    t.id = u64(i + 1);
    t.buyer_id = 1 + random() % u64(players);
    t.seller_id = 1 + random() % u64(players);
    t.item_type = item_name_to_type(traded[i % 8]);
    t.price = 1 + s64(random() % 50);
    t.volume = 1 + s64(random() % 20);
    t.game_created = (DAY - 1) * 86400.0 + f64(random() % 86400);
    economy_project_transaction(1, t);
  }
  for (s64 i = 0; i < 800; i++) {
    economy_project_quote({1, u64(i + 1), 1 + u64(i % players), item_name_to_type(traded[i % 8]), 10 + i % 7, 5,
                           (i / 8) % 2 == 0});
  }
  u64 stack = 1;
  for (s64 p = 1; p <= players; p++) {
    for (s64 s = 0; s < STACKS_PER_PLAYER; s++) {
      economy_seed_holding({stack++, u64(p), s == 0 ? item_name_to_type("Gold") : item_name_to_type(traded[s % 8]),
                            1 + s64(random() % 100), ITEM_STATE::NONE});
    }
  }
  for (s64 i = 0; i < 1000; i++) {
    EconomicProductionEvent e{};
    e.id = u64(i + 1);
    e.producer_id = 1 + u64(i % players);
    e.game_created = (DAY - 1) * 86400.0 + f64(i);
    economic_event_add_line(&e, item_name_to_type("Flour"), 2, ECONOMIC_FLOW_DIRECTION::INPUT);
    economic_event_add_line(&e, item_name_to_type("Bread"), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    economy_accept_production_event(e, false);
  }
}

// A store that holds exactly what the runtime holds: every step succeeds and writes nothing.
void install_succeeding_store() {
  economy_store_port = default_economy_store_port();
  economy_store_port.load_economy_state = [] { return Economy_Port_Result{true, ""}; };
  economy_store_port.service_owner_loans = [](u64, s64) { return Economy_Port_Result{true, ""}; };
  economy_store_port.persist_finalized_day = [](s64, s64) { return Economy_Port_Result{true, ""}; };
}

void forget_closed_days() {
  economy_runtime.final_prices.count = 0;
  economy_runtime.daily_records.count = 0;
  for (EconomicDailyPlayerWealth& entry : economy_runtime.daily_player_wealth) economy_deinit_wealth(&entry.wealth);
  economy_runtime.daily_player_wealth.count = 0;
  economy_runtime.daily_player_wealth_index.clear();
  reset_temporary_storage();
}

// The close written plainly: the same prices, GDP and world wealth, and each player's wealth from
// a walk of every holding.
void reference_day_close(s64 day) {
  Array<EconomicItemPrice> prices{};
  prices.allocator = temporary_allocator();
  economy_build_prices(day, ECONOMIC_PRICE_STATUS::FINAL, &prices);
  for (const EconomicItemPrice& price : prices) economy_store_final_price(price);
  EconomicDailyRecord record{};
  record.gdp = economy_calculate_gdp(day, ECONOMIC_PRICE_STATUS::FINAL, prices, false);
  Economy_World_Wealth world = economy_world_wealth(prices);
  record.world_wealth = world.world_wealth;
  record.gold_supply = world.gold_supply;
  record.wealth_valid = world.valid;
  economy_store_daily_record(record);
  for (const auto& player : authoritative_players) {
    EconomicWealthSnapshot wealth = economy_build_wealth(player.key, day, ECONOMIC_PRICE_STATUS::FINAL, prices,
                                                         temporary_allocator());
    economy_store_daily_player_wealth(day, wealth);
  }
}

void BM_DayClose(benchmark::State& state) {
  build_world(state.range(0), state.range(1));
  install_succeeding_store();
  for (auto _ : state) {
    benchmark::DoNotOptimize(economy_finalize_day(DAY, false, false));
    state.PauseTiming();
    forget_closed_days();
    state.ResumeTiming();
  }
  state.counters["trades"] = f64(state.range(0));
  state.counters["players"] = f64(state.range(1));
}

void BM_DayClose_Reference_Baseline(benchmark::State& state) {
  build_world(state.range(0), state.range(1));
  for (auto _ : state) {
    reference_day_close(DAY);
    state.PauseTiming();
    forget_closed_days();
    state.ResumeTiming();
  }
  state.counters["trades"] = f64(state.range(0));
  state.counters["players"] = f64(state.range(1));
}

}  // namespace

BENCHMARK(BM_DayClose)->Args({10000, 1000})->Args({100000, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayClose_Reference_Baseline)->Args({10000, 1000})->Args({100000, 1000})->Unit(benchmark::kMillisecond);
