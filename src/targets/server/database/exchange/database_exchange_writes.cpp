// Order and trade row writes, their requeue rules and the cache changes that follow a committed
// batch (see database_exchange_store.h). State: main thread only, on the main connection.
#include <cstdio>

#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// A create and a volume update are one statement: whichever of them reaches the store first
// makes the row, and the newest volume wins. Every order and trade row is written only under
// this node's live lease (the last two parameters); a refused row is dropped and counted.
#define QUORLS_ORDER_WRITE(TABLE)                                                                            \
  QUORLS_LEASE_FENCED_WRITE("$7", "$8",                                                                     \
                            "INSERT INTO " TABLE "(id, owner_id, exchange_id, item_type, price, volume) SELECT " \
                            "$1, $2, $3, $4, $5, $6 WHERE " QUORLS_FENCE_LEASE_LIVE                           \
                            " ON CONFLICT (id) DO UPDATE SET volume = EXCLUDED.volume")
#define QUORLS_ORDER_DELETE(TABLE) \
  QUORLS_LEASE_FENCED_WRITE("$2", "$3", "DELETE FROM " TABLE " WHERE id = $1 AND " QUORLS_FENCE_LEASE_LIVE)
constexpr std::string_view BID_WRITE_STATEMENT = QUORLS_ORDER_WRITE("bid_orders");
constexpr std::string_view ASK_WRITE_STATEMENT = QUORLS_ORDER_WRITE("ask_orders");
constexpr std::string_view BID_DELETE_STATEMENT = QUORLS_ORDER_DELETE("bid_orders");
constexpr std::string_view ASK_DELETE_STATEMENT = QUORLS_ORDER_DELETE("ask_orders");
// A trade never changes once made: writing it twice keeps the first row.
constexpr std::string_view TRANSACTION_CREATE_STATEMENT = QUORLS_LEASE_FENCED_WRITE(
    "$9", "$10",
    "INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller, game_created) SELECT $1, $2, "
    "$3, $4, $5, $6, $7, $8 WHERE " QUORLS_FENCE_LEASE_LIVE " ON CONFLICT (id) DO NOTHING");

// What differs between the two order sides.
struct Bid_Side {
  using Cached = Cached_Bid_Order;
  using Order = BidOrder;
  static constexpr const char* TABLE = "bid_orders";
  static constexpr ORDER_TYPE TYPE = ORDER_TYPE::BIDORDER;
  static constexpr Db_Exchange_Cache_Op WRITE = Db_Exchange_Cache_Op::WRITE_BID;
  static constexpr Db_Exchange_Cache_Op DELETE = Db_Exchange_Cache_Op::DELETE_BID;
  static constexpr std::string_view WRITE_STATEMENT = BID_WRITE_STATEMENT;
  static constexpr std::string_view DELETE_STATEMENT = BID_DELETE_STATEMENT;
  static std::vector<Cached>& cache(DatabaseState& db) { return db.bid_orders; }
  static Cached& pending(Db_Exchange_Cache_Change& change) { return change.bid; }
  static BidOrderPersistenceState* state(u64 id) { return bid_order_persistence_state(id, 0, false); }
  static void remove_state(u64 id) { remove_bid_order_persistence_state(id); }
};
struct Ask_Side {
  using Cached = Cached_Ask_Order;
  using Order = AskOrder;
  static constexpr const char* TABLE = "ask_orders";
  static constexpr ORDER_TYPE TYPE = ORDER_TYPE::ASKORDER;
  static constexpr Db_Exchange_Cache_Op WRITE = Db_Exchange_Cache_Op::WRITE_ASK;
  static constexpr Db_Exchange_Cache_Op DELETE = Db_Exchange_Cache_Op::DELETE_ASK;
  static constexpr std::string_view WRITE_STATEMENT = ASK_WRITE_STATEMENT;
  static constexpr std::string_view DELETE_STATEMENT = ASK_DELETE_STATEMENT;
  static std::vector<Cached>& cache(DatabaseState& db) { return db.ask_orders; }
  static Cached& pending(Db_Exchange_Cache_Change& change) { return change.ask; }
  static AskOrderPersistenceState* state(u64 id) { return ask_order_persistence_state(id, 0, false); }
  static void remove_state(u64 id) { remove_ask_order_persistence_state(id); }
};

