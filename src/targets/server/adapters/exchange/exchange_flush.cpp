// The exchange step of the frame flush (see exchange_flush.h). State: main thread only.
#include "targets/server/adapters/exchange/exchange_flush.h"

#include <vector>

#include "engine/hash_table.h"
#include "game/block/block_getters.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace {

// Ids of the exchanges with order or trade state still to write; membership is what counts, the
// bool carries nothing. Marks fill the set, db_flush_dirty_exchanges empties it and writes the
// exchanges, and an exchange whose send fails or whose batch rolls back enters it again. An id
// marked twice holds one entry, so a busy exchange is visited once per pass.
Hash_Table<u64, bool> dirty_exchange_ids;

// Exchanges that wrote into a batch not yet settled: a rollback puts them back in the set.
struct Exchange_In_Batch {
  // The batch that was open when the exchange's writes had been sent; exchange_flush_batch_settled
  // matches on it.
  u64 batch_id = 0;
  u64 exchange_id = 0;
};
// One entry per flush that sent something into an open batch, so the same exchange can appear more
// than once. An entry leaves when its batch settles, committed or not.
std::vector<Exchange_In_Batch> exchanges_in_flight;
// The store the exchange step was installed on, for the flush of an exchange whose chunk leaves.
DatabaseState* installed_database = nullptr;

// What differs between the two order sides.
struct Bid_Flush {
  using Order = BidOrder;
  static constexpr ORDER_TYPE TYPE = ORDER_TYPE::BIDORDER;
  static BidOrderTable* table(Exchange* exchange) { return exchange->bid_orders; }
  static BidOrderPersistenceState* state(u64 id, u64 exchange_id) {
    // With false no state is made for an order that has none: the answer is null, which the flush
    // reads as nothing to write.
    return bid_order_persistence_state(id, exchange_id, false);
  }
  static void remove_state(u64 id) { remove_bid_order_persistence_state(id); }
  static bool create(DatabaseState& db, u64 exchange_id, const BidOrder& o) {
    return db_create_bid_order(db, o.order.owner_id, exchange_id, o.order.item_type, o.order.price, o.order.volume,
                               o.id)
        .ok;
  }
  static bool update(DatabaseState& db, u64 exchange_id, const BidOrder& o) {
    return db_update_bid_order_volume(db, exchange_id, o).ok;
  }
  static bool remove_row(DatabaseState& db, u64 id) { return db_delete_bid_order(db, id).ok; }
};
struct Ask_Flush {
  using Order = AskOrder;
  static constexpr ORDER_TYPE TYPE = ORDER_TYPE::ASKORDER;
  static AskOrderTable* table(Exchange* exchange) { return exchange->ask_orders; }
  static AskOrderPersistenceState* state(u64 id, u64 exchange_id) {
    return ask_order_persistence_state(id, exchange_id, false);
  }
  static void remove_state(u64 id) { remove_ask_order_persistence_state(id); }
  static bool create(DatabaseState& db, u64 exchange_id, const AskOrder& o) {
    return db_create_ask_order(db, o.order.owner_id, exchange_id, o.order.item_type, o.order.price, o.order.volume,
                               o.id)
        .ok;
  }
  static bool update(DatabaseState& db, u64 exchange_id, const AskOrder& o) {
    return db_update_ask_order_volume(db, exchange_id, o).ok;
  }
  static bool remove_row(DatabaseState& db, u64 id) { return db_delete_ask_order(db, id).ok; }
};

struct Exchange_Flush_Tally {
  bool all_sent = true;
  s64 sent = 0;
};

