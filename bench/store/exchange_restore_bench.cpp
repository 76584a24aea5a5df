// Restoring one exchange's market from the store beside reading the same rows without placing
// them. The exchange holds 5,000 bids over 2,500 prices and 5,000 asks over the 2,500 prices
// above them (two orders a price, so 5,000 levels in all, none crossing) and 1,000 trades.
// Both are measured reading by a query (arg 0) and from the start-up caches (arg 1); the restore
// also places every order in its level and every trade in its list. The market is torn down
// between iterations outside the timing.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "engine/format.h"
#include "game/simulation/market/exchange_matching.h"
#include "targets/server/adapters/exchange/exchange_restore.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr u64 EXCHANGE = 1;
constexpr s64 ORDERS_PER_SIDE = 5000;
constexpr s64 TRADES = 1000;

DatabaseState db;

void use_caches(bool cached) {
  if (cached && !db.orders_loaded) {
    if (!db_load_startup_caches(db).ok) {
      std::fprintf(stderr, "exchange_restore_bench: the start-up caches did not load\n");
      std::exit(1);
    }
  }
  db.orders_loaded = cached;
}

void BM_ReadOnly(benchmark::State& state) {
  use_caches(state.range(0) != 0);
  s64 rows = 0;
  for (auto _ : state) {
    Db_List_Result<BidOrder> bids = db_read_bid_orders(db, EXCHANGE);
    Db_List_Result<AskOrder> asks = db_read_ask_orders(db, EXCHANGE);
    Db_List_Result<Transaction> trades = db_read_transactions(db, EXCHANGE);
    if (!bids.ok || !asks.ok || !trades.ok) state.SkipWithError("read failed");
    rows = static_cast<s64>(bids.rows.size() + asks.rows.size() + trades.rows.size());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<f64>(rows);
}

void BM_Restore(benchmark::State& state) {
  use_caches(state.range(0) != 0);
  Exchange exchange{};
  exchange.block.id = EXCHANGE;
  s64 levels = 0;
  for (auto _ : state) {
    if (!restore_exchange_market(db, &exchange)) state.SkipWithError("restore failed");
    state.PauseTiming();
    OrderBook* book = get_orderbook(&exchange, ITEM_TYPE::LOG);
    levels = orderbook_bid_level_count(book) + orderbook_ask_level_count(book);
    deinit_exchange_market(&exchange);
    state.ResumeTiming();
  }
  state.counters["levels"] = static_cast<f64>(levels);
}

BENCHMARK(BM_ReadOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = bench_database_base_url();
  if (!url || !*url) {
    std::printf("exchange_restore_bench: skipped, no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)\n");
    return 0;
  }
  // Large blocks stay with the process: otherwise each iteration's result vectors are mapped
  // afresh and both sides measure page faults more than reading or placing.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  const std::string name = tprint("quorls_restore_bench_%", getpid());
  PGconn* admin = PQconnectdb(url);
  exec_or_die(admin, "CREATE DATABASE " + name);
  if (!db_connect(db, database_url_with_name(url, name)).ok || !run_migrations(db).ok || !db_seed_item_types(db).ok ||
      !db_seed_block_types(db).ok || !db_load_kind_registries(db).ok) {
    std::fprintf(stderr, "exchange_restore_bench: the scratch database could not be set up\n");
    return 1;
  }
  const s64 log = db_item_type_id(db, &type_info_Log);
  exec_or_die(db.connection, "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
                             "(7, 'a', '', 'a', 'b', 'c'), (8, 'b', '', 'a', 'b', 'd')");
  exec_or_die(db.connection, tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) "
                                    "VALUES (%, (SELECT id FROM block_types WHERE name = 'Exchange'), 7, 0, 0, 100, "
                                    "0, 1)",
                                    EXCHANGE));
  exec_or_die(db.connection, tprint("INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) "
                                    "SELECT 1 + n, 7, %, %, 1 + n / 2, 3 FROM generate_series(0, %) AS n",
                                    EXCHANGE, log, ORDERS_PER_SIDE - 1));
  exec_or_die(db.connection, tprint("INSERT INTO ask_orders (id, owner_id, exchange_id, item_type, price, volume) "
                                    "SELECT 100000 + n, 8, %, %, 10000 + n / 2, 3 FROM generate_series(0, %) AS n",
                                    EXCHANGE, log, ORDERS_PER_SIDE - 1));
  exec_or_die(db.connection, tprint("INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller) "
                                    "SELECT 200000 + n, 5000, 1, %, %, 7, 8 FROM generate_series(0, %) AS n",
                                    EXCHANGE, log, TRADES - 1));
  exec_or_die(db.connection, "ANALYZE");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db_disconnect(db);
  exec_or_die(admin, "DROP DATABASE " + name + " WITH (FORCE)");
  PQfinish(admin);
  return 0;
}
