// The runtime services of an exchange's market (see exchange_operations.h).
#include "game/block/block_spawning.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/block_spawn.h"

namespace {

// Looks after an exchange outside of trading: spawning, teardown, freeing finished orders, the
// emptiness test and handing quotes to the economy. An order leaves in two steps: it is first
// taken out of its book and flagged removed, and only then may the removal here free it and erase
// its table entry. The helper's unnamed last parameter carries no value; it only lets the compiler
// deduce the order type.
template <typename Table, typename Order>
bool remove_if_removed(Table* table, u64 order_id, Order*) {
  if (!table || order_id == 0) return false;
  Order** found = table->orders.find(order_id);
  if (!found || !(*found)->removed) return false;
  // Freed before the entry is erased, because found points into the table and must not be read
  // after the remove.
  delete *found;
  table->orders.remove(order_id);
  return true;
}

// A side that was never made counts as empty. Fills count as content, so a book without resting
// orders is not empty while its fill list holds a trade.
bool book_is_empty(const OrderBook* book) {
  const bool no_bids = !book->bidbook || book->bidbook->heap.tree.empty();
  const bool no_asks = !book->askbook || book->askbook->heap.tree.empty();
  return no_bids && no_asks && book->fillbook.count == 0;
}

}  // namespace

BlockSpawnResult spawn_exchange(u64 owner_id, vec2l tile) {
  return spawn_block_in_world_from_spec<Exchange>(make_block_spawn_spec<Exchange>(owner_id, tile, 0));
}

void deinit_exchange_authoritative_runtime(Exchange* exchange) {
  if (!exchange) return;
  deinit_exchange_market(exchange);
  // Clearing works on the slots themselves, so it has to come before their array is freed.
  clear_item_slot_storage(&exchange->item_slots);
  array_free(exchange->item_slots.slots);
}

bool remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE order_type, u64 order_id) {
  if (!exchange) return false;
  switch (order_type) {
    case ORDER_TYPE::BIDORDER: return remove_if_removed(exchange->bid_orders, order_id, static_cast<BidOrder*>(nullptr));
    case ORDER_TYPE::ASKORDER: return remove_if_removed(exchange->ask_orders, order_id, static_cast<AskOrder*>(nullptr));
    default: return false;
  }
}

// Orders flagged removed still count until they are erased from their table, and so do custody
// slots. A null exchange answers false, not true.
bool exchange_authoritative_runtime_is_empty(const Exchange* exchange) {
  if (!exchange) return false;
  if (exchange->bid_orders && !exchange->bid_orders->orders.empty()) return false;
  if (exchange->ask_orders && !exchange->ask_orders->orders.empty()) return false;
  if (exchange->item_slots.slots.count != 0) return false;
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const OrderBook* book =
        orderbook_set_get(const_cast<OrderBookSet*>(&exchange->books), item_type_to_index(exchange_tradeable_kind_at(i)));
    if (!book_is_empty(book)) return false;
  }
  return true;
}

void project_exchange_order_quote(const Exchange* exchange, const Order* order, u64 order_id, bool is_bid) {
  if (!exchange || !order) return;
  EconomyOrderQuote quote;
  quote.exchange_id = exchange->block.id;
  quote.order_id = order_id;
  quote.owner_id = order->owner_id;
  quote.item_type = order->item_type;
  quote.price = order->price;
  quote.volume = order->volume;
  quote.is_bid = is_bid;
  economy_project_quote(quote);
}
