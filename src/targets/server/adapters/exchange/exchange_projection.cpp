// Exchange change projection (see exchange_projection.h). State: main thread only.
#include "targets/server/adapters/exchange/exchange_projection.h"

#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "targets/server/adapters/exchange/exchange_flush.h"
#include "targets/server/database/database_persistence_marks.h"

namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// What project_order needs to know about the bid side. IS_BID tells the economy's quote calls
// which side of the book is meant, TYPE tells the subscribers.
struct Bid_Projection {
  static constexpr ORDER_TYPE TYPE = ORDER_TYPE::BIDORDER;
  static constexpr bool IS_BID = true;
  static BidOrder* find(Exchange* exchange, u64 id) { return get_bid_order(exchange, id); }
  static BidOrderPersistenceState* state(u64 id, u64 exchange_id) {
    // With true a missing state is created, so project_order can use the result unchecked; the
    // flush asks with false instead.
    return bid_order_persistence_state(id, exchange_id, true);
  }
  static void remove_state(u64 id) { remove_bid_order_persistence_state(id); }
};
// The ask counterpart. Both structs must offer the same names, since project_order is instantiated
// with each.
struct Ask_Projection {
  static constexpr ORDER_TYPE TYPE = ORDER_TYPE::ASKORDER;
  static constexpr bool IS_BID = false;
  static AskOrder* find(Exchange* exchange, u64 id) { return get_ask_order(exchange, id); }
  static AskOrderPersistenceState* state(u64 id, u64 exchange_id) {
    return ask_order_persistence_state(id, exchange_id, true);
  }
  static void remove_state(u64 id) { remove_ask_order_persistence_state(id); }
};

// Projects one committed order change onto the quote, the persistence state and the subscribers.
// No statement is sent here: the state is flagged and the exchange marked, and the frame flush
// does the writing. Every operation other than DESTROY counts as a new or changed order.
template <typename Side>
bool project_order(DatabaseState& db, Exchange* exchange, const CommittedWorldChange& change) {
  auto* order = Side::find(exchange, change.id);
  // The order must still be in its table, for a destroy too: a second destroy that comes after the
  // removal answers false and sends nothing.
  if (!order) return false;
  const u64 exchange_id = exchange->block.id;
  auto* state = Side::state(change.id, exchange_id);
  if (change.operation == Op::DESTROY) {
    // The quote is withdrawn and the subscribers are told while the order can still be looked up
    // in the exchange, because the branch without a stored row removes it right away.
    economy_remove_quote(exchange_id, change.id, Side::IS_BID);
    send_exchange_order_to_subscribers(exchange, Side::TYPE, change.id, change.operation);
    // An order placed and cancelled before any flush has `saved` false and takes the else branch:
    // no row exists, so no delete is needed. Without a connection no delete could ever commit and
    // free the order, so it is removed at once as well.
    if (db.connection && state->saved) {
      // The row goes first; the order leaves the exchange once its delete has committed.
      state->delete_requested = true;
      mark_exchange_persist_dirty(exchange_id);
    } else {
      Side::remove_state(change.id);
      remove_projected_exchange_order(exchange, Side::TYPE, change.id);
    }
    return true;
  }
  project_exchange_order_quote(exchange, &order->order, change.id, Side::IS_BID);
  // Covers creation and change alike; the flush chooses between insert and volume update by
  // looking at `saved`.
  state->dirty = true;
  mark_exchange_persist_dirty(exchange_id);
  send_exchange_order_to_subscribers(exchange, Side::TYPE, change.id, change.operation);
  return true;
}

// The newest trades sit at the end of each fill list, and a change names a fresh trade.
const Transaction* find_fill(Exchange* exchange, u64 id) {
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const OrderBook* book = orderbook_set_get(&exchange->books, item_type_to_index(exchange_tradeable_kind_at(i)));
    if (!book) continue;
    for (s64 t = book->fillbook.count - 1; t >= 0; t--) {
      // The pointer leads into the fill list itself, so it must not be kept past the next change
      // to that list.
      if (book->fillbook[t].id == id) return &book->fillbook[t];
    }
  }
  return nullptr;
}

