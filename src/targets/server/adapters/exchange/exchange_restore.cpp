// Market restore from the store (see exchange_restore.h).
#include "targets/server/adapters/exchange/exchange_restore.h"

#include "engine/log/log.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_matching.h"
#include "game/world/chunk.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace {

// Null both for a row without an item type and for a kind that has no book, so one check covers
// the two cases.
OrderBook* book_of(Exchange* exchange, const Type_Info* item_type) {
  return item_type ? get_orderbook(exchange, item_type_to_index(item_type)) : nullptr;
}

// Left without a body: only the bid and ask specializations below exist, and using add_persisted
// with another type does not compile.
template <typename O>
struct Restore_Side;

// The bid side's table, persistence states and book insertion, so that add_persisted and add_all
// are written once for both sides.
template <>
struct Restore_Side<BidOrder> {
  static BidOrderTable* table(Exchange* exchange) { return exchange_bid_table(exchange); }
  static Hash_Table<u64, BidOrderPersistenceState>& states() { return bid_order_persistence_states; }
  // The row already exists in the store. With `saved` set, the next change to the order is sent as
  // a volume update; without it the flush would try to create the row again.
  static void mark_saved(u64 id, u64 exchange_id) { bid_order_persistence_state(id, exchange_id, true)->saved = true; }
  static void insert(OrderBook* book, BidOrder* order) { orderbook_insert_bid(book, order); }
};

template <>
struct Restore_Side<AskOrder> {
  static AskOrderTable* table(Exchange* exchange) { return exchange_ask_table(exchange); }
  static Hash_Table<u64, AskOrderPersistenceState>& states() { return ask_order_persistence_states; }
  static void mark_saved(u64 id, u64 exchange_id) { ask_order_persistence_state(id, exchange_id, true)->saved = true; }
  static void insert(OrderBook* book, AskOrder* order) { orderbook_insert_ask(book, order); }
};

// Shared by both sides. The exchange, the id and the book are checked before the table is touched,
// so a refused row leaves no entry without an order behind it.
template <typename O>
O* add_persisted(Exchange* exchange, const O& stored) {
  if (!exchange || stored.id == 0) return nullptr;
  OrderBook* book = book_of(exchange, stored.order.item_type);
  if (!book) return nullptr;
  // Looks up and claims the place in one step. For a repeated id the order that came first stays
  // and the later row is refused.
  auto found = Restore_Side<O>::table(exchange)->orders.find_or_add(stored.id);
  if (!found.added) return nullptr;
  // The table holds pointers, so each order gets its own allocation; the same pointer then goes to
  // the book insertion.
  O* order = new O{};
  *found.value = order;
  // Only the stored fields are copied; anything else in the order keeps its default.
  order->id = stored.id;
  order->order.owner_id = stored.order.owner_id;
  order->order.item_type = stored.order.item_type;
  order->order.price = stored.order.price;
  order->order.volume = stored.order.volume;
  order->order.time = stored.order.time;
  Restore_Side<O>::mark_saved(order->id, exchange->block.id);
  // Joining the level only: the orders arrive oldest first, so each level stays first in,
  // first out, and no match is tried.
  Restore_Side<O>::insert(book, order);
  return order;
}

// Orders of a kind without a book cannot rest anywhere; the others still come back.
template <typename O>
void add_all(Exchange* exchange, const std::vector<O>& rows, const char* side) {
  // Sized once, so a deep book does not rehash its tables over and over.
  auto& orders = Restore_Side<O>::table(exchange)->orders;
  orders.reserve(orders.count() + static_cast<s64>(rows.size()));
  // The state table is shared by all exchanges, so its present count is added in: with 500 states
  // already there and 200 rows to come, it is sized for 700.
  Restore_Side<O>::states().reserve(Restore_Side<O>::states().count() + static_cast<s64>(rows.size()));
  s64 skipped = 0;
  for (const O& row : rows) {
    // A refused row does not stop the others; the count ends up in a single warning per side.
    if (!add_persisted(exchange, row)) skipped++;
  }
  if (skipped > 0) {
    log_warning(DB, "exchange restore skipped % stored % orders exchange=% (no book for their kind, or a repeated id)",
                skipped, side, exchange->block.id);
  }
}

