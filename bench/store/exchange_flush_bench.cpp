// One frame flush with N exchanges loaded, each holding one saved resting bid, of which C had a
// bid's volume changed since the last flush: the main thread's time to send the flush (the
// batch's results are awaited outside the timing). Quiet exchanges should cost nothing: 10
// changed among 1,000 beside 10 changed among 10, and 0 changed among 1,000.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/object/default_objects.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/world/chunk.h"
#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "support/game_root_fixture.h"
#include "targets/server/adapters/exchange/exchange_flush.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Exchange i has the id FIRST_EXCHANGE + i and its only bid the id FIRST_ORDER + i, both in the
// store and in memory, so either can be found from the index alone: i = 250 is exchange 1000250
// with bid 2000250.
constexpr u64 OWNER = 1;
constexpr u64 FIRST_EXCHANGE = 1'000'000;
constexpr u64 FIRST_ORDER = 2'000'000;
constexpr s64 MAX_EXCHANGES = 1000;

DatabaseState bench_db;
bool database_ready = false;

// Rows of 100 exchanges, 4 tiles apart: i = 250 lies at (200, 8) and the last, 999, at (396, 36).
// The INSERT in build_store repeats this formula in SQL, so the two must change together.
world_tile exchange_tile(s64 i) { return world_tile{(i % 100) * 4, (i / 100) * 4}; }

// How many exchanges are in memory. It outlives a single benchmark call and only grows, so a
// repeated call loads just what is still lacking.
s64 attached = 0;

// Every exchange's row and its saved bid's row in the store; the exchanges enter memory later.
void build_store() {
  // The chunks load_exchanges later attaches the exchanges to; they have to cover the whole grid
  // of exchange_tile.
  for (s64 cy = 0; cy < 2; cy++) {
    for (s64 cx = 0; cx < 16; cx++) init_chunk(make_chunk_key(cx, cy))->generation_state = ChunkGenerationState::READY;
  }
  exec_or_die(bench_db.connection, tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
                                          "VALUES (%, 'bench', '', '', '', '')",
                                          OWNER));
  // generate_series includes both ends, hence MAX_EXCHANGES - 1. The block type is looked up by
  // name, so the types must be seeded before this runs.
  exec_or_die(bench_db.connection,
              tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) SELECT "
                     "% + i, (SELECT id FROM block_types WHERE name = 'Exchange'), %, mod(i, 100) * 4, (i / 100) * 4, "
                     "100, 0, 1 FROM generate_series(0, %) i",
                     FIRST_EXCHANGE, OWNER, MAX_EXCHANGES - 1));
  // Price 5 and volume 100 are the values load_exchanges gives the same bid in memory.
  exec_or_die(bench_db.connection,
              tprint("INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) SELECT % + i, %, "
                     "% + i, %, 5, 100 FROM generate_series(0, %) i",
                     FIRST_ORDER, OWNER, FIRST_EXCHANGE, db_item_type_id(bench_db, &type_info_Log), MAX_EXCHANGES - 1));
}

// Loads exchanges into memory until `count` are loaded, each with its saved resting bid.
bool load_exchanges(s64 count) {
  // `attached` advances only after an exchange and its bid are complete, so a failed placement
  // leaves it at the index that failed.
  for (; attached < count; attached++) {
    const s64 i = attached;
    const world_tile at = exchange_tile(i);
    Exchange record{};
    init_block(record.block, FIRST_EXCHANGE + static_cast<u64>(i), OWNER, vec2l{at.x, at.y});
    record.block.block_type = type_of<Exchange>();
    if (!attach_block_to_world(get_chunk(world_tile_chunk(at)), record).ok) return false;
    // The bid goes on the exchange found by id in the world, not on the local record it was
    // attached from.
    Exchange* exchange = get_exchange_globally_raw(FIRST_EXCHANGE + static_cast<u64>(i));
    BidOrder* order = new BidOrder{};
    order->id = FIRST_ORDER + static_cast<u64>(i);
    order->order.owner_id = OWNER;
    order->order.item_type = &type_info_Log;
    order->order.price = 5;
    order->order.volume = 100;
    exchange_bid_table(exchange)->orders.set(order->id, order);
    // Marks the bid as already stored, which holds because build_store inserted its row.
    bid_order_persistence_state(order->id, exchange->block.id, true)->saved = true;
  }
  return true;
}

