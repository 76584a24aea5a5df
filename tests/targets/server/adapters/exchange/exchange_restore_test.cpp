// Restoring an exchange's market from the real database: stored orders join their levels in
// creation order without matching, stored trades fill the books' lists (the newest ones, kinds
// without a book skipped), a failed read leaves the market untouched and says so, and a chunk's
// restore reads behind the pipelined writer's barrier.
#include <string>
#include <vector>

#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_matching.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/simulation_tick.h"
#include "support/log_capture.h"
#include "targets/server/adapters/exchange/exchange_restore.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/task_store_fixture.h"

namespace exchange_restore_test {

constexpr u64 EXCHANGE = 930;
constexpr u64 OTHER = 8;  // the fixture's second user

class Exchange_Restore_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_persistence_state(db());
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
               "(%, (SELECT id FROM block_types WHERE name = 'Exchange'), %, 20, 3, 100, 0, 1)",
               EXCHANGE, OWNER));
    Exchange record{};
    init_block(record.block, EXCHANGE, OWNER, {20, 3});
    record.block.block_type = type_of<Exchange>();
    ASSERT_TRUE(attach_block_to_world(get_chunk(world_tile_chunk(world_tile{{20, 3}})), record).ok);
    exchange = get_exchange_globally_raw(EXCHANGE);
    ASSERT_NE(exchange, nullptr);
  }
  void TearDown() override {
    deinit_exchange_authoritative_runtime(get_exchange_globally_raw(EXCHANGE));
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

  // `created` as seconds after a fixed instant, so the creation order is the test's to choose.
  void order(const char* table, u64 id, u64 owner, const Type_Info* kind, s64 price, s64 volume, s64 second) {
    sql(tprint("INSERT INTO % (id, owner_id, exchange_id, item_type, price, volume, created) VALUES "
               "(%, %, %, %, %, %, timestamptz '2030-01-01 00:00:00+00' + interval '% seconds')",
               table, id, owner, EXCHANGE, db_item_type_id(db(), kind), price, volume, second));
  }
  void trade(u64 id, const Type_Info* kind, s64 price, s64 second) {
    sql(tprint("INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, created) VALUES "
               "(%, %, 1, %, %, %, %, timestamptz '2030-01-01 00:00:00+00' + interval '% seconds')",
               id, price, EXCHANGE, db_item_type_id(db(), kind), OWNER, OTHER, second));
  }
  OrderBook* book(const Type_Info* kind) { return get_orderbook(exchange, item_type_to_index(kind)); }

  Exchange* exchange = nullptr;
};

std::vector<u64> level_ids(const BidOrder* head) {
  std::vector<u64> out;
  for (const BidOrder* o = head; o; o = o->next) out.push_back(o->id);
  return out;
}

// Read by a query and from the start-up caches alike: the three bids of one price make one
// level in creation order (not id order) with their summed volume, each saved and clean.
TEST_F(Exchange_Restore_Test, BidsOfOnePriceMakeOneLevelInCreationOrder) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "from the caches" : "by a query");
    if (cached) {
      deinit_exchange_authoritative_runtime(exchange);
      reset_server_persistence_state(db());
      ASSERT_TRUE(db_load_startup_caches(db()).ok);
      ASSERT_TRUE(db().orders_loaded);
    } else {
      order("bid_orders", 503, OWNER, &type_info_Log, 12, 4, 1);
      order("bid_orders", 501, OTHER, &type_info_Log, 12, 7, 2);
      order("bid_orders", 502, OWNER, &type_info_Log, 12, 9, 3);
      order("bid_orders", 504, OWNER, &type_info_Log, 10, 1, 4);
      order("ask_orders", 601, OTHER, &type_info_Log, 15, 2, 5);
    }
    ASSERT_TRUE(restore_exchange_market(db(), exchange));
    OrderBook* logs = book(&type_info_Log);
    EXPECT_EQ(orderbook_bid_level_count(logs), 2);
    EXPECT_EQ(orderbook_ask_level_count(logs), 1);
    BidOrder* best = get_best_bid(logs);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(level_ids(best), (std::vector<u64>{503, 501, 502}));
    EXPECT_EQ(best->limitlevel->price, 12);
    EXPECT_EQ(best->limitlevel->volume, 4 + 7 + 9);
    EXPECT_EQ(best->order.owner_id, OWNER);
    EXPECT_EQ(get_bid_order(exchange, 501)->order.owner_id, OTHER);
    EXPECT_EQ(get_best_ask(logs)->id, 601u);
    for (u64 id : {501, 502, 503, 504}) {
      const BidOrderPersistenceState* state = bid_order_persistence_state(id, 0, false);
      ASSERT_NE(state, nullptr) << id;
      EXPECT_TRUE(state->saved && !state->dirty && !state->delete_requested) << id;
      EXPECT_EQ(state->exchange_id, EXCHANGE) << id;
    }
    ASSERT_NE(ask_order_persistence_state(601, 0, false), nullptr);
    EXPECT_TRUE(ask_order_persistence_state(601, 0, false)->saved);
  }
}

// A stored bid above a stored ask stays resting on both sides: no trade, no fill, no change
// recorded, and nothing released or reserved in custody.
TEST_F(Exchange_Restore_Test, CrossingStoredOrdersAreNotMatched) {
  order("bid_orders", 701, OWNER, &type_info_Bread, 30, 5, 1);
  order("ask_orders", 702, OTHER, &type_info_Bread, 25, 3, 2);
  const s64 host_before = game_simulation.authoritative_host.committed_changes.changes.count;
  const s64 unit_before = unit->committed_changes.changes.count;
  ASSERT_TRUE(restore_exchange_market(db(), exchange));
  OrderBook* bread = book(&type_info_Bread);
  BidOrder* bid = get_best_bid(bread);
  AskOrder* ask = get_best_ask(bread);
  ASSERT_NE(bid, nullptr);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(bid->id, 701u);
  EXPECT_EQ(ask->id, 702u);
  EXPECT_EQ(bid->order.volume, 5);
  EXPECT_EQ(ask->order.volume, 3);
  EXPECT_FALSE(bid->removed || ask->removed);
  EXPECT_EQ(bread->fillbook.count, 0);
  EXPECT_EQ(game_simulation.authoritative_host.committed_changes.changes.count, host_before);
  EXPECT_EQ(unit->committed_changes.changes.count, unit_before);
  EXPECT_EQ(exchange->item_slots.slots.count, 0);
}

