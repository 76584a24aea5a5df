// The exchange step of the frame flush and the projection of committed exchange changes, on a
// real database: an order never written leaves no trace, a saved order stays until its row is
// deleted, a rolled-back frame batch loses nothing, and only exchanges in the dirty set are
// visited.
#include <string>
#include <vector>

#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "targets/server/adapters/exchange/exchange_flush.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/exchange/exchange_store_fixture.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/task_store_fixture.h"
#include "support/log_capture.h"

namespace exchange_flush_test {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

constexpr u64 BUYER = Exchange_Store_Fixture::BUYER;
constexpr u64 SELLER = Exchange_Store_Fixture::SELLER;
constexpr u64 EXCHANGE = Exchange_Store_Fixture::EXCHANGE;
constexpr u64 QUIET_EXCHANGE = Exchange_Store_Fixture::SECOND_EXCHANGE;

CommittedWorldChange exchange_change(Kind kind, Op operation, u64 id, u64 exchange_id = EXCHANGE) {
  CommittedWorldChange c;
  c.kind = kind;
  c.operation = operation;
  c.id = id;
  c.revision = 1;
  c.scope_id = exchange_id;
  return c;
}

class Exchange_Flush_Test : public Exchange_Store_Fixture {
 protected:
  void SetUp() override {
    Exchange_Store_Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_world_change_consumers();
    reset_exchange_flush_state();
    install_world_change_consumer(&db());
    // The server's rules: a rolled-back stack write is written again by the next frame flush,
    // beside the orders it backs, never re-sent on its own.
    db_install_item_requeue_rules(db());
    db_install_exchange_store_rules(db());
    install_exchange_flush(db());
    ASSERT_TRUE(db_async_start(db()));
  }
  void TearDown() override {
    uninstall_exchange_flush();
    reset_exchange_flush_state();
    reset_server_world_change_consumers();
    set_pending_destroy_database(nullptr);
    Exchange_Store_Fixture::TearDown();
  }

  // A resting order in the exchange's table (the book's levels play no part in persistence).
  template <typename Order, typename Table>
  Order* put_order(Table* table, u64 id, u64 owner, s64 price, s64 volume) {
    Order* order = new Order{};
    order->id = id;
    order->order.owner_id = owner;
    order->order.item_type = &type_info_Log;
    order->order.price = price;
    order->order.volume = volume;
    table->orders.set(id, order);
    return order;
  }
  BidOrder* bid(Exchange* exchange, u64 id, s64 price, s64 volume) {
    return put_order<BidOrder>(exchange_bid_table(exchange), id, BUYER, price, volume);
  }
  AskOrder* ask(Exchange* exchange, u64 id, u64 owner, s64 price, s64 volume) {
    return put_order<AskOrder>(exchange_ask_table(exchange), id, owner, price, volume);
  }
  // A fill in the Log book's list, as matching leaves it.
  void fill(Exchange* exchange, u64 id, s64 price, s64 volume) {
    Transaction t{};
    t.id = id;
    t.buyer_id = BUYER;
    t.seller_id = SELLER;
    t.item_type = &type_info_Log;
    t.price = price;
    t.volume = volume;
    t.game_created = 12.5;
    array_add(get_orderbook(exchange, item_type_to_index(&type_info_Log))->fillbook, t);
  }

  static void consume(std::vector<CommittedWorldChange> changes) {
    consume_committed_world_changes(changes.data(), static_cast<s64>(changes.size()));
  }
  // One frame flush, then a barrier that waits for its batch's results.
  void flush_and_settle() {
    db_flush_frame(db(), false);
    ASSERT_TRUE(db_sync_barrier_begin(db(), "test"));
    ASSERT_TRUE(db_sync_barrier_end(db()));
  }
  std::string order_rows(const char* table) {
    return sql(tprint("SELECT COALESCE(string_agg(id || ':' || owner_id || ':' || exchange_id || ':' || price || ':' "
                      "|| volume, ' ' ORDER BY id), '') FROM %",
                      table));
  }
  std::string transaction_ids() {
    return sql("SELECT COALESCE(string_agg(id::text, ' ' ORDER BY id), '') FROM transactions");
  }
  void insert_bid_row(u64 id, s64 price, s64 volume) {
    sql(tprint("INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES (%, %, %, %, %, %)",
               id, BUYER, EXCHANGE, db_item_type_id(db(), &type_info_Log), price, volume));
  }
};

// An order that leaves the book before any flush has no row to delete: it goes at once.
TEST_F(Exchange_Flush_Test, ABidCreatedAndDestroyedBeforeAnyFlushIsNeverWritten) {
  Exchange* exchange = exchange_block(EXCHANGE);
  ASSERT_NE(exchange, nullptr);
  BidOrder* order = bid(exchange, 501, 9, 4);
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 501)});
  ASSERT_NE(bid_order_persistence_state(501, 0, false), nullptr);
  EXPECT_TRUE(bid_order_persistence_state(501, 0, false)->dirty);
  EXPECT_TRUE(exchange_persist_is_dirty(EXCHANGE));

  order->removed = true;
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::DESTROY, 501)});
  EXPECT_EQ(get_bid_order(exchange, 501), nullptr) << "removed at once";
  EXPECT_EQ(bid_order_persistence_state(501, 0, false), nullptr);

  flush_and_settle();
  EXPECT_EQ(order_rows("bid_orders"), "");
  EXPECT_EQ(dirty_exchange_count(), 0);
}

