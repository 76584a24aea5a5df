#pragma once
// An exchange's two order tables, by order id. Both programs keep them in the exchange block:
// the server as its market's resting orders, the client as its copy of the open book.
// State: main thread only; no locks.
#include "engine/hash_table.h"
#include "generated/records.h"

// The order tables own their records; a record never moves while it is in its table, so the
// server's level lists can link them by address.
struct BidOrderTable {
  Hash_Table<u64, BidOrder*> orders;
};
struct AskOrderTable {
  Hash_Table<u64, AskOrder*> orders;
};