// A failure the statement helpers have already reported.
template <typename T>
Db_Result<T> failed(std::string error) {
  Db_Result<T> out;
  out.error = std::move(error);
  return out;
}

// A write refused here, before anything was sent.
template <typename T>
Db_Result<T> refused(std::string error) {
  log_error(DB, "%", error);
  return failed<T>(std::move(error));
}

template <typename T>
Db_Result<T> answered(T value) {
  Db_Result<T> out;
  out.ok = true;
  out.value = value;
  return out;
}

// The cache mirrors the upsert: the first record of the id takes the volume, or the row is new.
template <typename Cached>
void cache_write_order(std::vector<Cached>& cache, const Cached& row) {
  for (Cached& cached : cache) {
    if (cached.order.id != row.order.id) continue;
    cached.order.order.volume = row.order.order.volume;
    return;
  }
  cache.push_back(row);
}

// Every record of the id goes; the last record fills each gap, so cache order is not kept.
template <typename Cached>
void cache_delete_order(std::vector<Cached>& cache, u64 id) {
  for (size_t i = 0; i < cache.size();) {
    if (cache[i].order.id == id) {
      cache[i] = cache.back();
      cache.pop_back();
    } else {
      ++i;
    }
  }
}

// The row is gone for good: the order, flagged removed, leaves its exchange's table and its
// persistence state is dropped. Until now both stayed, so a rolled-back delete could be sent
// again and a restart could not bring back an order whose delete never landed.
template <typename Side>
void order_delete_committed(u64 id) {
  const auto* state = Side::state(id);
  if (state && state->exchange_id != 0) {
    remove_projected_exchange_order(get_exchange_globally_raw(state->exchange_id), Side::TYPE, id);
  }
  Side::remove_state(id);
}

void apply_cache_change(DatabaseState& db, Db_Exchange_Cache_Change& change) {
  switch (change.op) {
    case Db_Exchange_Cache_Op::WRITE_BID:
      if (db.orders_loaded) cache_write_order(db.bid_orders, change.bid);
      return;
    case Db_Exchange_Cache_Op::WRITE_ASK:
      if (db.orders_loaded) cache_write_order(db.ask_orders, change.ask);
      return;
    case Db_Exchange_Cache_Op::DELETE_BID:
      if (db.orders_loaded) cache_delete_order(db.bid_orders, change.id);
      order_delete_committed<Bid_Side>(change.id);
      return;
    case Db_Exchange_Cache_Op::DELETE_ASK:
      if (db.orders_loaded) cache_delete_order(db.ask_orders, change.id);
      order_delete_committed<Ask_Side>(change.id);
      return;
    case Db_Exchange_Cache_Op::CREATE_TRANSACTION:
      if (db.orders_loaded) db.transactions.push_back(change.transaction);
      return;
  }
}

// A synchronous write has committed when it answers; a queued one waits for its batch. A row its
// lease fence refused changes nothing here (a queued one is not told apart: the node has lost its
// lease and stops at its next renewal).
void after_write(DatabaseState& db, Db_Exchange_Cache_Change change) {
  if (!db.async_active) return apply_cache_change(db, change);
  change.batch_id = db.async_results.back().batch_id;
  db.exchange_cache_changes_in_flight.push_back(std::move(change));
}

void exchange_batch_settled(void* context, u64 batch_id, bool committed) {
  DatabaseState& db = *static_cast<DatabaseState*>(context);
  std::vector<Db_Exchange_Cache_Change>& flight = db.exchange_cache_changes_in_flight;
  size_t kept = 0;
  for (size_t i = 0; i < flight.size(); ++i) {
    if (flight[i].batch_id == batch_id) {
      // A rolled-back write changes nothing here: its requeue rule has it written again.
      if (committed) apply_cache_change(db, flight[i]);
      continue;
    }
    if (kept != i) flight[kept] = std::move(flight[i]);
    ++kept;
  }
  flight.resize(kept);
}