// A saved order keeps its place in the exchange's table until the batch deleting its row commits;
// the flush only sends the delete.
TEST_F(Exchange_Flush_Test, DestroyingASavedBidKeepsTheOrderUntilItsRowIsDeleted) {
  Exchange* exchange = exchange_block(EXCHANGE);
  ASSERT_NE(exchange, nullptr);
  BidOrder* order = bid(exchange, 502, 9, 4);
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 502)});
  flush_and_settle();
  ASSERT_EQ(order_rows("bid_orders"), tprint("502:%:%:9:4", BUYER, EXCHANGE));
  ASSERT_TRUE(bid_order_persistence_state(502, 0, false)->saved);
  EXPECT_EQ(dirty_exchange_count(), 0) << "a committed flush leaves the exchange quiet";

  order->removed = true;
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::DESTROY, 502)});
  BidOrderPersistenceState* state = bid_order_persistence_state(502, 0, false);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->delete_requested);
  EXPECT_EQ(get_bid_order(exchange, 502), order);

  // Another session holds the row, so the delete cannot commit before the checks below.
  sql("BEGIN");
  sql("SELECT id FROM bid_orders WHERE id = 502 FOR UPDATE");
  db_flush_frame(db(), false);
  EXPECT_EQ(get_bid_order(exchange, 502), order) << "the delete is sent, not committed";
  ASSERT_NE(bid_order_persistence_state(502, 0, false), nullptr);
  EXPECT_FALSE(bid_order_persistence_state(502, 0, false)->delete_requested) << "sent once";
  sql("COMMIT");
  ASSERT_TRUE(db_sync_barrier_begin(db(), "test"));
  ASSERT_TRUE(db_sync_barrier_end(db()));
  EXPECT_EQ(order_rows("bid_orders"), "");
  EXPECT_EQ(get_bid_order(exchange, 502), nullptr);
  EXPECT_EQ(bid_order_persistence_state(502, 0, false), nullptr);
}