// The ids are taken first: a synchronous delete (or a batch settling while a statement is sent)
// frees the order and its state, which must not happen under the table's walk.
template <typename Side>
void flush_order_side(DatabaseState& db, Exchange* exchange, std::vector<u64>& removals, Exchange_Flush_Tally& tally) {
  auto* table = Side::table(exchange);
  if (!table) return;
  const u64 exchange_id = exchange->block.id;
  std::vector<u64> ids;
  // Only ids are gathered here; each state is looked up again below before it is used.
  for (auto& entry : table->orders) {
    const auto* state = Side::state(entry.key, exchange_id);
    if (state && (state->delete_requested || state->dirty)) ids.push_back(entry.key);
  }
  for (u64 id : ids) {
    auto* state = Side::state(id, exchange_id);
    // A statement sent earlier in this loop may have settled a batch and freed this state after
    // its id was taken.
    if (!state) continue;
    if (state->delete_requested) {
      if (!state->saved) {
        removals.push_back(id);  // never written: nothing to delete
      } else if (Side::remove_row(db, id)) {
        ++tally.sent;
        // Looked up again because a synchronous delete has already freed the state. Where it still
        // exists, the delete is on its way, and clearing the flag keeps the next pass from sending
        // it a second time.
        if (auto* still = Side::state(id, exchange_id)) still->delete_requested = false;
      } else {
        // The flag stays set, so the next pass comes back to this branch and tries the delete
        // again.
        tally.all_sent = false;
      }
      // A requested delete takes precedence over `dirty`: no volume update is sent for the order
      // in this pass.
      continue;
    }
    const auto* order = static_cast<const typename Side::Order*>(nullptr);
    if (auto** found = table->orders.find(id)) order = *found;
    if (!order) continue;
    // `saved` picks the statement. An order whose volume goes from 10 to 4 before its first flush
    // is sent as one create with volume 4; a later change to 3 is sent as a volume update.
    const bool sent = state->saved ? Side::update(db, exchange_id, *order) : Side::create(db, exchange_id, *order);
    if (!sent) {
      tally.all_sent = false;
      continue;
    }
    ++tally.sent;
    // The flags change once the statement is accepted, not when it commits. A rollback therefore
    // needs the states marked again as well as the exchange put back in the dirty set.
    state->dirty = false;
    state->saved = true;
  }
}

// Trades in the books' fixed order, each book's fill list oldest first.
void flush_transactions(DatabaseState& db, Exchange* exchange, Exchange_Flush_Tally& tally) {
  const u64 exchange_id = exchange->block.id;
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const OrderBook* book = orderbook_set_get(&exchange->books, item_type_to_index(exchange_tradeable_kind_at(i)));
    if (!book) continue;
    for (s64 t = 0; t < book->fillbook.count; t++) {
      const Transaction& trade = book->fillbook[t];
      TransactionPersistenceState* state = transaction_persistence_state(trade.id, exchange_id, false);
      // Fills stay in the list after they are written, so each pass walks the whole list and this
      // flag picks the rows to send.
      if (!state || !state->dirty) continue;
      if (!db_create_transaction(db, trade.price, trade.volume, exchange_id, trade.item_type, trade.buyer_id,
                                 trade.seller_id, trade.game_created, trade.id)
               .ok) {
        tally.all_sent = false;
        continue;
      }
      ++tally.sent;
      state->dirty = false;
      state->saved = true;
    }
  }
}

// Drops the settled batch's entries and closes the gaps in place, keeping the others in order.
// With entries for batches 7, 8, 7 and batch 7 settling, the entry of 8 moves to the front, `kept`
// ends at 1 and the resize cuts off the rest.
void exchange_flush_batch_settled(void*, u64 batch_id, bool committed) {
  size_t kept = 0;
  for (size_t i = 0; i < exchanges_in_flight.size(); ++i) {
    const Exchange_In_Batch entry = exchanges_in_flight[i];
    if (entry.batch_id == batch_id) {
      // The mark only gets the exchange visited again; what is then sent depends on the flags of
      // its order and trade states.
      if (!committed) mark_exchange_persist_dirty(entry.exchange_id);
      continue;
    }
    exchanges_in_flight[kept++] = entry;
  }
  exchanges_in_flight.resize(kept);
}

}  // namespace

void mark_exchange_persist_dirty(u64 exchange_id) {
  if (exchange_id != 0) dirty_exchange_ids.set(exchange_id, true);
}