template <typename Side>
Db_Result<bool> write_order(DatabaseState& db, const char* operation, u64 exchange_id,
                            const typename Side::Order& order) {
  const s64 type_id = db_item_type_id(db, order.order.item_type);
  if (type_id == 0) {
    return refused<bool>(tprint("%.%: unknown item_type % (not seeded) order=%", operation, Side::TABLE,
                                db_item_type_name(order.order.item_type), order.id));
  }
  Db_Params<8> p;
  p.u64_as_int8(order.id);
  p.u64_as_int8(order.order.owner_id);
  p.u64_as_int8(exchange_id);
  p.int8(type_id);
  p.int8(order.order.price);
  p.int8(order.order.volume);
  db_fence_lease_params(p);
  bool written = false;
  const f64 started = db_log_begin();
  Db_Check check = db_send_or_exec_fenced(db, Side::WRITE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                          p.formats, operation, Side::TABLE, order.id, &written);
  if (!check.ok) return failed<bool>(check.error);
  if (!db.async_active && !written) return answered(true);
  Db_Exchange_Cache_Change change;
  change.op = Side::WRITE;
  change.id = order.id;
  typename Side::Cached& row = Side::pending(change);
  row.exchange_id = exchange_id;
  row.order.id = order.id;
  row.order.order.owner_id = order.order.owner_id;
  row.order.order.item_type = order.order.item_type;
  row.order.order.price = order.order.price;
  row.order.order.volume = order.order.volume;
  row.order.order.time = exchange_wall_time_now();
  after_write(db, std::move(change));
  if (!db.async_active) db_log_finish(operation, Side::TABLE, started, 1, "");
  return answered(true);
}

template <typename Side>
Db_Result<u64> create_order(DatabaseState& db, u64 owner_id, u64 exchange_id, const Type_Info* item_type, s64 price,
                            s64 volume, u64 id) {
  const u64 order_id = keep_or_allocate_persistent_id(game_simulation.runtime.persistent_id_allocator, id);
  if (order_id == 0) return refused<u64>(tprint("create.%: no persistent id", Side::TABLE));
  // Outside the frame flush the order is only known; the flush writes it.
  if (db.async_active && !db.async_flushing) return answered(order_id);
  typename Side::Order order{};
  order.id = order_id;
  order.order.owner_id = owner_id;
  order.order.item_type = item_type;
  order.order.price = price;
  order.order.volume = volume;
  Db_Result<bool> written = write_order<Side>(db, "create", exchange_id, order);
  if (!written.ok) {
    Db_Result<u64> out;
    out.error = std::move(written.error);
    return out;
  }
  return answered(order_id);
}

template <typename Side>
Db_Result<bool> delete_order(DatabaseState& db, u64 order_id) {
  Db_Params<3> p;
  p.u64_as_int8(order_id);
  db_fence_lease_params(p);
  bool written = false;
  const f64 started = db_log_begin();
  Db_Check check = db_send_or_exec_fenced(db, Side::DELETE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                          p.formats, "delete", Side::TABLE, order_id, &written);
  if (!check.ok) return failed<bool>(check.error);
  if (!db.async_active && !written) return answered(true);
  Db_Exchange_Cache_Change change;
  change.op = Side::DELETE;
  change.id = order_id;
  after_write(db, std::move(change));
  if (!db.async_active) db_log_finish("delete", Side::TABLE, started, -1, "");
  return answered(true);
}

// A rolled-back write of an order or trade that still has its persistence state is written
// again by the next frame flush. Its `saved` stays: a write of the same row may have committed
// in another batch, and an order the store may hold must still get its delete.
template <typename Side>
bool requeue_order_write(void*, u64 id) {
  auto* state = Side::state(id);
  if (!state) return false;
  state->dirty = true;
  return true;
}

template <typename Side>
bool requeue_order_delete(void*, u64 id) {
  auto* state = Side::state(id);
  if (!state) return false;
  state->delete_requested = true;
  return true;
}

bool requeue_transaction_create(void*, u64 id) {
  TransactionPersistenceState* state = transaction_persistence_state(id, 0, false);
  if (!state) return false;
  state->dirty = true;
  return true;
}

}  // namespace

Db_Result<u64> db_create_bid_order(DatabaseState& db, u64 owner_id, u64 exchange_id, const Type_Info* item_type,
                                   s64 price, s64 volume, u64 id) {
  return create_order<Bid_Side>(db, owner_id, exchange_id, item_type, price, volume, id);
}

