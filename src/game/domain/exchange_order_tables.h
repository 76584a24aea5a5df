#pragma once
// An exchange's two order tables, by order id. Both programs keep them in the exchange block:
// the server as its market's resting orders, the client as its copy of the open book.
// State: main thread only; no locks.
#include "engine/hash_table.h"
#include "generated/records.h"

// A client keeps no more of an exchange's latest trades than this (the window shows them all);
// the server's dump of what its clients hold keeps as many.
constexpr s64 EXCHANGE_RECENT_FILLS_MAX = 64;

// The order tables own their records; a record never moves while it is in its table, so the
// server's level lists can link them by address.
struct BidOrderTable {
  Hash_Table<u64, BidOrder*> orders;
};
struct AskOrderTable {
  Hash_Table<u64, AskOrder*> orders;
};

// The order with the id in the exchange's table, or none (also without a table). On the server
// this includes orders flagged removed, until the persistence side drops them.
inline BidOrder* get_bid_order(Exchange* exchange, u64 id) {
  if (!exchange || !exchange->bid_orders) return nullptr;
  BidOrder** found = exchange->bid_orders->orders.find(id);
  return found ? *found : nullptr;
}
inline AskOrder* get_ask_order(Exchange* exchange, u64 id) {
  if (!exchange || !exchange->ask_orders) return nullptr;
  AskOrder** found = exchange->ask_orders->orders.find(id);
  return found ? *found : nullptr;
}
