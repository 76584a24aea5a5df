// Order entry, matching and cancellation (see exchange_matching.h). Bids and asks share one
// implementation through the side traits below.
#include "game/simulation/market/exchange_matching.h"

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_tick.h"

namespace {

// Declared without a body, so using the templates below with any type but the two specialised ones
// fails to compile.
template <typename O>
struct Side;

template <>
struct Side<BidOrder> {
  using Level = BidLimitLevel;
  using Opposite = AskOrder;
  static constexpr ORDER_TYPE type = ORDER_TYPE::BIDORDER;
  static BidBookHeap* book_side(OrderBook* book) { return orderbook_bid_side(book); }
  // Unlike book_side this never creates a side, so it may return null and works on a const book.
  static BidBookHeap* existing_side(const OrderBook* book) { return book->bidbook; }
  static BidOrderTable* table(Exchange* exchange) { return exchange_bid_table(exchange); }
  // A bid is backed by price x volume Gold.
  static const Type_Info* backing_kind(const BidOrder*) { return &type_info_Gold; }
  // Uses the remaining volume, so it shrinks with each fill. A bid for 10 at 12 is backed by 120
  // Gold; after a fill of 4 has consumed 48, it answers 72, just what is still reserved.
  static s64 backing_amount(const BidOrder* order) { return order->order.price * order->order.volume; }
};

template <>
struct Side<AskOrder> {
  using Level = AskLimitLevel;
  using Opposite = BidOrder;
  static constexpr ORDER_TYPE type = ORDER_TYPE::ASKORDER;
  static AskBookHeap* book_side(OrderBook* book) { return orderbook_ask_side(book); }
  static AskBookHeap* existing_side(const OrderBook* book) { return book->askbook; }
  static AskOrderTable* table(Exchange* exchange) { return exchange_ask_table(exchange); }
  // An ask is backed by its volume of the item.
  static const Type_Info* backing_kind(const AskOrder* order) { return order->order.item_type; }
  static s64 backing_amount(const AskOrder* order) { return order->order.volume; }
};

// Level volumes are sums of order volumes; they saturate rather than wrap.
s64 saturating_add(s64 a, s64 b) {
  // The sign of b tells the direction, since an addition can only overflow upwards when b is
  // positive and downwards when it is negative.
  s64 sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The level at the price, or null.
template <typename BookSide>
auto find_level(BookSide* side, s64 price) -> decltype(side->spare_level) {
  if (side->price_indexed) {
    auto* found = side->by_price.find(price);
    return found ? *found : nullptr;
  }
  // The tree is in heap order, not sorted by price, so a miss reads every entry. Without an index
  // there are at most 32 of them.
  for (const auto& entry : side->heap.tree) {
    if (entry.price == price) return entry.level;
  }
  return nullptr;
}

// Keeps the price index while the side is deep enough to need it (see exchange_market.h).
template <typename BookSide>
void update_price_index(BookSide* side) {
  // Call after the heap has changed, because the count is read from it. The 33rd level builds the
  // index from all entries; it then stays until the side is down to 16 levels.
  const s64 levels = static_cast<s64>(side->heap.tree.size());
  if (!side->price_indexed && levels > BOOK_PRICE_INDEX_MIN_LEVELS) {
    for (const auto& entry : side->heap.tree) side->by_price.set(entry.price, entry.level);
    side->price_indexed = true;
  } else if (side->price_indexed && levels <= BOOK_PRICE_INDEX_MIN_LEVELS / 2) {
    side->by_price.clear();
    side->price_indexed = false;
  }
}

// Puts the order at the tail of its price level, which gives older orders at the same price
// priority. Only the book changes here: the table, the custody and the journal are left to the
// caller.
template <typename O>
void book_insert(OrderBook* book, O* order) {
  using Level = typename Side<O>::Level;
  auto* side = Side<O>::book_side(book);
  const s64 price = order->order.price;
  order->previous = nullptr;
  order->next = nullptr;
  if (Level* level = find_level(side, price)) {
    quorls_assert(level->tail, "exchange level % has a head but no tail", price);
    order->previous = level->tail;
    if (level->tail) level->tail->next = order;
    if (!level->head) level->head = order;
    level->tail = order;
    level->volume = saturating_add(level->volume, order->order.volume);
    order->limitlevel = level;
    return;
  }
  // A new level starts with this order as both head and tail, and with no heap place until the
  // push gives it one.
  Level* level = side->spare_level ? side->spare_level : new Level{};
  // The spare must be let go here. Otherwise the next new price would overwrite a level that is
  // already in the heap.
  side->spare_level = nullptr;
  *level = Level{price, order->order.volume, order, order, -1};
  order->limitlevel = level;
  heap_push(side->heap, {price, level});
  // Keeps an existing index complete. When this level is the one that crosses the bound, the
  // update below builds the index from the heap, which already holds it.
  if (side->price_indexed) side->by_price.set(price, level);
  update_price_index(side);
}

template <typename O>
void book_unlink(OrderBook* book, O* order) {
  using Level = typename Side<O>::Level;
  Level* level = order->limitlevel;
  // A null level means the order is in no book, so a second unlink does nothing.
  if (!level) return;
  // Takes off what the order has left. Fills have already lowered both the order and its level, so
  // a filled order subtracts 0 here.
  level->volume -= order->order.volume;
  if (order->previous) {
    order->previous->next = order->next;
  } else {
    level->head = order->next;
  }
  if (order->next) {
    order->next->previous = order->previous;
  } else {
    level->tail = order->previous;
  }
  order->previous = nullptr;
  order->next = nullptr;
  order->limitlevel = nullptr;
  // Other orders still wait at this price, so the level keeps its place; its price, and so its
  // heap order, has not changed.
  if (level->head) return;
  auto* side = Side<O>::existing_side(book);
  // The level knows its place in the heap, wherever it stands (a filled order's is the root).
  heap_remove(side->heap, {level->price, level});
  // Runs before the level is deleted or kept as spare, as its price is the key. An entry left
  // behind would lead find_level to a level outside the book.
  if (side->price_indexed) side->by_price.remove(level->price);
  update_price_index(side);
  if (side->spare_level) {
    delete level;
  } else {
    side->spare_level = level;
  }
}

// Answers the oldest order at the best price without removing it, or null when the side is absent
// or empty.
template <typename O>
O* best_order(OrderBook* book) {
  auto* side = book ? Side<O>::existing_side(book) : nullptr;
  if (!side) return nullptr;
  const auto top = heap_peek(side->heap);
  if (!top.found) return nullptr;
  quorls_assert(top.element.level->head, "exchange level % is in the book without an order", top.element.price);
  return top.element.level->head;
}

// Both checks that can fail come before the allocation, so a null result leaves table and book
// unchanged. No backing is reserved and nothing is journaled here: settlement draws on reserved
// holdings, and match records the order only if it comes to rest.
template <typename O>
O* add_and_insert(Exchange* exchange, ITEM_TYPE item_type, u64 owner_id, s64 price, s64 volume) {
  OrderBook* book = get_orderbook(exchange, item_type);
  if (!book) return nullptr;
  const u64 id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  if (id == 0) return nullptr;
  O* order = new O{};
  order->id = id;
  order->order.owner_id = owner_id;
  order->order.item_type = item_index_to_type(item_type);
  order->order.price = price;
  order->order.volume = volume;
  order->order.time = exchange_wall_time_now();
  Side<O>::table(exchange)->orders.set(id, order);
  book_insert(book, order);
  return order;
}

// Out of the book, flagged removed; the record stays in its table for the persistence side.
template <typename O>
void take_out_and_destroy(Exchange* exchange, OrderBook* book, O* order) {
  book_unlink(book, order);
  // exchange_order_backing counts nothing for a removed order, so the flag has to go with taking
  // it out of the book.
  order->removed = true;
  record_exchange_order_changed(exchange, Side<O>::type, order->id, CommittedWorldOperation::DESTROY);
}

// A settlement failed: the arriving order was never recorded, so nothing outside this
// placement knows it. Take it back entirely and free what still backs it.
template <typename O>
void withdraw_unrecorded_order(Exchange* exchange, OrderBook* book, O* order) {
  // Must come before the delete, since owner, kind and remaining volume are read from the order.
  // Fills made earlier in the same placement stand; only the backing of the unfilled rest is
  // freed.
  release_exchange_asset(exchange, order->order.owner_id, Side<O>::backing_kind(order), Side<O>::backing_amount(order));
  book_unlink(book, order);
  Side<O>::table(exchange)->orders.remove(order->id);
  delete order;
}

// Call after the fill has lowered the volume. A filled resting order has to leave the book here,
// or best_order would find it again with volume 0 and matching would stop in front of deeper
// orders.
template <typename O>
void record_resting_fill(Exchange* exchange, OrderBook* book, O* resting) {
  if (resting->order.volume > 0) {
    record_exchange_order_changed(exchange, Side<O>::type, resting->id, CommittedWorldOperation::UPDATE);
  } else {
    take_out_and_destroy(exchange, book, resting);
  }
}

// The argument types pick the overload, so match can name the bid and the ask whichever of the two
// arrived.
const BidOrder* bid_of(const BidOrder* arriving, const AskOrder*) { return arriving; }
const BidOrder* bid_of(const AskOrder*, const BidOrder* resting) { return resting; }
const AskOrder* ask_of(const BidOrder*, const AskOrder* resting) { return resting; }
const AskOrder* ask_of(const AskOrder* arriving, const BidOrder*) { return arriving; }

// One loop for both sides: the trade price is always the resting order's; records go bid
// first, then ask, as each side's steps list them.
template <typename O>
bool match(Exchange* exchange, O* arriving) {
  using Resting = typename Side<O>::Opposite;
  OrderBook* book = get_orderbook(exchange, item_type_to_index(arriving->order.item_type));
  if (!book) return false;
  for (;;) {
    // Looked up anew each round, because the last fill may have emptied the level or moved the
    // next order to its head.
    Resting* resting = best_order<Resting>(book);
    if (!resting) break;
    const BidOrder* bid = bid_of(arriving, resting);
    const AskOrder* ask = ask_of(arriving, resting);
    // Equal prices trade. The resting order is the best on its side, so once it does not cross, no
    // deeper one can.
    if (bid->order.volume <= 0 || ask->order.volume <= 0 || bid->order.price < ask->order.price) break;
    const s64 q = arriving->order.volume < resting->order.volume ? arriving->order.volume : resting->order.volume;
    const s64 p = resting->order.price;
    const u64 buyer = bid->order.owner_id;
    const u64 seller = ask->order.owner_id;
    // The bid's own price goes along with the trade price because the Gold was reserved at it.
    // Filling 4 at 9 for a bid at 12 uses 48 reserved Gold: 36 to the seller and 12 back to the
    // buyer. Volumes change only after this succeeds.
    if (!settle_exchange_fill(exchange, arriving->order.item_type, buyer, seller, bid->order.price, p, q)) {
      log_error(Log_Subsystem::ITEMS, "Exchange settlement failed exchange=% bid=% ask=%", exchange->block.id, bid->id,
                ask->id);
      withdraw_unrecorded_order(exchange, book, arriving);
      return false;
    }
    arriving->order.volume -= q;
    resting->order.volume -= q;
    // Levels hold the sum of their orders' volumes, so both levels drop by the same q as the
    // orders.
    arriving->limitlevel->volume -= q;
    resting->limitlevel->volume -= q;
    quorls_assert(arriving->order.volume >= 0 && resting->order.volume >= 0,
                  "exchange order volume below 0 after a fill exchange=% bid=% ask=%", exchange->block.id, bid->id,
                  ask->id);
    // Recorded before the order changes, so each fill's transaction precedes them in the journal.
    insert_and_add_transaction(book, p, q, exchange, arriving->order.item_type, buyer, seller);
    const bool arriving_filled = arriving->order.volume == 0;
    if constexpr (Side<O>::type == ORDER_TYPE::BIDORDER) {
      if (arriving_filled) take_out_and_destroy(exchange, book, arriving);
      record_resting_fill(exchange, book, resting);
    } else {
      record_resting_fill(exchange, book, resting);
      if (arriving_filled) take_out_and_destroy(exchange, book, arriving);
    }
    // An order filled on arrival has been recorded as DESTROY only. CREATE, below, is for one that
    // stays in the book, and is recorded once with the volume left after all fills.
    if (arriving_filled) return true;
  }
  record_exchange_order_changed(exchange, Side<O>::type, arriving->id, CommittedWorldOperation::CREATE);
  return true;
}

// Releases only the backing of the unfilled volume, as fills have consumed the rest. The record is
// not freed: it stays in its table, flagged removed.
template <typename O>
void cancel(Exchange* exchange, O* order) {
  if (!exchange || !order) return;
  OrderBook* book = get_orderbook(exchange, item_type_to_index(order->order.item_type));
  release_exchange_asset(exchange, order->order.owner_id, Side<O>::backing_kind(order), Side<O>::backing_amount(order));
  if (book) book_unlink(book, order);
  order->removed = true;
  record_exchange_order_changed(exchange, Side<O>::type, order->id, CommittedWorldOperation::DESTROY);
}

// Counts distinct prices, not orders: three orders at two prices give 2.
template <typename O>
s64 level_count(const OrderBook* book) {
  const auto* side = book ? Side<O>::existing_side(book) : nullptr;
  return side ? static_cast<s64>(side->heap.tree.size()) : 0;
}

}  // namespace

BidOrder* add_and_insert_bid(Exchange* exchange, ITEM_TYPE item_type, u64 owner_id, s64 price, s64 volume) {
  return add_and_insert<BidOrder>(exchange, item_type, owner_id, price, volume);
}
AskOrder* add_and_insert_ask(Exchange* exchange, ITEM_TYPE item_type, u64 owner_id, s64 price, s64 volume) {
  return add_and_insert<AskOrder>(exchange, item_type, owner_id, price, volume);
}

BidOrder* get_best_bid(OrderBook* book) { return best_order<BidOrder>(book); }
AskOrder* get_best_ask(OrderBook* book) { return best_order<AskOrder>(book); }

// A null exchange or order gives false without touching anything.
bool match_and_update(Exchange* exchange, BidOrder* bid) { return exchange && bid && match(exchange, bid); }
bool match_and_update(Exchange* exchange, AskOrder* ask) { return exchange && ask && match(exchange, ask); }

// Appends the fill to the book's list and journals its creation. Without an exchange the fill is
// still stored but not journaled. The result points into that list, so it does not outlive the
// list's release in deinit_exchange_market.
Transaction* insert_and_add_transaction(OrderBook* book, s64 price, s64 volume, Exchange* exchange,
                                        const Type_Info* item_type, u64 buyer_id, u64 seller_id) {
  if (!book) return nullptr;
  Transaction transaction;
  transaction.id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  transaction.buyer_id = buyer_id;
  transaction.seller_id = seller_id;
  transaction.item_type = item_type;
  transaction.price = price;
  transaction.volume = volume;
  transaction.time = exchange_wall_time_now();
  transaction.game_created = authoritative_game_created();
  array_add(book->fillbook, transaction);
  if (exchange) record_exchange_transaction_created(exchange, transaction);
  return &book->fillbook[book->fillbook.count - 1];
}

void cancel_bid_order(Exchange* exchange, BidOrder* order) { cancel(exchange, order); }
void cancel_ask_order(Exchange* exchange, AskOrder* order) { cancel(exchange, order); }

// These four change only the links, levels and heap of the book. Tables, reservations, the removed
// flag and the journal remain the caller's concern.
void orderbook_insert_bid(OrderBook* book, BidOrder* order) { book_insert(book, order); }
void orderbook_insert_ask(OrderBook* book, AskOrder* order) { book_insert(book, order); }
void orderbook_unlink_bid(OrderBook* book, BidOrder* order) { book_unlink(book, order); }
void orderbook_unlink_ask(OrderBook* book, AskOrder* order) { book_unlink(book, order); }
s64 orderbook_bid_level_count(const OrderBook* book) { return level_count<BidOrder>(book); }
s64 orderbook_ask_level_count(const OrderBook* book) { return level_count<AskOrder>(book); }
