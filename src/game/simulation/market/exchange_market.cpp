// An exchange's market records, lookups and change records (see exchange_market.h).
#include "game/simulation/market/exchange_market.h"

#include <ctime>

#include "game/world/chunk.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"

namespace {

// Seconds from the Unix epoch back to the reference moment of order and trade times.
constexpr s64 WALL_TIME_EPOCH_OFFSET_SECONDS = 14'182'941;

// Walks the whole table, so orders flagged removed but still kept for the persistence side are
// freed here too. The book levels pointing at these orders are not touched.
template <typename Table>
void free_order_table(Table* table) {
  if (!table) return;
  for (auto& entry : table->orders) delete entry.value;
  delete table;
}

// Frees the levels through the heap's entries. The spare level is in no heap entry and goes with
// the side's destructor, so no level is deleted twice. Orders belong to the tables and stay.
template <typename Side>
void free_book_side(Side* side) {
  if (!side) return;
  for (auto& entry : side->heap.tree) delete entry.level;
  delete side;
}

}  // namespace

// The result points into the set itself, so it lives only as long as the set. An untradeable kind
// gives null, which callers use as their test for a market that does not exist.
OrderBook* orderbook_set_get(OrderBookSet* set, ITEM_TYPE item_type) {
  if (!set) return nullptr;
  switch (item_type) {
    case ITEM_TYPE::BERRY: return &set->berry;
    case ITEM_TYPE::ITEMBED: return &set->itembed;
    case ITEM_TYPE::ITEMWHEAT: return &set->itemwheat;
    case ITEM_TYPE::LOG: return &set->log;
    case ITEM_TYPE::IRONOREITEM: return &set->ironoreitem;
    case ITEM_TYPE::RAWMEAT: return &set->rawmeat;
    case ITEM_TYPE::BREAD: return &set->bread;
    case ITEM_TYPE::FLOUR: return &set->flour;
    default: return nullptr;
  }
}

OrderBook* get_orderbook(Exchange* exchange, ITEM_TYPE item_type) {
  return exchange ? orderbook_set_get(&exchange->books, item_type) : nullptr;
}

// Creates the table on first call, so the exchange must not be null.
BidOrderTable* exchange_bid_table(Exchange* exchange) {
  if (!exchange->bid_orders) exchange->bid_orders = new BidOrderTable;
  return exchange->bid_orders;
}

AskOrderTable* exchange_ask_table(Exchange* exchange) {
  if (!exchange->ask_orders) exchange->ask_orders = new AskOrderTable;
  return exchange->ask_orders;
}

// Creates the side when it is absent; code that only looks reads book->bidbook directly, which may
// be null.
BidBookHeap* orderbook_bid_side(OrderBook* book) {
  if (!book->bidbook) book->bidbook = new BidBookHeap;
  return book->bidbook;
}

AskBookHeap* orderbook_ask_side(OrderBook* book) {
  if (!book->askbook) book->askbook = new AskBookHeap;
  return book->askbook;
}

// Orders go first, through their tables. That order works because freeing a side never looks at
// the orders its levels point to. Nulled pointers let the accessors above build a fresh market
// later and make a second call skip what is gone.
void deinit_exchange_market(Exchange* exchange) {
  if (!exchange) return;
  free_order_table(exchange->bid_orders);
  free_order_table(exchange->ask_orders);
  exchange->bid_orders = nullptr;
  exchange->ask_orders = nullptr;
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    // The result is used unchecked, so every kind in the tradeable list needs its case in
    // orderbook_set_get.
    OrderBook* book = orderbook_set_get(&exchange->books, item_type_to_index(exchange_tradeable_kind_at(i)));
    free_book_side(book->bidbook);
    free_book_side(book->askbook);
    book->bidbook = nullptr;
    book->askbook = nullptr;
    array_free(book->fillbook);
  }
}

// The product needs 128 bits: Unix second 0 gives 14,182,941 x 10^15 femtoseconds, far above the
// 64-bit range, and splits into high 768 plus a remainder in low.
s128 exchange_wall_time_from_unix(s64 seconds, s64 nanoseconds) {
  const __int128 femtoseconds =
      (static_cast<__int128>(seconds) + WALL_TIME_EPOCH_OFFSET_SECONDS) * 1'000'000'000'000'000 +
      static_cast<__int128>(nanoseconds) * 1'000'000;
  s128 out;
  out.low = static_cast<u64>(femtoseconds);
  out.high = static_cast<s64>(femtoseconds >> 64);
  return out;
}

// The real-time clock can be set back, so these times may run backwards. Priority within a price
// level comes from the order links, not from this value.
s128 exchange_wall_time_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return exchange_wall_time_from_unix(now.tv_sec, now.tv_nsec);
}

bool record_exchange_committed_change(Exchange* exchange, CommittedWorldObjectKind kind, u64 id,
                                      CommittedWorldOperation operation) {
  if (!exchange || operation == CommittedWorldOperation::NONE || id == 0 || exchange->block.id == 0) return false;
  CommittedChangeJournal* journal = nullptr;
  Chunk* chunk = get_chunk(world_tile{exchange->block.pos});
  // The unit's journal comes first, on the main thread as well. Without a chunk or unit, only code
  // outside a unit worker falls back to the host journal; on a worker the journal stays null and
  // the change is refused.
  if (chunk && chunk->unit) {
    journal = &chunk->unit->committed_changes;
  } else if (!simulation_unit_worker) {
    // A worker never touches the host journal.
    ensure_authoritative_host();
    journal = &game_simulation.authoritative_host.committed_changes;
  }
  if (!journal) return false;
  CommittedWorldChange change;
  change.kind = kind;
  change.operation = operation;
  change.id = id;
  change.revision = 1;
  change.scope_id = exchange->block.id;
  return record_committed_world_change(journal, change);
}

bool record_exchange_order_changed(Exchange* exchange, ORDER_TYPE order_type, u64 id, CommittedWorldOperation operation) {
  switch (order_type) {
    case ORDER_TYPE::BIDORDER:
      return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_BID_ORDER, id, operation);
    case ORDER_TYPE::ASKORDER:
      return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_ASK_ORDER, id, operation);
    default: return false;
  }
}

bool record_exchange_transaction_created(Exchange* exchange, const Transaction& transaction) {
  return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_TRANSACTION, transaction.id,
                                          CommittedWorldOperation::CREATE);
}

// Carries only whose holdings changed, not the amount or kind.
bool record_exchange_assets_changed(Exchange* exchange, u64 owner_id) {
  if (!exchange || owner_id == 0) return false;
  return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_ASSETS, owner_id,
                                          CommittedWorldOperation::UPDATE);
}
