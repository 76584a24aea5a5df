#pragma once
// Order entry, price-time matching at the resting price, the transactions a match produces, and
// cancellation. Also the bare book operations the matching is built from (levels, heap, lists).
// State: main thread, command phase only (the books are never touched by unit workers).
#include "game/simulation/market/exchange_market.h"

// Inserts a new order (fresh persistent id, time now, no validation) into its table and its
// level; null when no id can be allocated or the kind has no book.
BidOrder* add_and_insert_bid(Exchange* exchange, ITEM_TYPE item_type, u64 owner_id, s64 price, s64 volume);
AskOrder* add_and_insert_ask(Exchange* exchange, ITEM_TYPE item_type, u64 owner_id, s64 price, s64 volume);

// The head order of the best level, or null for an empty side.
BidOrder* get_best_bid(OrderBook* book);
AskOrder* get_best_ask(OrderBook* book);

// Matches a just-inserted order against the other side, settling each fill and recording every
// change. False when a settlement failed: the log says which orders, and the arriving order is
// taken back out of the book, its remaining backing released and its record freed (the caller's
// pointer is then dangling), so no order stays booked without ever being recorded.
bool match_and_update(Exchange* exchange, BidOrder* bid);
bool match_and_update(Exchange* exchange, AskOrder* ask);

// Appends a trade to the book's fill list and records its CREATE when an exchange is given.
Transaction* insert_and_add_transaction(OrderBook* book, s64 price, s64 volume, Exchange* exchange,
                                        const Type_Info* item_type, u64 buyer_id, u64 seller_id);

// Takes a resting order out of its book, releasing what backs its remaining volume (a failed
// release is ignored), flags it removed and records its DESTROY. Its volume is left as it was.
void cancel_bid_order(Exchange* exchange, BidOrder* order);
void cancel_ask_order(Exchange* exchange, AskOrder* order);

// The book operations alone: join the order to its price level (made when new), and take an
// order out of its level (freeing the level when it empties). No records, no custody.
void orderbook_insert_bid(OrderBook* book, BidOrder* order);
void orderbook_insert_ask(OrderBook* book, AskOrder* order);
void orderbook_unlink_bid(OrderBook* book, BidOrder* order);
void orderbook_unlink_ask(OrderBook* book, AskOrder* order);
s64 orderbook_bid_level_count(const OrderBook* book);
s64 orderbook_ask_level_count(const OrderBook* book);