Db_Result<u64> db_create_ask_order(DatabaseState& db, u64 owner_id, u64 exchange_id, const Type_Info* item_type,
                                   s64 price, s64 volume, u64 id) {
  return create_order<Ask_Side>(db, owner_id, exchange_id, item_type, price, volume, id);
}

Db_Result<bool> db_update_bid_order_volume(DatabaseState& db, u64 exchange_id, const BidOrder& order) {
  return write_order<Bid_Side>(db, "update", exchange_id, order);
}

Db_Result<bool> db_update_ask_order_volume(DatabaseState& db, u64 exchange_id, const AskOrder& order) {
  return write_order<Ask_Side>(db, "update", exchange_id, order);
}

Db_Result<bool> db_delete_bid_order(DatabaseState& db, u64 order_id) { return delete_order<Bid_Side>(db, order_id); }

Db_Result<bool> db_delete_ask_order(DatabaseState& db, u64 order_id) { return delete_order<Ask_Side>(db, order_id); }

Db_Result<u64> db_create_transaction(DatabaseState& db, s64 price, s64 volume, u64 exchange_id,
                                     const Type_Info* item_type, u64 buyer_id, u64 seller_id, f64 game_created,
                                     u64 id) {
  const u64 transaction_id = keep_or_allocate_persistent_id(game_simulation.runtime.persistent_id_allocator, id);
  if (transaction_id == 0) return refused<u64>("create.transactions: no persistent id");
  if (db.async_active && !db.async_flushing) return answered(transaction_id);
  const s64 type_id = db_item_type_id(db, item_type);
  if (type_id == 0) {
    return refused<u64>(tprint("create.transactions: unknown item_type % (not seeded) transaction=%",
                               db_item_type_name(item_type), transaction_id));
  }
  Db_Params<10> p;
  p.u64_as_int8(transaction_id);
  p.int8(price);
  p.int8(volume);
  p.u64_as_int8(exchange_id);
  p.int8(type_id);
  p.u64_as_int8(buyer_id);
  p.u64_as_int8(seller_id);
  // Seventeen significant digits read back as the same double.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", game_created);
  p.text(text, DB_OID_FLOAT8);
  db_fence_lease_params(p);
  bool written = false;
  const f64 started = db_log_begin();
  Db_Check check = db_send_or_exec_fenced(db, TRANSACTION_CREATE_STATEMENT, p.count, p.types, p.values, p.lengths,
                                          p.formats, "create", "transactions", transaction_id, &written);
  if (!check.ok) return failed<u64>(check.error);
  if (!db.async_active && !written) return answered(transaction_id);
  Db_Exchange_Cache_Change change;
  change.op = Db_Exchange_Cache_Op::CREATE_TRANSACTION;
  change.id = transaction_id;
  change.transaction.exchange_id = exchange_id;
  Transaction& t = change.transaction.transaction;
  t.id = transaction_id;
  t.buyer_id = buyer_id;
  t.seller_id = seller_id;
  t.item_type = item_type;
  t.price = price;
  t.volume = volume;
  t.time = exchange_wall_time_now();
  t.game_created = game_created;
  after_write(db, std::move(change));
  if (!db.async_active) db_log_finish("create", "transactions", started, 1, "");
  return answered(transaction_id);
}

void db_install_exchange_store_rules(DatabaseState& db) {
  db_add_requeue_rule(db, "create", "bid_orders", requeue_order_write<Bid_Side>, &db);
  db_add_requeue_rule(db, "update", "bid_orders", requeue_order_write<Bid_Side>, &db);
  db_add_requeue_rule(db, "delete", "bid_orders", requeue_order_delete<Bid_Side>, &db);
  db_add_requeue_rule(db, "create", "ask_orders", requeue_order_write<Ask_Side>, &db);
  db_add_requeue_rule(db, "update", "ask_orders", requeue_order_write<Ask_Side>, &db);
  db_add_requeue_rule(db, "delete", "ask_orders", requeue_order_delete<Ask_Side>, &db);
  db_add_requeue_rule(db, "create", "transactions", requeue_transaction_create, &db);
  db_add_batch_listener(db, exchange_batch_settled, &db);
}

void db_clear_exchange_caches(DatabaseState& db) {
  db.bid_orders.clear();
  db.ask_orders.clear();
  db.transactions.clear();
  db.exchange_cache_changes_in_flight.clear();
}
