// One economic day close (loans serviced through a store that always succeeds, twelve final
// prices, GDP, world wealth and the closing wealth of every player) with 10^4 and 10^5 trades of
// the day and 10^3 players, beside the reference close that values each player by walking every
// holding, in the same run.
//
// Then the close in the running server's path on a scratch database (QUORLS_TEST_DATABASE_URL or
// QUORLS_DATABASE_URL; skipped without one): 10^3 players, 10^5 stored stacks, 1,000 production
// events and 10^4 trades on the closing day with 10^5 or 10^6 stored trades in all (the rest in
// the days before), closed through the store (two reloads of caches and economy, pricing and
// wealth, the statement) beside the in-memory close of the same runtime, with each step's share.
//
// Last, on the same database with the pipelined writer running: a frame's production events
// (1, 10 or 100, two lines each, written by the control node) through the frame flush's write
// behind its one barrier, beside a barrier with one trivial statement (the least such a barrier costs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "engine/format.h"
#include "engine/timing.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/adapters/economy/economy_persistence.h"
#include "targets/server/database/economy/database_economy_state.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_config.h"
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

// ---- the close through the store

constexpr s64 STORED_DAY = 20;
constexpr s64 STORED_PLAYERS = 1000;
constexpr s64 STORED_STACKS = 100000;
constexpr s64 DAY_TRADES = 10000;
constexpr s64 EVENTS = 1000;
constexpr u64 TOKEN = 77;

DatabaseState store_db;
bool store_ready = false;
s64 stored_trades = -1;

std::string kind_ids(std::initializer_list<const char*> names) {
  std::string out = "ARRAY[";
  bool first = true;
  for (const char* name : names) {
    tprint_append(out, "%%", first ? "" : ",", db_item_type_id(store_db, item_name_to_type(name)));
    first = false;
  }
  return out + "]";
}

// The store holds `trades` trades, DAY_TRADES of them on the closing day; everything else once.
void fill_store(s64 trades) {
  PGconn* c = store_db.connection;
  if (stored_trades < 0) {
    exec_or_die(c, "INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) "
                   "VALUES ('bench-node', 1, 77, true, clock_timestamp() + interval '10 hours')");
    // The days before were closed by earlier runs; the first load seeds the base prices.
    exec_or_die(c, tprint("INSERT INTO economy_state (id, accounting_epoch, open_day, config_version, first_day, "
                          "first_day_partial) VALUES (1, 0, %, 1, 1, false)",
                          STORED_DAY));
    exec_or_die(c, tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
                          "SELECT n, 'u' || n, '', 'a', 'b', 'e' || n FROM generate_series(1, %) AS n",
                          STORED_PLAYERS));
    exec_or_die(c, "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) "
                   "VALUES (1, (SELECT id FROM block_types WHERE name = 'Exchange'), 1, 0, 0, 100, 0, 1)");
    exec_or_die(c, tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id) "
                          "SELECT 1 + n, (%)[1 + mod(n, 9)], 1 + mod(n, 100), 0, 1 + mod(n, %) FROM generate_series(0, %) AS n",
                          kind_ids({"Gold", "Berry", "ItemBed", "ItemWheat", "Log", "IronOreItem", "RawMeat", "Bread",
                                    "Flour"}),
                          STORED_PLAYERS, STORED_STACKS - 1));
    exec_or_die(c, tprint("INSERT INTO economic_production_events (id, producer_id, game_created, game_day, location_x, "
                          "location_y, kind, source_id) SELECT 1 + n, 1 + mod(n, %), % + n, %, 0, 0, 4, 0 "
                          "FROM generate_series(0, %) AS n",
                          STORED_PLAYERS, (STORED_DAY - 1) * 86400, STORED_DAY, EVENTS - 1));
    exec_or_die(c, tprint("INSERT INTO economic_production_lines (event_id, line_index, direction, item_type, quantity) "
                          "SELECT 1 + n / 2, mod(n, 2), mod(n, 2), (%)[1 + mod(n, 2)], 2 - mod(n, 2) FROM generate_series(0, %) AS n",
                          kind_ids({"Flour", "Bread"}), 2 * EVENTS - 1));
  }
  exec_or_die(c, "TRUNCATE transactions");
  exec_or_die(c, tprint("INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, "
                        "game_created) SELECT 1 + n, 1 + mod(n, 50), 1 + mod(n, 20), 1, (%)[1 + mod(n, 8)], 1 + mod(n, %), "
                        "1 + mod(n + 1, %), CASE WHEN n < % THEN % + mod(n, 86400) "
                        "ELSE mod(n, %) * 86400 + mod(n, 86400) END "
                        "FROM generate_series(0, %) AS n",
                        kind_ids({"Berry", "ItemBed", "ItemWheat", "Log", "IronOreItem", "RawMeat", "Bread", "Flour"}),
                        STORED_PLAYERS, STORED_PLAYERS, DAY_TRADES, (STORED_DAY - 1) * 86400, STORED_DAY - 1,
                        trades - 1));
  exec_or_die(c, "ANALYZE");
  stored_trades = trades;
}