bool exchange_persist_is_dirty(u64 exchange_id) { return dirty_exchange_ids.contains(exchange_id); }

s64 dirty_exchange_count() { return dirty_exchange_ids.count(); }

// A failed statement does not stop the pass: the remaining orders and trades are still tried, and
// the tally remembers the failure. Never-written orders are removed after both sides and the
// trades are done, outside any walk of the tables. A null exchange counts as fully sent, so nobody
// queues it again.
bool db_flush_exchange(DatabaseState& db, Exchange* exchange) {
  if (!exchange) return true;
  Exchange_Flush_Tally tally;
  std::vector<u64> ask_removals;
  std::vector<u64> bid_removals;
  flush_order_side<Ask_Flush>(db, exchange, ask_removals, tally);
  flush_order_side<Bid_Flush>(db, exchange, bid_removals, tally);
  flush_transactions(db, exchange, tally);
  for (u64 id : ask_removals) {
    Ask_Flush::remove_state(id);
    remove_projected_exchange_order(exchange, Ask_Flush::TYPE, id);
  }
  for (u64 id : bid_removals) {
    Bid_Flush::remove_state(id);
    remove_projected_exchange_order(exchange, Bid_Flush::TYPE, id);
  }
  // Ties the exchange to the open batch so that a rollback can find it. If nothing was sent or no
  // batch is open, there is no settlement to wait for.
  if (tally.sent > 0 && db.async_active && db.async_current_batch_id != 0) {
    exchanges_in_flight.push_back({db.async_current_batch_id, exchange->block.id});
  }
  return tally.all_sent;
}

void db_flush_dirty_exchanges(DatabaseState& db) {
  if (dirty_exchange_ids.empty()) return;
  std::vector<u64> ids;
  ids.reserve(static_cast<size_t>(dirty_exchange_ids.count()));
  for (auto& entry : dirty_exchange_ids) ids.push_back(entry.key);
  // Marks made while writing (a settled rollback, a failed send) land in the emptied set.
  dirty_exchange_ids.clear();
  for (u64 id : ids) {
    // The set was emptied above, so an exchange skipped below loses its mark and is not looked at
    // again unless something marks it anew.
    Exchange* exchange = get_exchange_globally_raw(id);
    // A destroyed exchange's states go with its release, not here.
    if (!exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) continue;
    // One unsent write brings the whole exchange back, but the next pass sends only the states
    // that are still flagged.
    if (!db_flush_exchange(db, exchange)) mark_exchange_persist_dirty(id);
  }
}

void flush_released_exchange(u64 exchange_id) {
  if (!installed_database || !installed_database->connection || !exchange_persist_is_dirty(exchange_id)) return;
  Exchange* exchange = get_exchange_globally_raw(exchange_id);
  if (!exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return;
  DatabaseState& db = *installed_database;
  // Into the open frame batch, as the frame flush would have sent them.
  const bool flushing = db.async_flushing;
  db.async_flushing = true;
  const bool sent = db_flush_exchange(db, exchange);
  // Put back to the earlier value rather than to false, so a call made inside a running flush
  // leaves that flush's setting intact.
  db.async_flushing = flushing;
  if (sent) dirty_exchange_ids.remove(exchange_id);
}

void install_exchange_flush(DatabaseState& db) {
  // Kept for flush_released_exchange, which is given no store. The pointer does not own `db`, so
  // uninstall_exchange_flush must run before the store goes away.
  installed_database = &db;
  db_set_frame_flush_exchange_step(db_flush_dirty_exchanges);
  db_add_batch_listener(db, exchange_flush_batch_settled, nullptr);
}

// Writes nothing: marks not flushed by now are dropped, and a batch that rolls back later finds no
// entry here and requeues no exchange.
void reset_exchange_flush_state() {
  dirty_exchange_ids.clear();
  exchanges_in_flight.clear();
}

// From here on flush_released_exchange returns at once; the dirty set itself is left as it is.
void uninstall_exchange_flush() {
  installed_database = nullptr;
  db_set_frame_flush_exchange_step(nullptr);
}
