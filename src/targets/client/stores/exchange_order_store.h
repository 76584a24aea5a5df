#pragma once
// The client's copy of an open exchange: its resting orders, its latest trades and its
// deposited stacks, kept in the client's Exchange block record. The server's snapshots and
// pushes fill it, the exchange window empties it on open and close, the panels only read it.
// State: main thread only; no locks.
#include "engine/base.h"
#include "game/domain/exchange_order_tables.h"
#include "generated/records.h"

// A copy of the order (its Order fields and id, no book links) stored under its order id; an
// order already stored under that id is released and replaced. Null without an exchange.
BidOrder* add_bid(Exchange* exchange, const BidOrder& order);
AskOrder* add_ask(Exchange* exchange, const AskOrder& order);

// Takes the order with the id out of its table and frees its record; false when it is not there.
bool remove_bid(Exchange* exchange, u64 id);
bool remove_ask(Exchange* exchange, u64 id);

// Keeps recent_fills in ascending id order without duplicates and at most 64 long: a trade
// whose id is held already is ignored, and past 64 the lowest ids go (a new trade lower than
// 64 held ones goes at once).
void add_recent_fill(Exchange* exchange, const Transaction& transaction);

// Releases every order record of both sides and the tables themselves.
void clear_exchange_orders(Exchange* exchange);

// Removes every deposited stack from the client's item store and drops every slot.
void clear_exchange_items(Exchange* exchange);
