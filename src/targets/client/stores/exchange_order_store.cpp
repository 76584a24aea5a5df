// The client's exchange order store (see exchange_order_store.h).
#include "targets/client/stores/exchange_order_store.h"

#include <cstring>

#include "engine/array.h"
#include "engine/memory.h"
#include "game/item/item_pool.h"

namespace {

// Both order sides share the templates here. An add allocates a record, copies the order's own
// fields into it and files it in a table that is created with the first order; a remove or a clear
// frees the record together with its entry. The tables own their records through raw pointers, so
// code that drops an entry has to delete the record as well. Trades are held by value instead, in
// one sorted array with a fixed cap.
template <typename Record>
void copy_order_fields(Record* record, const Record& order) {
  record->order.owner_id = order.order.owner_id;
  record->order.item_type = order.order.item_type;
  record->order.price = order.order.price;
  record->order.volume = order.order.volume;
  record->order.time = order.order.time;
  record->id = order.id;
}

template <typename Record, typename Table>
Record* store_order(Table*& table, const Record& order) {
  if (!table) table = new Table;
  Record* record = new Record{};  // the kind's defaults: object Order, its own order kind
  copy_order_fields(record, order);
  Table_Find_Or_Add<Record*> slot = table->orders.find_or_add(order.id);
  // When the id was already held, the slot still points at the earlier record, so it is freed
  // before the pointer is overwritten. A pointer that an earlier add returned for this id dangles
  // from here on.
  if (!slot.added) delete *slot.value;
  *slot.value = record;
  return record;
}

template <typename Table>
bool remove_order(Table* table, u64 id) {
  if (!table) return false;
  auto* found = table->orders.find(id);
  if (!found) return false;
  // The record is freed while its entry still exists; after the remove, found must not be read.
  delete *found;
  table->orders.remove(id);
  return true;
}

// Takes the pointer by reference to null it: a second clear then does nothing, and the next add
// builds a new table.
template <typename Table>
void release_order_table(Table*& table) {
  if (!table) return;
  for (auto& entry : table->orders) delete entry.value;
  delete table;
  table = nullptr;
}

}  // namespace

BidOrder* add_bid(Exchange* exchange, const BidOrder& order) {
  return exchange ? store_order(exchange->bid_orders, order) : nullptr;
}

AskOrder* add_ask(Exchange* exchange, const AskOrder& order) {
  return exchange ? store_order(exchange->ask_orders, order) : nullptr;
}

bool remove_bid(Exchange* exchange, u64 id) { return exchange && remove_order(exchange->bid_orders, id); }

bool remove_ask(Exchange* exchange, u64 id) { return exchange && remove_order(exchange->ask_orders, id); }

void add_recent_fill(Exchange* exchange, const Transaction& transaction) {
  if (!exchange) return;
  Array<Transaction>& fills = exchange->recent_fills;
  for (const Transaction& held : fills) {
    if (held.id == transaction.id) return;
  }
  // The fills outlive the frame whose messages bring them, so never frame storage.
  if (!fills.allocator.allocate) fills.allocator = long_lived_allocator();
  array_add(fills, transaction);
  // The array was sorted before the append, so sinking the new trade from the end is enough: with
  // ids 3, 7, 9 a new 5 swaps past 9 and 7 and stops behind 3.
  for (s64 i = fills.count - 1; i > 0 && fills[i - 1].id > fills[i].id; i--) {
    const Transaction swap = fills[i - 1];
    fills[i - 1] = fills[i];
    fills[i] = swap;
  }
  if (fills.count > EXCHANGE_RECENT_FILLS_MAX) {
    const s64 excess = fills.count - EXCHANGE_RECENT_FILLS_MAX;
    // Source and target overlap when excess is smaller than the cap, hence memmove. With 65 trades
    // and a cap of 64, elements 1 to 64 move to 0 to 63.
    std::memmove(static_cast<void*>(fills.data), fills.data + excess,
                 size_t(EXCHANGE_RECENT_FILLS_MAX) * sizeof(Transaction));
    fills.count = EXCHANGE_RECENT_FILLS_MAX;
  }
}

void clear_exchange_orders(Exchange* exchange) {
  if (!exchange) return;
  release_order_table(exchange->bid_orders);
  release_order_table(exchange->ask_orders);
}

void clear_exchange_items(Exchange* exchange) {
  if (!exchange) return;
  clear_item_slot_storage(&exchange->item_slots);
  array_free(exchange->item_slots.slots);
}