// One frame batch carries a volume update, a create, a delete, a trade and a custody stack; an
// ask whose owner has no user row breaks a foreign key and the whole batch rolls back. Nothing is
// lost: the exchange is back in the dirty set, the lost delete keeps its order, and the next
// flush writes all of it.
TEST_F(Exchange_Flush_Test, ARolledBackFrameBatchLosesNoOrderUpdateDeleteOrTrade) {
  Exchange* exchange = exchange_block(EXCHANGE);
  ASSERT_NE(exchange, nullptr);
  insert_bid_row(101, 5, 10);
  insert_bid_row(102, 4, 3);
  bid(exchange, 101, 5, 6);                      // partly filled since it was stored
  BidOrder* cancelled = bid(exchange, 102, 4, 3);
  bid(exchange, 103, 5, 2);                      // new
  ask(exchange, 201, 999, 50, 1);                // the owner 999 has no row
  fill(exchange, 301, 5, 4);
  for (u64 id : {101, 102}) bid_order_persistence_state(id, EXCHANGE, true)->saved = true;
  const u64 custody = stack(601, &type_info_Log, 5, spare_tile());
  ItemStack* custody_stack = get_item(custody);
  ASSERT_NE(custody_stack, nullptr);
  custody_stack->count = 9;
  item_mark_persist_dirty(db(), custody_stack);
  cancelled->removed = true;
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::UPDATE, 101),
           exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 103),
           exchange_change(Kind::EXCHANGE_BID_ORDER, Op::DESTROY, 102),
           exchange_change(Kind::EXCHANGE_ASK_ORDER, Op::CREATE, 201),
           exchange_change(Kind::EXCHANGE_TRANSACTION, Op::CREATE, 301)});
  const std::string bids_before = order_rows("bid_orders");

  {
    Captured_Log log(NORMAL, false);
    flush_and_settle();
    EXPECT_EQ(log.count_containing("db pipeline batch rolled back"), 1u) << log_dump(log);
  }
  EXPECT_EQ(order_rows("bid_orders"), bids_before);
  EXPECT_EQ(order_rows("ask_orders"), "");
  EXPECT_EQ(transaction_ids(), "");
  EXPECT_EQ(column("item_stacks", custody, "count"), "5") << "the custody stack rolled back with the orders";
  EXPECT_TRUE(exchange_persist_is_dirty(EXCHANGE));
  EXPECT_TRUE(bid_order_persistence_state(101, 0, false)->dirty);
  EXPECT_TRUE(bid_order_persistence_state(103, 0, false)->dirty);
  EXPECT_TRUE(bid_order_persistence_state(102, 0, false)->delete_requested);
  EXPECT_TRUE(ask_order_persistence_state(201, 0, false)->dirty);
  EXPECT_TRUE(transaction_persistence_state(301, 0, false)->dirty);
  EXPECT_EQ(get_bid_order(exchange, 102), cancelled) << "a lost delete keeps its order";

  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (999, 'late', '', '', '', '')");
  flush_and_settle();
  EXPECT_EQ(order_rows("bid_orders"), tprint("101:%:%:5:6 103:%:%:5:2", BUYER, EXCHANGE, BUYER, EXCHANGE));
  EXPECT_EQ(order_rows("ask_orders"), tprint("201:999:%:50:1", EXCHANGE));
  EXPECT_EQ(transaction_ids(), "301");
  EXPECT_EQ(column("item_stacks", custody, "count"), "9");
  EXPECT_EQ(get_bid_order(exchange, 102), nullptr);
  EXPECT_EQ(bid_order_persistence_state(102, 0, false), nullptr);
  EXPECT_EQ(dirty_exchange_count(), 0);
  for (u64 id : {101, 103}) {
    EXPECT_TRUE(bid_order_persistence_state(id, 0, false)->saved);
    EXPECT_FALSE(bid_order_persistence_state(id, 0, false)->dirty);
  }
}

// A chunk leaving the node takes its exchanges' order and trade states along: what they still
// owed the store (an update, a create, a delete, a trade) is sent into the open frame batch
// first, and commits with it, while an exchange that stays keeps its dirty states for its flush.
TEST_F(Exchange_Flush_Test, AReleasedExchangeSendsWhatItsStatesOweBeforeTheyGo) {
  Exchange* exchange = exchange_block(EXCHANGE);
  Exchange* staying = exchange_block(QUIET_EXCHANGE);
  ASSERT_TRUE(exchange && staying);
  insert_bid_row(111, 5, 10);
  insert_bid_row(112, 4, 3);
  bid(exchange, 111, 5, 6);
  BidOrder* cancelled = bid(exchange, 112, 4, 3);
  bid(exchange, 113, 5, 2);
  ask(exchange, 211, SELLER, 50, 1);
  fill(exchange, 311, 5, 4);
  bid(staying, 114, 3, 1);
  for (u64 id : {111, 112}) bid_order_persistence_state(id, EXCHANGE, true)->saved = true;
  cancelled->removed = true;
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::UPDATE, 111),
           exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 113),
           exchange_change(Kind::EXCHANGE_BID_ORDER, Op::DESTROY, 112),
           exchange_change(Kind::EXCHANGE_ASK_ORDER, Op::CREATE, 211),
           exchange_change(Kind::EXCHANGE_TRANSACTION, Op::CREATE, 311),
           exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 114, QUIET_EXCHANGE)});
  ASSERT_EQ(dirty_exchange_count(), 2);

  release_server_exchange_adapter_state(EXCHANGE);
  EXPECT_EQ(bid_order_persistence_state(111, 0, false), nullptr) << "the states left with the chunk";
  EXPECT_EQ(ask_order_persistence_state(211, 0, false), nullptr);
  EXPECT_EQ(transaction_persistence_state(311, 0, false), nullptr);
  EXPECT_FALSE(exchange_persist_is_dirty(EXCHANGE));
  ASSERT_NE(bid_order_persistence_state(114, 0, false), nullptr);
  EXPECT_TRUE(bid_order_persistence_state(114, 0, false)->dirty) << "the exchange that stays is not written here";
  EXPECT_EQ(order_rows("bid_orders"), tprint("111:%:%:5:10 112:%:%:4:3", BUYER, EXCHANGE, BUYER, EXCHANGE))
      << "sent into the open batch, not yet committed";

  flush_and_settle();
  EXPECT_EQ(order_rows("bid_orders"), tprint("111:%:%:5:6 113:%:%:5:2 114:%:%:3:1", BUYER, EXCHANGE, BUYER,
                                             EXCHANGE, BUYER, QUIET_EXCHANGE));
  EXPECT_EQ(order_rows("ask_orders"), tprint("211:%:%:50:1", SELLER, EXCHANGE));
  EXPECT_EQ(transaction_ids(), "311");
  EXPECT_EQ(dirty_exchange_count(), 0);
}

