#pragma once
// An exchange's market brought back from the store when its chunk is hydrated: the resting
// orders into their tables and price levels, the stored trades into the books' fill lists.
// Nothing is matched and nothing is reserved: the stacks that back the orders come back with
// the chunk's items, already reserved.
// State: main thread, during chunk hydration (outside the unit phase).
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct Chunk;

// A restored book keeps the newest of its stored trades, at most this many.
constexpr s64 RESTORED_FILL_LIST_LIMIT = 4096;

// Reads the exchange's bids, asks and trades, then rebuilds its market from them alone (a
// market already there is replaced). Every read comes first: when one fails it is logged, the
// market is left untouched and the answer is false, so the caller fails the chunk's hydration
// and tries again later. A book missing its orders would leave their custody reserved with
// nothing to trade it.
bool restore_exchange_market(DatabaseState& db, Exchange* exchange);

// Every live exchange of the chunk; false when any of them failed.
bool restore_chunk_exchange_markets(DatabaseState& db, Chunk* chunk);

// A stored order joins its table and the tail of its price level (found through the book's
// price index), with a saved persistence state. Null without an exchange, for id 0, an id the
// table already holds, or a kind without a book.
BidOrder* add_persisted_bid_to_exchange(Exchange* exchange, const BidOrder& stored);
AskOrder* add_persisted_ask_to_exchange(Exchange* exchange, const AskOrder& stored);

// Every live exchange of the chunk has its custody brought back in line with its orders and
// pending withdrawals (see mend_exchange_custody). Runs once the chunk's unit is ready and its
// tasks are bound again. Answers how many owner/kind pairs were mended.
s64 mend_chunk_exchange_custody(Chunk* chunk);