// The runs go in registration order, so the first has only its 10 exchanges in memory and the
// later ones all 1,000; the changed exchanges are spread over the loaded ones.
void BM_ExchangeFrameFlush(benchmark::State& state) {
  if (!database_ready) {
    state.SkipWithError("no database (QUORLS_TEST_DATABASE_URL)");
    return;
  }
  const s64 loaded = state.range(0);
  const s64 changed = state.range(1);
  if (!load_exchanges(loaded)) {
    state.SkipWithError("an exchange could not be placed");
    return;
  }
  s64 volume = 100;
  for (auto _ : state) {
    // Changing the bids is setup, so the clock stops until the flush.
    state.PauseTiming();
    --volume;
    for (s64 c = 0; c < changed; c++) {
      // An even stride over the loaded exchanges: 10 of 1,000 gives 0, 100, ... 900, and 10 of 10
      // gives 0 to 9. `changed` must not exceed `loaded`, or the stride would be 0 and the same
      // exchange would be picked each time.
      const s64 i = changed == 0 ? 0 : c * (loaded / changed);
      Exchange* exchange = get_exchange_globally_raw(FIRST_EXCHANGE + static_cast<u64>(i));
      BidOrder* order = get_bid_order(exchange, FIRST_ORDER + static_cast<u64>(i));
      order->order.volume = volume;
      // The volume was written straight into the order, so the projection is told here which bid
      // of which exchange changed.
      CommittedWorldChange change;
      change.kind = CommittedWorldObjectKind::EXCHANGE_BID_ORDER;
      change.operation = CommittedWorldOperation::UPDATE;
      change.id = order->id;
      change.revision = 1;
      change.scope_id = exchange->block.id;
      project_server_exchange_change(bench_db, change);
    }
    state.ResumeTiming();
    db_flush_frame(bench_db, false);
    state.PauseTiming();
    // Waits for the flush's results with the clock stopped, so the database's work neither counts
    // nor runs on into the next iteration.
    if (!db_sync_barrier_begin(bench_db, "bench") || !db_sync_barrier_end(bench_db)) {
      state.SkipWithError("barrier failed");
      // SkipWithError does not leave a range-for loop by itself.
      break;
    }
    // An exchange still dirty would be flushed again next time, and the run would no longer
    // measure `changed` exchanges.
    if (dirty_exchange_count() != 0) {
      state.SkipWithError("an exchange stayed dirty");
      break;
    }
    // The clock must run again before the iteration ends, since the next one begins by pausing it.
    state.ResumeTiming();
  }
  state.counters["loaded"] = static_cast<f64>(loaded);
  state.counters["changed"] = static_cast<f64>(changed);
}

}  // namespace

int main(int argc, char** argv) {
  Temporary_Game_Root root;
  register_item_cdos();
  DatabaseState admin;
  std::string name;
  const char* url = bench_database_base_url();
  // Without a URL or a connection, `name` stays empty and database_ready false: the benchmark is
  // still registered, but reports itself skipped.
  if (url && db_connect(admin, url).ok) {
    name = tprint("quorls_bench_exchange_flush_%", getpid());
    exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
    // Each step needs the one before: migrations make the tables, and seeding fills the type rows
    // that build_store looks up.
    database_ready = db_connect(bench_db, database_url_with_name(url, name)).ok && run_migrations(bench_db).ok &&
                     db_seed_item_types(bench_db).ok && db_seed_block_types(bench_db).ok;
    if (database_ready) {
      build_store();
      db_install_exchange_store_rules(bench_db);
      install_exchange_flush(bench_db);
      // The writer starts last, once the synchronous inserts are done and the rules and the flush
      // are installed.
      database_ready = db_async_start(bench_db);
    }
  }
  // The run with 10 exchanges must stay first: load_exchanges never unloads, so after a run with
  // 1,000 it would measure 1,000 too.
  benchmark::RegisterBenchmark("BM_ExchangeFrameFlush", BM_ExchangeFrameFlush)
      ->Args({10, 10})
      ->Args({MAX_EXCHANGES, 10})
      ->Args({MAX_EXCHANGES, 0})
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A name means the database was created, so it is dropped even if preparing it failed. The drop
  // goes through the admin connection because PostgreSQL cannot drop the database a session is
  // connected to.
  if (!name.empty()) {
    db_disconnect(bench_db);
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
  }
  return 0;
}