// The owner's custody stacks at the exchange go to the economy and the store, and the owner
// gets its items there anew.
void project_assets(DatabaseState& db, Exchange* exchange, u64 owner_id) {
  for (s64 i = 0; i < exchange->item_slots.slots.count; i++) {
    const ItemStack* stack = get_item_raw(exchange->item_slots.slots[i].stack_id);
    if (!stack || stack->owner_id != owner_id) continue;
    // The economy is told of a destroyed stack too, so the holding it knows follows the loss; only
    // stacks still alive are marked for writing.
    economy_project_holding(stack);
    if (!has_flag(stack->state, ITEM_STATE::DESTROYED)) item_mark_persist_dirty(db, stack);
  }
  // Sent once after the walk and even when no stack matched, so an owner whose last stack left the
  // exchange also hears of it.
  exchange_replication_port.send_items_snapshot(exchange, owner_id);
}

}  // namespace

// Entry for committed exchange changes: `scope_id` finds the exchange and `kind` picks the
// projection. The meaning of `change.id` follows the kind: an order, a trade, or for
// EXCHANGE_ASSETS the owner whose stacks changed.
bool project_server_exchange_change(DatabaseState& db, const CommittedWorldChange& change) {
  Exchange* exchange = get_exchange_globally_raw(change.scope_id);
  if (!exchange) {
    log_warning(DB, "exchange change projection skipped missing exchange=% kind=% id=%", change.scope_id,
                static_cast<u32>(change.kind), change.id);
    return false;
  }
  switch (change.kind) {
    case Kind::EXCHANGE_BID_ORDER:
    case Kind::EXCHANGE_ASK_ORDER:
      return project_server_exchange_order_change(db, exchange, change);
    case Kind::EXCHANGE_TRANSACTION:
      return project_server_exchange_transaction_change(exchange, change);
    case Kind::EXCHANGE_ASSETS:
      project_assets(db, exchange, change.id);
      return true;
    default:
      return false;
  }
}

// Checks the exchange and the kind itself, so it can also be called directly with an exchange
// already at hand.
bool project_server_exchange_order_change(DatabaseState& db, Exchange* exchange, const CommittedWorldChange& change) {
  if (!exchange) return false;
  if (change.kind == Kind::EXCHANGE_BID_ORDER) return project_order<Bid_Projection>(db, exchange, change);
  if (change.kind == Kind::EXCHANGE_ASK_ORDER) return project_order<Ask_Projection>(db, exchange, change);
  return false;
}

// Neither kind nor operation is looked at: the change is taken as a new trade. The fill is found
// first, so an id that is in no fill list leaves the economy, the states and the subscribers
// untouched.
bool project_server_exchange_transaction_change(Exchange* exchange, const CommittedWorldChange& change) {
  if (!exchange) return false;
  const Transaction* trade = find_fill(exchange, change.id);
  if (!trade) return false;
  const u64 exchange_id = exchange->block.id;
  economy_project_transaction(exchange_id, *trade);
  // The flag and the mark on the next line belong together: the flush visits only exchanges in the
  // dirty set, and there it sends only trades whose state is dirty.
  transaction_persistence_state(change.id, exchange_id, true)->dirty = true;
  mark_exchange_persist_dirty(exchange_id);
  send_exchange_transaction_to_subscribers(exchange, *trade);
  return true;
}

// Every slot gets a function that does nothing, so the senders below can call through the port
// without a null check before the real ones are installed.
Exchange_Replication_Port default_exchange_replication_port() {
  return {[](Exchange*, ORDER_TYPE, u64, CommittedWorldOperation) {}, [](const Exchange*, const Transaction&) {},
          [](const Exchange*, u64) {}};
}
Exchange_Replication_Port exchange_replication_port = default_exchange_replication_port();
QUORLS_REGISTER_PORT(Exchange_Replication_Port, exchange_replication_port);

void send_exchange_order_to_subscribers(Exchange* exchange, ORDER_TYPE order_type, u64 order_id,
                                        CommittedWorldOperation operation) {
  exchange_replication_port.send_order(exchange, order_type, order_id, operation);
}

void send_exchange_transaction_to_subscribers(const Exchange* exchange, const Transaction& transaction) {
  exchange_replication_port.send_transaction(exchange, transaction);
}