void install_store_close() {
  economy_store_port = default_economy_store_port();
  install_economy_persistence(&store_db);
  // No loans exist here: the service is the per-player call only.
  economy_store_port.service_owner_loans = [](u64, s64) { return Economy_Port_Result{true, ""}; };
}

// The day open again in the store and in memory, so the next iteration closes it anew.
void reopen_day() {
  PGconn* c = store_db.connection;
  exec_or_die(c, tprint("DELETE FROM daily_player_wealth_items WHERE game_day = %", STORED_DAY));
  exec_or_die(c, tprint("DELETE FROM daily_player_wealth WHERE game_day = %", STORED_DAY));
  exec_or_die(c, tprint("DELETE FROM daily_item_prices WHERE game_day = %", STORED_DAY));
  exec_or_die(c, tprint("DELETE FROM daily_economy WHERE game_day = %", STORED_DAY));
  exec_or_die(c, tprint("UPDATE economy_state SET open_day = %", STORED_DAY));
  economy_reset_runtime(true);
  economy_day_close_retry = {};
  economy_store_timing = {};
  reset_temporary_storage();
}

void BM_DayClose_Stored(benchmark::State& state) {
  if (!store_ready) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  const s64 trades = state.range(0);
  if (stored_trades != trades) fill_store(trades);
  deinit_authoritative_players();
  for (s64 p = 1; p <= STORED_PLAYERS; p++) authoritative_players.set(u64(p), make_default_player(u64(p)));
  f64 caches = 0, load = 0, loans = 0, pricing = 0, statement = 0, in_memory = 0;
  s64 closes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    install_store_close();
    reopen_day();
    state.ResumeTiming();
    economy_advance_day(STORED_DAY * 86400.0 + 10);
    state.PauseTiming();
    if (economy_runtime.open_day != STORED_DAY + 1) {
      state.SkipWithError("the stored close did not commit");
      break;
    }
    caches += economy_store_timing.cache_reload_ms;
    load += economy_store_timing.economy_load_ms;
    loans += economy_last_day_close_timing.loan_service_ms;
    pricing += economy_last_day_close_timing.pricing_ms;
    statement += economy_last_day_close_timing.statement_ms;
    // The same runtime closed in memory: what the store path adds is everything else.
    forget_closed_days();
    economy_runtime.open_day = STORED_DAY;
    install_succeeding_store();
    f64 started = seconds_since_init();
    benchmark::DoNotOptimize(economy_finalize_day(STORED_DAY, false, false));
    in_memory += perf_elapsed_ms(started);
    closes++;
    state.ResumeTiming();
  }
  const f64 n = closes > 0 ? f64(closes) : 1.0;
  state.counters["stored_trades"] = f64(trades);
  state.counters["cache_reload_ms"] = caches / n;
  state.counters["economy_load_ms"] = load / n;
  state.counters["loan_service_ms"] = loans / n;
  state.counters["pricing_wealth_ms"] = pricing / n;
  state.counters["statement_ms"] = statement / n;
  state.counters["in_memory_close_ms"] = in_memory / n;
}

// ---- a frame's production events behind the flush's barrier

u64 next_bench_event_id = 10000000;