// Trades go to their kind's book oldest first; one of a kind without a book (Gold) is skipped
// with a warning and gets no persistence state; the rest restore, each saved.
TEST_F(Exchange_Restore_Test, TradeOfAKindWithoutABookIsSkipped) {
  trade(801, &type_info_Log, 11, 3);
  trade(802, &type_info_Gold, 1, 1);
  trade(803, &type_info_Berry, 4, 2);
  trade(804, &type_info_Log, 13, 1);
  Captured_Log log(NORMAL, false);
  ASSERT_TRUE(restore_exchange_market(db(), exchange));
  const Array<Transaction>& logs = book(&type_info_Log)->fillbook;
  ASSERT_EQ(logs.count, 2);
  EXPECT_EQ(logs[0].id, 804u);
  EXPECT_EQ(logs[1].id, 801u);
  EXPECT_EQ(logs[1].price, 11);
  ASSERT_EQ(book(&type_info_Berry)->fillbook.count, 1);
  EXPECT_EQ(book(&type_info_Berry)->fillbook[0].id, 803u);
  for (u64 id : {801, 803, 804}) {
    ASSERT_NE(transaction_persistence_state(id, 0, false), nullptr) << id;
    EXPECT_TRUE(transaction_persistence_state(id, 0, false)->saved) << id;
  }
  EXPECT_EQ(transaction_persistence_state(802, 0, false), nullptr);
  EXPECT_EQ(log.count_containing(tprint("exchange restore skipped 1 stored transactions exchange=%", EXCHANGE)), 1u);
}

// A book keeps its newest stored trades, still oldest first, up to the limit.
TEST_F(Exchange_Restore_Test, FillListKeepsTheNewestTrades) {
  constexpr s64 STORED = RESTORED_FILL_LIST_LIMIT + 5;
  sql(tprint("INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, created) "
             "SELECT 10000 + n, n, 1, %, %, %, %, timestamptz '2030-01-01 00:00:00+00' + n * interval '1 second' "
             "FROM generate_series(1, %) AS n",
             EXCHANGE, db_item_type_id(db(), &type_info_Flour), OWNER, OTHER, STORED));
  ASSERT_TRUE(restore_exchange_market(db(), exchange));
  const Array<Transaction>& flour = book(&type_info_Flour)->fillbook;
  ASSERT_EQ(flour.count, RESTORED_FILL_LIST_LIMIT);
  EXPECT_EQ(flour[0].id, 10006u);
  EXPECT_EQ(flour[flour.count - 1].id, static_cast<u64>(10000 + STORED));
  EXPECT_EQ(transaction_persistence_state(10005, 0, false), nullptr);
}

// Whichever read fails, the market stays as it was (no order of the reads that worked is
// placed), the line names the exchange, and the answer is false.
TEST_F(Exchange_Restore_Test, FailedReadLeavesTheMarketUntouched) {
  order("bid_orders", 901, OWNER, &type_info_Log, 12, 4, 1);
  order("ask_orders", 902, OTHER, &type_info_Log, 14, 4, 2);
  trade(903, &type_info_Log, 13, 3);
  struct Case {
    const char* table;
    const char* line;
  };
  for (const Case& c : {Case{"bid_orders", "Failed to read bid orders for exchange %: "},
                        Case{"ask_orders", "Failed to read ask orders for exchange %: "},
                        Case{"transactions", "Failed to read transactions for exchange %: "}}) {
    SCOPED_TRACE(c.table);
    sql(tprint("ALTER TABLE % RENAME TO gone", c.table));
    Captured_Log log(NORMAL, false);
    EXPECT_FALSE(restore_exchange_market(db(), exchange));
    sql(tprint("ALTER TABLE gone RENAME TO %", c.table));
    EXPECT_EQ(log.count_containing(tprint(c.line, EXCHANGE)), 1u);
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(exchange));
    EXPECT_EQ(bid_order_persistence_state(901, 0, false), nullptr);
  }
  ASSERT_TRUE(restore_exchange_market(db(), exchange));
  EXPECT_NE(get_bid_order(exchange, 901), nullptr);
  EXPECT_NE(get_ask_order(exchange, 902), nullptr);
  EXPECT_EQ(book(&type_info_Log)->fillbook.count, 1);
}

// While the pipelined writer runs and the caches are not loaded, the chunk's restore reads by
// queries behind a barrier and hands the connection back to the writer afterwards.
TEST_F(Exchange_Restore_Test, ChunkRestoreQueriesBehindTheWritersBarrier) {
  order("bid_orders", 951, OWNER, &type_info_Log, 12, 4, 1);
  ASSERT_FALSE(db().orders_loaded);
  ASSERT_TRUE(db_async_start(db()));
  EXPECT_TRUE(restore_chunk_exchange_markets(db(), get_chunk(world_tile_chunk(world_tile{{20, 3}}))));
  EXPECT_TRUE(db().async_active);
  EXPECT_NE(get_bid_order(exchange, 951), nullptr);
  ASSERT_TRUE(db_sync_barrier_begin(db(), "test"));
}

}  // namespace exchange_restore_test