// The flush visits only the dirty set: a dirty state of an exchange that was never marked is
// not written, and the exchange a change marked is.
TEST_F(Exchange_Flush_Test, QuietExchangesAreNotVisited) {
  Exchange* busy = exchange_block(EXCHANGE);
  Exchange* quiet = exchange_block(QUIET_EXCHANGE);
  ASSERT_TRUE(busy && quiet);
  bid(busy, 701, 3, 1);
  bid(quiet, 702, 3, 1);
  bid_order_persistence_state(702, QUIET_EXCHANGE, true)->dirty = true;  // set behind the projection's back
  consume({exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 701)});
  EXPECT_TRUE(exchange_persist_is_dirty(EXCHANGE));
  EXPECT_FALSE(exchange_persist_is_dirty(QUIET_EXCHANGE));
  EXPECT_EQ(dirty_exchange_count(), 1);

  flush_and_settle();
  EXPECT_EQ(order_rows("bid_orders"), tprint("701:%:%:3:1", BUYER, EXCHANGE));
  EXPECT_TRUE(bid_order_persistence_state(702, 0, false)->dirty) << "the quiet exchange was not visited";
  EXPECT_EQ(dirty_exchange_count(), 0);

  // A change of a missing exchange is logged and marks nothing.
  Captured_Log log(NORMAL, false);
  EXPECT_FALSE(project_server_exchange_change(db(), exchange_change(Kind::EXCHANGE_BID_ORDER, Op::CREATE, 9, 4040)));
  EXPECT_EQ(log.count_containing("exchange change projection skipped missing exchange=4040 kind=12 id=9"), 1u)
      << log_dump(log);
  EXPECT_EQ(dirty_exchange_count(), 0);
}

// An assets change projects the named player's custody stacks at the exchange, and only those,
// into the economy's holdings and marks them for the store.
TEST_F(Exchange_Flush_Test, AnAssetsChangeProjectsOnlyThatPlayersCustodyStacks) {
  Exchange* exchange = exchange_block(EXCHANGE);
  ASSERT_NE(exchange, nullptr);
  ASSERT_TRUE(credit_exchange_asset(exchange, BUYER, &type_info_Log, 30));
  ASSERT_TRUE(credit_exchange_asset(exchange, SELLER, &type_info_Log, 12));
  ASSERT_EQ(exchange->item_slots.slots.count, 2);
  ItemStack* mine = nullptr;
  ItemStack* theirs = nullptr;
  for (s64 i = 0; i < exchange->item_slots.slots.count; i++) {
    ItemStack* stack = get_item_raw(exchange->item_slots.slots[i].stack_id);
    ASSERT_NE(stack, nullptr);
    (stack->owner_id == BUYER ? mine : theirs) = stack;
  }
  ASSERT_TRUE(mine && theirs);
  economy_remove_holding(mine->id);
  economy_remove_holding(theirs->id);
  reset_server_persistence_state(db());

  consume({exchange_change(Kind::EXCHANGE_ASSETS, Op::UPDATE, BUYER)});
  const EconomyHolding* holding = economy_runtime.holdings.find(mine->id);
  ASSERT_NE(holding, nullptr);
  EXPECT_EQ(holding->owner_id, BUYER);
  EXPECT_EQ(holding->count, 30);
  EXPECT_TRUE(item_persistence_is_dirty(mine));
  EXPECT_EQ(economy_runtime.holdings.find(theirs->id), nullptr);
  EXPECT_FALSE(item_persistence_is_dirty(theirs));
  EXPECT_EQ(dirty_exchange_count(), 0) << "custody stacks are written by the item queue, not the exchange step";
}

}  // namespace exchange_flush_test