bool prepare_event_writes() {
  if (!store_ready) return false;
  PGconn* c = store_db.connection;
  if (store_db.async_active && !db_sync_barrier_begin(store_db, "bench setup")) return false;
  exec_or_die(c, "INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) "
                 "VALUES ('bench-node', 1, 77, true, clock_timestamp() + interval '10 hours') ON CONFLICT DO NOTHING");
  exec_or_die(c, "INSERT INTO users (id, username, password, firstname, lastname, email) "
                 "VALUES (1, 'u1', '', 'a', 'b', 'e1') ON CONFLICT DO NOTHING");
  return db_async_start(store_db);
}

void BM_ProductionEventFlush(benchmark::State& state) {
  if (!prepare_event_writes()) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  const s64 per_frame = state.range(0);
  std::vector<EconomicProductionEvent> events(static_cast<size_t>(per_frame));
  std::vector<Db_Production_Event_Write> writes(events.size());
  s64 frames = 0;
  f64 flush_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < events.size(); ++i) {
      EconomicProductionEvent& e = events[i];
      e = EconomicProductionEvent{};
      e.id = next_bench_event_id++;
      e.producer_id = 1;
      e.game_created = 86400.0 + f64(i);
      economic_event_add_line(&e, item_name_to_type("Flour"), 2, ECONOMIC_FLOW_DIRECTION::INPUT);
      economic_event_add_line(&e, item_name_to_type("Bread"), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT);
      writes[i] = {&e, "bench-node", TOKEN, 0, 0, {0, 0}, {}};
    }
    state.ResumeTiming();
    const f64 started = seconds_since_init();
    db_create_economic_production_events(store_db, writes);
    flush_ms += perf_elapsed_ms(started);
    state.PauseTiming();
    for (const Db_Production_Event_Write& w : writes) {
      if (!w.result.ok) state.SkipWithError(("an event was not stored: " + w.result.error).c_str());
    }
    if (!store_db.async_active) state.SkipWithError("the writer did not resume");
    reset_temporary_storage();
    frames++;
    state.ResumeTiming();
    if (!store_db.async_active) break;
  }
  state.counters["events_per_frame"] = f64(per_frame);
  state.counters["ms_per_event"] = frames > 0 ? flush_ms / f64(frames * per_frame) : 0.0;
}

// The least a barrier that writes costs: drain, leave the pipeline, one trivial statement's round
// trip, enter the pipeline again.
void BM_ProductionEventFlush_OneRoundTrip_Baseline(benchmark::State& state) {
  if (!prepare_event_writes()) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  for (auto _ : state) {
    if (!db_sync_barrier_begin(store_db, "economic production events")) {
      state.SkipWithError("the barrier failed");
      break;
    }
    PGresult* result = db_pq_exec(store_db, "SELECT 1");
    const bool answered = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (!db_async_start(store_db) || !answered) {
      state.SkipWithError("the round trip failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_DayClose_Stored)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DayClose)->Args({10000, 1000})->Args({100000, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayClose_Reference_Baseline)->Args({10000, 1000})->Args({100000, 1000})->Unit(benchmark::kMillisecond);
// Registered last: their setup inserts the node and producer only when they are missing.
BENCHMARK(BM_ProductionEventFlush)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProductionEventFlush_OneRoundTrip_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  if (!url || !*url) url = std::getenv("QUORLS_DATABASE_URL");
  std::string name;
  PGconn* admin = nullptr;
  if (url && *url) {
    name = tprint("quorls_economy_bench_%", getpid());
    admin = PQconnectdb(url);
    exec_or_die(admin, "CREATE DATABASE " + name);
    store_ready = db_connect(store_db, database_url_with_name(url, name)).ok && run_migrations(store_db).ok &&
                  db_seed_item_types(store_db).ok && db_seed_block_types(store_db).ok &&
                  db_load_kind_registries(store_db).ok;
    if (!store_ready) std::fprintf(stderr, "economy_bench: the scratch database could not be set up\n");
    set_server_node_id("bench-node");
    server_game_node_lease_token = TOKEN;
    db_node_authority.local_node_id = [] { return std::string_view(server_node_id()); };
    db_node_authority.game_node_lease_token = [] { return server_game_node_lease_token; };
    game_simulation.world_clock.elapsed_game_seconds = 0;  // the first load seeds epoch 0, day 1
    init_economy_config();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (admin) {
    db_disconnect(store_db);
    exec_or_die(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    PQfinish(admin);
  }
  return 0;
}