// The newest RESTORED_FILL_LIST_LIMIT trades of each book, kept oldest first as live trades
// are appended, each with a saved persistence state.
void add_transactions(Exchange* exchange, const std::vector<Transaction>& rows) {
  // Goes over the rows twice: the first pass counts the trades per book, the second skips each
  // book's surplus from the front. With 5000 stored trades of one kind, `kept` is 4096 and
  // `left_to_drop` 904, so the first 904 are passed over; a book with 300 keeps them all. This
  // keeps the newest only if the rows come oldest first.
  OrderBook* books[EXCHANGE_TRADEABLE_KIND_COUNT];
  s64 stored[EXCHANGE_TRADEABLE_KIND_COUNT] = {};
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) books[i] = book_of(exchange, exchange_tradeable_kind_at(i));
  // Finds the trade's place among the tradeable kinds by comparing book pointers, or -1. The null
  // check keeps a trade without a book from matching an empty place in `books`.
  auto slot_of = [&](const Transaction& t) -> s32 {
    OrderBook* book = book_of(exchange, t.item_type);
    for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
      if (book && books[i] == book) return i;
    }
    return -1;
  };
  s64 skipped = 0;
  for (const Transaction& t : rows) {
    const s32 slot = slot_of(t);
    if (slot < 0) {
      skipped++;
    } else {
      stored[slot]++;
    }
  }
  s64 left_to_drop[EXCHANGE_TRADEABLE_KIND_COUNT];
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const s64 kept = stored[i] < RESTORED_FILL_LIST_LIMIT ? stored[i] : RESTORED_FILL_LIST_LIMIT;
    left_to_drop[i] = stored[i] - kept;
    // Grown once to the final size, counting the fills already in the list.
    array_reserve_exact(books[i]->fillbook, books[i]->fillbook.count + kept);
  }
  for (const Transaction& t : rows) {
    const s32 slot = slot_of(t);
    if (slot < 0) continue;
    // Each book has its own countdown, so trades of different kinds may be mixed in the rows.
    if (left_to_drop[slot] > 0) {
      left_to_drop[slot]--;
      continue;
    }
    array_add(books[slot]->fillbook, t);
    // Only kept trades get a state. Marked as saved, they are known to have a row already; the
    // skipped ones simply stay in the store.
    transaction_persistence_state(t.id, exchange->block.id, true)->saved = true;
  }
  if (skipped > 0) {
    log_warning(DB, "exchange restore skipped % stored transactions exchange=% (no book for their kind)", skipped,
                exchange->block.id);
  }
}

}  // namespace

BidOrder* add_persisted_bid_to_exchange(Exchange* exchange, const BidOrder& stored) {
  return add_persisted(exchange, stored);
}

AskOrder* add_persisted_ask_to_exchange(Exchange* exchange, const AskOrder& stored) {
  return add_persisted(exchange, stored);
}

bool restore_exchange_market(DatabaseState& db, Exchange* exchange) {
  if (!exchange) return false;
  const u64 id = exchange->block.id;
  Db_List_Result<BidOrder> bids = db_read_bid_orders(db, id);
  // All three reads are made even after one has failed, so a single try logs every read that went
  // wrong.
  if (!bids.ok) log_error(DB, "Failed to read bid orders for exchange %: %", id, bids.error);
  Db_List_Result<AskOrder> asks = db_read_ask_orders(db, id);
  if (!asks.ok) log_error(DB, "Failed to read ask orders for exchange %: %", id, asks.error);
  Db_List_Result<Transaction> transactions = db_read_transactions(db, id);
  if (!transactions.ok) log_error(DB, "Failed to read transactions for exchange %: %", id, transactions.error);
  if (!bids.ok || !asks.ok || !transactions.ok) return false;
  // The stored rows are the whole market: whatever a bygone try left here goes first.
  deinit_exchange_market(exchange);
  // Needs the emptied market: orders left in the tables would make the stored ids count as
  // repeated, and their rows would be skipped.
  add_all(exchange, bids.rows, "bid");
  add_all(exchange, asks.rows, "ask");
  add_transactions(exchange, transactions.rows);
  return true;
}

bool restore_chunk_exchange_markets(DatabaseState& db, Chunk* chunk) {
  if (!chunk) return false;
  bool any = false;
  // Looked at first, so a chunk without a live exchange succeeds without opening a barrier.
  for (Exchange& exchange : chunk->blocks._exchange) any |= !has_flag(exchange.block.state, BLOCK_STATE::DESTROYED);
  if (!any) return true;
  // Without the caches the reads are queries, which the pipelined writer does not take.
  const bool barrier = db.async_active && !db.orders_loaded;
  if (barrier && !db_sync_barrier_begin(db, "exchange restore")) return false;
  bool restored = true;
  for (Exchange& exchange : chunk->blocks._exchange) {
    if (has_flag(exchange.block.state, BLOCK_STATE::DESTROYED)) continue;
    // Does not stop at a failure: the remaining exchanges are still restored, and the answer is
    // false all the same.
    restored &= restore_exchange_market(db, &exchange);
  }
  // Reached after failed restores too, so a barrier that was begun is also ended. If ending it
  // fails the answer is false, although markets may already have been rebuilt; a new try replaces
  // them.
  if (barrier && !db_sync_barrier_end(db)) return false;
  return restored;
}

s64 mend_chunk_exchange_custody(Chunk* chunk) {
  if (!chunk) return 0;
  s64 mended = 0;
  for (Exchange& exchange : chunk->blocks._exchange) {
    if (!has_flag(exchange.block.state, BLOCK_STATE::DESTROYED)) mended += mend_exchange_custody(&exchange);
  }
  return mended;
}
