// Order and trade rows on the real database: writes and reads field by field, the encodings of
// the trade's times, writes while the pipeline runs, the caches (their upkeep, hits and misses,
// the start-up load and reset), and a rolled-back frame batch that loses nothing.
#include <cstring>
#include <functional>
#include <limits>

#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/exchange/exchange_store_fixture.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/task_store_fixture.h"

namespace database_exchange_store_test {

constexpr u64 BUYER = Exchange_Store_Fixture::BUYER;
constexpr u64 SELLER = Exchange_Store_Fixture::SELLER;
constexpr u64 EXCHANGE = Exchange_Store_Fixture::EXCHANGE;
constexpr u64 OTHER_EXCHANGE = Exchange_Store_Fixture::SECOND_EXCHANGE;

// Splits a signed 128-bit femtosecond count into the two halves of an s128. The cast to u64 keeps
// the lower 64 bits, and the shift carries the sign into the high half, so -1 becomes low with all
// bits set and high -1. The read-back test below joins the halves again the opposite way.
s128 femtoseconds(__int128 value) {
  s128 out;
  out.low = static_cast<u64>(value);
  out.high = static_cast<s64>(value >> 64);
  return out;
}
bool same_time(s128 a, s128 b) { return a.low == b.low && a.high == b.high; }
// Compares the stored bits instead of the values. Unlike ==, this tells 0.0 from -0.0 and accepts
// a NaN with the same bits, so a double that lost its last bit on the way through the database is
// caught.
bool same_bits(f64 a, f64 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Helpers shared by the tests: rows put into the tables without the store, tables and caches
// flattened to one string so a single comparison covers count, order and content, and a way to
// wait for the pipeline.
class Exchange_Store_Test : public Exchange_Store_Fixture {
 protected:

  // An order row written straight into the table.
  void insert_order(const char* table, u64 id, u64 owner, u64 exchange, const Type_Info* kind, s64 price, s64 volume,
                    const char* created = "now()") {
    // `table` and `created` go into the statement as SQL text. A literal date therefore needs its
    // own quotes, as in "'2026-01-02'", while the default now() is evaluated by the server. The
    // store is bypassed, so the caches do not learn of the row.
    sql(tprint("INSERT INTO % (id, owner_id, exchange_id, item_type, price, volume, created) VALUES "
               "(%, %, %, %, %, %, %)",
               table, id, owner, exchange, db_item_type_id(db(), kind), price, volume, created));
  }
  std::string order_rows(const char* table) {
    // One "id:owner:exchange:price:volume" group per row, for example "77:7:920:5:9". string_agg
    // over no rows gives NULL, which COALESCE turns into '', so an empty table compares equal to
    // "". Sorting by id makes the text independent of the order of the writes.
    return sql(tprint("SELECT COALESCE(string_agg(id || ':' || owner_id || ':' || exchange_id || ':' || price || ':' "
                      "|| volume, ' ' ORDER BY id), '') FROM %",
                      table));
  }
  std::string transaction_ids() {
    return sql("SELECT COALESCE(string_agg(id::text, ' ' ORDER BY id), '') FROM transactions");
  }
  // The whole-table loads as the start-up load does them.
  void load_caches() { ASSERT_TRUE(db_load_startup_caches(db()).ok); }

  // Pumps until every tracked entry of the pipeline is matched.
  void settle() {
    // Ends the frame flush before the barrier waits, so writes made after settle() are outside a
    // flush again unless the test sets the flag once more. A failed ASSERT here leaves only this
    // helper; the test body goes on and its own expectations report the rest.
    db().async_flushing = false;
    ASSERT_TRUE(db_sync_barrier_begin(db(), "test"));
    ASSERT_TRUE(db_sync_barrier_end(db()));
  }
};

// Lists the cached bids in the order the cache holds them, unsorted, so expectations also check
// where a record was added. Each entry, "exchange/id:volume", is followed by a space, which is why
// the expected strings end in one.
std::string bid_cache_text(const DatabaseState& db) {
  std::string out;
  for (const Cached_Bid_Order& c : db.bid_orders) {
    out += tprint("%/%:% ", c.exchange_id, c.order.id, c.order.order.volume);
  }
  return out;
}

TEST_F(Exchange_Store_Test, OrdersAndTradesReadBackFieldByField) {
  // The last argument is the row's id: 0 asks the store for a new one, and another value, such as
  // 5001 below, is used as given. The id comes back in `value`, and later calls use it to address
  // the same row.
  Db_Result<u64> fresh = db_create_bid_order(db(), BUYER, EXCHANGE, &type_info_Log, 12, 30, 0);
  ASSERT_TRUE(fresh.ok) << fresh.error;
  Db_Result<u64> second = db_create_bid_order(db(), SELLER, EXCHANGE, &type_info_Berry, 11, 5, 0);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_NE(fresh.value, 0u);
  EXPECT_NE(second.value, fresh.value) << "id 0 takes a fresh persistent id each time";
  Db_Result<u64> given = db_create_ask_order(db(), SELLER, OTHER_EXCHANGE, &type_info_Bread, 40, 2, 5001);
  ASSERT_TRUE(given.ok) << given.error;
  EXPECT_EQ(given.value, 5001u);
  Db_Result<u64> trade = db_create_transaction(db(), 12, 3, EXCHANGE, &type_info_Log, BUYER, SELLER, 5400.25, 0);
  ASSERT_TRUE(trade.ok) << trade.error;
  EXPECT_NE(trade.value, 0u);

  Db_List_Result<BidOrder> bids = db_read_bid_orders(db(), EXCHANGE);
  ASSERT_TRUE(bids.ok) << bids.error;
  ASSERT_EQ(bids.rows.size(), 2u);
  // Picks the row by id because the two bids were written one right after the other and the test
  // does not depend on which of them is answered first.
  const BidOrder& first = bids.rows[0].id == fresh.value ? bids.rows[0] : bids.rows[1];
  EXPECT_EQ(first.id, fresh.value);
  EXPECT_EQ(first.order.owner_id, BUYER);
  EXPECT_EQ(first.order.item_type, &type_info_Log);
  EXPECT_EQ(first.order.price, 12);
  EXPECT_EQ(first.order.volume, 30);
  EXPECT_TRUE(same_time(first.order.time, s128{})) << "orders read back by query carry time 0";
  EXPECT_TRUE(db_read_bid_orders(db(), OTHER_EXCHANGE).rows.empty());

  // This read covers the whole table, so each record carries its exchange id beside the order. The
  // per-exchange read above returns plain orders because the caller already named the exchange.
  Db_List_Result<Cached_Ask_Order> asks = db_read_ask_order_cache(db());
  ASSERT_TRUE(asks.ok) << asks.error;
  ASSERT_EQ(asks.rows.size(), 1u);
  EXPECT_EQ(asks.rows[0].exchange_id, OTHER_EXCHANGE);
  EXPECT_EQ(asks.rows[0].order.id, 5001u);
  EXPECT_EQ(asks.rows[0].order.order.item_type, &type_info_Bread);
  EXPECT_EQ(asks.rows[0].order.order.price, 40);
  EXPECT_EQ(asks.rows[0].order.order.volume, 2);

  Db_List_Result<Transaction> trades = db_read_transactions(db(), EXCHANGE);
  ASSERT_TRUE(trades.ok) << trades.error;
  ASSERT_EQ(trades.rows.size(), 1u);
  const Transaction& t = trades.rows[0];
  EXPECT_EQ(t.id, trade.value);
  EXPECT_EQ(t.buyer_id, BUYER);
  EXPECT_EQ(t.seller_id, SELLER);
  EXPECT_EQ(t.item_type, &type_info_Log);
  EXPECT_EQ(t.price, 12);
  EXPECT_EQ(t.volume, 3);
  EXPECT_EQ(t.game_created, 5400.25);
  // The row's `created` is the time the store took it: within a minute of now.
  const s128 now = exchange_wall_time_now();
  // Joins the halves back into one signed number. The high half is widened before the shift,
  // otherwise its bits would be lost; the low half is unsigned, so OR-ing it in does not spread a
  // sign over the high half.
  const __int128 wrote = (static_cast<__int128>(t.time.high) << 64) | t.time.low;
  const __int128 read = (static_cast<__int128>(now.high) << 64) | now.low;
  // 60 seconds times 10^15 femtoseconds. `now` is taken after the write, so the difference must
  // also not be negative; a wrong unit or epoch in the conversion would miss this window by far.
  EXPECT_LT(read - wrote, static_cast<__int128>(60) * 1'000'000'000'000'000);
  EXPECT_GE(read - wrote, 0);

  // Creating an existing order again writes its volume, the rest of the row stays.
  ASSERT_TRUE(db_create_ask_order(db(), BUYER, EXCHANGE, &type_info_Bread, 99, 7, 5001).ok);
  // The second call passed another owner, exchange and price (BUYER, EXCHANGE, 99) with volume 7.
  // The row still shows SELLER, OTHER_EXCHANGE and 40, and just the volume moved from 2 to 7.
  EXPECT_EQ(order_rows("ask_orders"), tprint("5001:%:%:40:7", SELLER, OTHER_EXCHANGE));
  // A trade is never rewritten.
  ASSERT_TRUE(db_create_transaction(db(), 99, 99, EXCHANGE, &type_info_Log, BUYER, SELLER, 1.0, trade.value).ok);
  // The repeated trade is answered with ok although its 99 and 99 are dropped. That makes sending
  // a trade again harmless when it is not known whether the first write arrived.
  EXPECT_EQ(sql(tprint("SELECT price || ':' || volume FROM transactions WHERE id = %", trade.value)), "12:3");
}

// Each row pairs a stored game time and a `created` timestamp with the exact values expected in
// memory. The cases cover NULL, a fraction without a finite binary form, both ends of the double
// range, and times before, at and after the start of 2000.
TEST_F(Exchange_Store_Test, TradeTimesReadBackExactly) {
  struct Row {
    const char* name;
    const char* game_created;  // SQL for the stored column; null: written through the store
    f64 written;
    const char* created;
    f64 expected_game_created;
    __int128 expected_time;
  };
  // The expected time of a row created at 2000-01-01 00:00 UTC, in femtoseconds. The product is
  // about 9.6 * 10^23, far beyond 64 bits, so the cast has to come before the multiplication. The
  // other rows add their distance to it: 1.5 seconds is 1'500'000 microseconds of 10^9
  // femtoseconds each.
  constexpr __int128 STORE_EPOCH = static_cast<__int128>(960'867'741) * 1'000'000'000'000'000;
  const Row rows[] = {
      {"null game time reads -1", "NULL", 0, "'2000-01-01 00:00:00+00'", -1.0, STORE_EPOCH},
      {"stored 5400.25", "5400.25", 0, "'2000-01-01 00:00:01.5+00'", 5400.25,
       STORE_EPOCH + static_cast<__int128>(1'500'000) * 1'000'000'000},
      {"a third written by the store", nullptr, 1.0 / 3.0, "'1999-12-31 23:59:59+00'", 1.0 / 3.0,
       STORE_EPOCH - static_cast<__int128>(1'000'000) * 1'000'000'000},
      {"largest double written by the store", nullptr, std::numeric_limits<f64>::max(), "'2026-06-01 12:00:00+00'",
       std::numeric_limits<f64>::max(),
       STORE_EPOCH + static_cast<__int128>(833'630'400) * 1'000'000'000'000'000},
      {"smallest subnormal written by the store", nullptr, std::numeric_limits<f64>::denorm_min(),
       "'2000-01-01 00:00:00.000001+00'", std::numeric_limits<f64>::denorm_min(),
       STORE_EPOCH + 1'000'000'000},
  };
  // Raised before its first use, so the rows get 7001, 7002 and so on in table order. The lookup
  // below computes the same ids from each row's index, so the two must stay in step.
  u64 id = 7000;
  for (const Row& row : rows) {
    ++id;
    // The store's function takes a plain f64 and cannot express NULL, so that case and the plain
    // 5400.25 are written in SQL. The remaining rows go through the store to test its own encoding
    // of the double.
    if (row.game_created) {
      sql(tprint("INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, game_created) "
                 "VALUES (%, 1, 1, %, %, %, %, %)",
                 id, EXCHANGE, db_item_type_id(db(), &type_info_Log), BUYER, SELLER, row.game_created));
    } else {
      ASSERT_TRUE(db_create_transaction(db(), 1, 1, EXCHANGE, &type_info_Log, BUYER, SELLER, row.written, id).ok);
    }
    // Both ways of inserting leave `created` at the time of the write, so it is overwritten here
    // with the fixed time of the case. The value is spliced in as SQL and brings its own quotes
    // and zone.
    sql(tprint("UPDATE transactions SET created = % WHERE id = %", row.created, id));
  }
  Db_List_Result<Cached_Transaction> all = db_read_transaction_cache(db());
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.rows.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const u64 want = 7001 + static_cast<u64>(&row - rows);
    const Cached_Transaction* found = nullptr;
    // Finds the record by id, since the answer is sorted by time and not by id.
    for (const Cached_Transaction& c : all.rows) found = c.transaction.id == want ? &c : found;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->exchange_id, EXCHANGE);
    EXPECT_TRUE(same_bits(found->transaction.game_created, row.expected_game_created))
        << found->transaction.game_created;
    EXPECT_TRUE(same_time(found->transaction.time, femtoseconds(row.expected_time)));
  }
  // Oldest first: the row stored before 2000 leads.
  EXPECT_EQ(all.rows.front().transaction.id, 7003u);
}

// Follows one bid and one trade through both modes of a running pipeline. Outside a flush the
// calls just hand out ids; inside a flush the same calls with those ids queue the writes; the
// caches change when the batch commits.
TEST_F(Exchange_Store_Test, WritesWhileThePipelineRuns) {
  // The rules go in and the caches are loaded before the pipeline starts. The load finds empty
  // tables, so whatever the caches hold later came from the committed batch.
  db_install_exchange_store_rules(db());
  load_caches();
  ASSERT_TRUE(db_async_start(db()));
  // Outside the frame flush: nothing is sent, the answer is the id.
  Db_Result<u64> bid = db_create_bid_order(db(), BUYER, EXCHANGE, &type_info_Log, 10, 4, 0);
  Db_Result<u64> trade = db_create_transaction(db(), 10, 1, EXCHANGE, &type_info_Log, BUYER, SELLER, 2.0, 0);
  ASSERT_TRUE(bid.ok && trade.ok);
  EXPECT_NE(bid.value, 0u);
  EXPECT_NE(trade.value, 0u);
  EXPECT_TRUE(db().async_results.empty()) << "nothing was queued";
  EXPECT_TRUE(db().bid_orders.empty() && db().transactions.empty());

  // Inside the flush: queued, and the caches wait for the batch to commit.
  db().async_flushing = true;
  // Passes the id handed out above, so the queued row has the identity the caller already knows.
  // With 0 it would get another id and the checks after settle() would not find it.
  ASSERT_TRUE(db_create_bid_order(db(), BUYER, EXCHANGE, &type_info_Log, 10, 4, bid.value).ok);
  ASSERT_TRUE(db_create_transaction(db(), 10, 1, EXCHANGE, &type_info_Log, BUYER, SELLER, 2.0, trade.value).ok);
  EXPECT_EQ(db().async_results.size(), 2u);
  EXPECT_TRUE(db().bid_orders.empty() && db().transactions.empty()) << "not committed yet";
  settle();
  EXPECT_EQ(order_rows("bid_orders"), tprint("%:%:%:10:4", bid.value, BUYER, EXCHANGE));
  EXPECT_EQ(transaction_ids(), tprint("%", trade.value));
  EXPECT_EQ(bid_cache_text(db()), tprint("%/%:4 ", EXCHANGE, bid.value));
  ASSERT_EQ(db().transactions.size(), 1u);
  EXPECT_EQ(db().transactions[0].transaction.game_created, 2.0);
  // The changes that waited for the commit have been applied to the caches, and none is left
  // behind for a later batch to apply again.
  EXPECT_TRUE(db().exchange_cache_changes_in_flight.empty());
}

TEST_F(Exchange_Store_Test, CacheRecordsFollowUpdatesAndDeletes) {
  // The caches are declared loaded and filled by hand, while the table stays empty. The pipeline
  // is not started in this test, so each write reaches the table and the cache within the call.
  db().orders_loaded = true;
  auto cached = [](u64 exchange, u64 id, s64 volume) {
    Cached_Bid_Order c;
    c.exchange_id = exchange;
    c.order.id = id;
    c.order.order.owner_id = BUYER;
    c.order.order.item_type = &type_info_Log;
    c.order.order.price = 5;
    c.order.order.volume = volume;
    return c;
  };
  // Id 77 appears twice on purpose, to show that an update and a delete treat duplicates
  // differently: the update stops at the first match, the delete removes them all.
  db().bid_orders = {cached(EXCHANGE, 77, 1), cached(EXCHANGE, 78, 2), cached(EXCHANGE, 77, 3)};
  BidOrder update = cached(EXCHANGE, 77, 9).order;
  ASSERT_TRUE(db_update_bid_order_volume(db(), EXCHANGE, update).ok);
  EXPECT_EQ(bid_cache_text(db()), tprint("%/77:9 %/78:2 %/77:3 ", EXCHANGE, EXCHANGE, EXCHANGE))
      << "only the first record of the id takes the update";
  EXPECT_EQ(order_rows("bid_orders"), tprint("77:%:%:5:9", BUYER, EXCHANGE)) << "the update wrote the whole row";
  ASSERT_TRUE(db_delete_bid_order(db(), 77).ok);
  EXPECT_EQ(bid_cache_text(db()), tprint("%/78:2 ", EXCHANGE)) << "both records of the id go";
  EXPECT_EQ(order_rows("bid_orders"), "");
  // An update of an order the cache does not hold yet adds it, as the row was added.
  update.id = 79;
  ASSERT_TRUE(db_update_bid_order_volume(db(), EXCHANGE, update).ok);
  EXPECT_EQ(bid_cache_text(db()), tprint("%/78:2 %/79:9 ", EXCHANGE, EXCHANGE));
}

TEST_F(Exchange_Store_Test, ExchangeReadsAnswerFromTheCachesOnceLoaded) {
  // Inserted newest first, so the expected {10, 11} cannot come from the order of insertion. Order
  // 12 belongs to the other exchange and must not show up in the answers for EXCHANGE.
  insert_order("bid_orders", 11, BUYER, EXCHANGE, &type_info_Log, 5, 1, "'2026-01-02'");
  insert_order("bid_orders", 10, BUYER, EXCHANGE, &type_info_Log, 6, 2, "'2026-01-01'");
  insert_order("bid_orders", 12, BUYER, OTHER_EXCHANGE, &type_info_Log, 7, 3);
  insert_order("ask_orders", 20, SELLER, EXCHANGE, &type_info_Berry, 9, 4);
  ASSERT_TRUE(db_create_transaction(db(), 5, 1, EXCHANGE, &type_info_Log, BUYER, SELLER, 3.5, 30).ok);
  struct Row {
    const char* table;
    std::function<std::vector<u64>()> read;  // the ids answered for EXCHANGE
    std::vector<u64> expected;
  };
  const Row rows[] = {
      {"bid_orders",
       [this] {
         std::vector<u64> ids;
         for (const BidOrder& o : db_read_bid_orders(db(), EXCHANGE).rows) ids.push_back(o.id);
         return ids;
       },
       {10, 11}},
      {"ask_orders",
       [this] {
         std::vector<u64> ids;
         for (const AskOrder& o : db_read_ask_orders(db(), EXCHANGE).rows) ids.push_back(o.id);
         return ids;
       },
       {20}},
      {"transactions",
       [this] {
         std::vector<u64> ids;
         for (const Transaction& t : db_read_transactions(db(), EXCHANGE).rows) ids.push_back(t.id);
         return ids;
       },
       {30}},
  };
  // Each row reads twice: first from the database with the caches unloaded, then from the loaded
  // caches. Both answers must be equal, and the log must name the source exactly once, for example
  // "read.bid_orders ok rows=2 cache=miss exchange_id=920".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table);
    {
      Captured_Log log(VERBOSE, false);
      EXPECT_EQ(row.read(), row.expected) << "oldest first";
      EXPECT_EQ(lines_containing(log, tprint("read.% ok rows=% cache=miss exchange_id=%", row.table,
                                             row.expected.size(), EXCHANGE))
                    .size(),
                1u)
          << log_dump(log);
    }
    load_caches();
    // Without a connection a query would fail: an answer proves none was sent.
    PGconn* connection = db().connection;
    // The pointer is kept aside and put back after the block. The checks in between are EXPECTs,
    // which do not return on failure, so the connection is restored even when one fails and the
    // reset and teardown can use it.
    db().connection = nullptr;
    {
      Captured_Log log(VERBOSE, false);
      EXPECT_EQ(row.read(), row.expected);
      EXPECT_EQ(lines_containing(log, tprint("read.% ok rows=% cache=hit exchange_id=%", row.table,
                                             row.expected.size(), EXCHANGE))
                    .size(),
                1u)
          << log_dump(log);
    }
    db().connection = connection;
    // Makes the next row start from a miss again. The reset also drops the item type ids, so they
    // are seeded once more before orders are read from the database.
    db_reset_runtime_caches(db());
    ASSERT_TRUE(db_seed_item_types(db()).ok);
  }
}

TEST_F(Exchange_Store_Test, StartupLoadFillsTheCachesAndResetEmptiesThem) {
  insert_order("bid_orders", 10, BUYER, EXCHANGE, &type_info_Log, 6, 2);
  insert_order("ask_orders", 20, SELLER, EXCHANGE, &type_info_Berry, 9, 4);
  insert_order("ask_orders", 21, SELLER, OTHER_EXCHANGE, &type_info_Berry, 9, 1);
  ASSERT_TRUE(db_create_transaction(db(), 5, 1, EXCHANGE, &type_info_Log, BUYER, SELLER, 3.5, 30).ok);
  // The second round loads over filled caches and must log the same counts, with bid_orders=1 and
  // not 2: a load replaces what is there instead of appending to it.
  for (s32 round = 0; round < 2; ++round) {
    Captured_Log log(VERBOSE, false);
    load_caches();
    EXPECT_TRUE(db().orders_loaded);
    const std::string expected =
        tprint("startup.cache loaded entity_types=% block_types=% item_types=% task_types=% bid_orders=1 "
               "ask_orders=2 transactions=1",
               db().entity_type_to_id.count(), db().block_type_to_id.count(), db().item_type_to_id.count(),
               db().task_type_to_id.count());
    EXPECT_EQ(lines_containing(log, expected).size(), 1u) << "round " << round << "\n" << log_dump(log);
    EXPECT_GT(db().item_type_to_id.count(), 0);
    EXPECT_GT(db().task_type_to_id.count(), 0);
  }
  db_reset_runtime_caches(db());
  EXPECT_FALSE(db().orders_loaded);
  EXPECT_TRUE(db().bid_orders.empty() && db().ask_orders.empty() && db().transactions.empty());
  // 0 means the type has no known id. The reset empties the type maps along with the orders, so
  // whatever needs an item type id afterwards has to seed or load first.
  EXPECT_EQ(db_item_type_id(db(), &type_info_Log), 0);

  // A failed trade read keeps the order caches it filled, and orders_loaded as it was.
  sql("ALTER TABLE transactions RENAME TO transactions_away");
  // With the table renamed, the trade read fails after both order reads have succeeded.
  // orders_loaded was false from the reset and stays false, so the partly filled caches are not
  // taken as complete.
  Db_Result<bool> failed = db_load_startup_caches(db());
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("transactions"), std::string::npos) << failed.error;
  EXPECT_EQ(db().bid_orders.size(), 1u);
  EXPECT_EQ(db().ask_orders.size(), 2u);
  EXPECT_FALSE(db().orders_loaded);
  sql("ALTER TABLE transactions_away RENAME TO transactions");
}

// A frame batch that breaks a constraint rolls back whole: every order write, delete and trade in
// it is marked for the next flush again, no cache takes a change, and an order whose delete was
// lost stays in its exchange. The next flush (written out here the way the frame flush will
// do it) writes all of it.
TEST_F(Exchange_Store_Test, ARolledBackBatchLosesNoOrderOrTrade) {
  db_install_exchange_store_rules(db());
  Exchange* exchange = exchange_block(EXCHANGE);
  ASSERT_NE(exchange, nullptr);
  insert_order("bid_orders", 101, BUYER, EXCHANGE, &type_info_Log, 5, 10);  // partly filled: volume 6
  insert_order("bid_orders", 102, BUYER, EXCHANGE, &type_info_Log, 4, 3);   // cancelled: its row goes
  load_caches();
  // Taken before anything is changed in memory or queued. After the rollback the table must match
  // this text exactly.
  const std::string stored_before = table_text("bid_orders");

  // The market in memory: 101 resting with volume 6, 102 flagged removed, 103 new, one trade.
  BidOrder* filled = new BidOrder{};
  filled->id = 101;
  filled->order.owner_id = BUYER;
  filled->order.item_type = &type_info_Log;
  filled->order.price = 5;
  filled->order.volume = 6;
  BidOrder* cancelled = new BidOrder{};
  cancelled->id = 102;
  cancelled->removed = true;
  // Copies 101's owner, item type and price, then gets its own id and volume. The three orders are
  // handed to the exchange's table by pointer and are not deleted here.
  BidOrder* fresh = new BidOrder{*filled};
  fresh->id = 103;
  fresh->order.volume = 2;
  exchange_bid_table(exchange)->orders.set(101, filled);
  exchange_bid_table(exchange)->orders.set(102, cancelled);
  exchange_bid_table(exchange)->orders.set(103, fresh);
  // The third argument creates the state. 101 and 102 count as saved because their rows exist, and
  // 103 does not; the flush below uses this to choose between update and create.
  for (u64 id : {101, 102, 103}) bid_order_persistence_state(id, EXCHANGE, true)->saved = id != 103;
  bid_order_persistence_state(101, EXCHANGE, false)->dirty = true;
  bid_order_persistence_state(102, EXCHANGE, false)->delete_requested = true;
  bid_order_persistence_state(103, EXCHANGE, false)->dirty = true;
  // Trade 301 and ask 201 exist just as persistence marks; their values are written out inside the
  // flush. That is enough here, since a rollback has to restore the marks.
  transaction_persistence_state(301, EXCHANGE, true)->dirty = true;
  ask_order_persistence_state(201, EXCHANGE, true)->dirty = true;

  // The flush of one frame, as the exchange flush will send it: asks, bids, trades, removals.
  // The ask's owner has no user row yet, so its write breaks a foreign key.
  auto flush = [&] {
    db().async_flushing = true;
    // The create is answered with ok although the row cannot be stored, because at this point it
    // is merely queued. The broken foreign key shows up when the batch runs, and takes the four
    // valid statements down with it.
    if (AskOrderPersistenceState* ask = ask_order_persistence_state(201, 0, false); ask && ask->dirty) {
      ASSERT_TRUE(db_create_ask_order(db(), 999, EXCHANGE, &type_info_Log, 50, 1, 201).ok);
      ask->dirty = false;
      ask->saved = true;
    }
    for (u64 id : {101, 103}) {
      BidOrderPersistenceState* state = bid_order_persistence_state(id, 0, false);
      if (!state || !state->dirty) continue;
      BidOrder* order = get_bid_order(exchange, id);
      // 101 is saved and is updated, 103 is new and is created. Either call leaves a complete row,
      // since an update also adds a row that is missing.
      ASSERT_TRUE(state->saved ? db_update_bid_order_volume(db(), EXCHANGE, *order).ok
                               : db_create_bid_order(db(), order->order.owner_id, EXCHANGE, order->order.item_type,
                                                     order->order.price, order->order.volume, id)
                                     .ok);
      // The marks are cleared when the write is queued, not when it commits, so the next frame
      // does not send it twice. That is why a rollback has to set them again.
      state->dirty = false;
      state->saved = true;
    }
    if (TransactionPersistenceState* t = transaction_persistence_state(301, 0, false); t && t->dirty) {
      ASSERT_TRUE(db_create_transaction(db(), 5, 4, EXCHANGE, &type_info_Log, BUYER, SELLER, 12.5, 301).ok);
      t->dirty = false;
      t->saved = true;
    }
    BidOrderPersistenceState* removal = bid_order_persistence_state(102, 0, false);
    if (removal && removal->delete_requested) {
      ASSERT_TRUE(db_delete_bid_order(db(), 102).ok);
      removal->delete_requested = false;
    }
    ASSERT_TRUE(db_async_sync_frame(db()));
    db().async_flushing = false;
  };

  ASSERT_TRUE(db_async_start(db()));
  flush();
  EXPECT_NE(get_bid_order(exchange, 102), nullptr) << "the delete has not committed yet";
  {
    Captured_Log log(NORMAL, false);
    settle();
    // The five statements are the ask, the bids 101 and 103, the trade and the delete of 102. All
    // five must be requeued, including the four that were valid on their own.
    EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=5 requeued=5 retry_unavailable=0"),
              1u)
        << log_dump(log);
  }
  EXPECT_EQ(table_text("bid_orders"), stored_before);
  EXPECT_EQ(transaction_ids(), "");
  EXPECT_EQ(bid_cache_text(db()), tprint("%/101:10 %/102:3 ", EXCHANGE, EXCHANGE)) << "no cache took a change";
  EXPECT_TRUE(db().transactions.empty());
  EXPECT_TRUE(db().ask_orders.empty());
  EXPECT_TRUE(bid_order_persistence_state(101, 0, false)->dirty);
  EXPECT_TRUE(bid_order_persistence_state(103, 0, false)->dirty);
  EXPECT_TRUE(bid_order_persistence_state(102, 0, false)->delete_requested);
  EXPECT_TRUE(transaction_persistence_state(301, 0, false)->dirty);
  EXPECT_TRUE(ask_order_persistence_state(201, 0, false)->dirty);
  EXPECT_NE(get_bid_order(exchange, 102), nullptr) << "a lost delete keeps its order";

  // The cause goes away; the next flush writes everything that was lost.
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (999, 'late', '', '', '', '')");
  // Runs the same lambda again. It writes just what is marked, so a mark the rollback had failed
  // to restore would leave its row out of the tables checked below.
  flush();
  settle();
  EXPECT_EQ(order_rows("bid_orders"), tprint("101:%:%:5:6 103:%:%:5:2", BUYER, EXCHANGE, BUYER, EXCHANGE));
  EXPECT_EQ(order_rows("ask_orders"), tprint("201:999:%:50:1", EXCHANGE));
  EXPECT_EQ(transaction_ids(), "301");
  EXPECT_EQ(bid_cache_text(db()), tprint("%/101:6 %/103:2 ", EXCHANGE, EXCHANGE));
  EXPECT_EQ(db().ask_orders.size(), 1u);
  EXPECT_EQ(db().transactions.size(), 1u);
  EXPECT_EQ(get_bid_order(exchange, 102), nullptr) << "the order left its exchange once its delete committed";
  // The commit of the delete removes the persistence state together with the order, so no later
  // flush can find a mark for 102.
  EXPECT_EQ(bid_order_persistence_state(102, 0, false), nullptr);
  EXPECT_NE(get_bid_order(exchange, 101), nullptr);
  EXPECT_TRUE(db().exchange_cache_changes_in_flight.empty());
}

}  // namespace database_exchange_store_test
