#pragma once
// The exchange step of the frame flush: the order and trade rows of every exchange that holds
// something to write. Exchanges are visited only while they sit in the dirty set, so a frame
// with a thousand quiet markets walks none of them.
// State: main thread only (the set is not locked).
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Puts the exchange in the dirty set: one of its order or trade states is dirty or has its delete
// requested. Id 0 is ignored.
void mark_exchange_persist_dirty(u64 exchange_id);
bool exchange_persist_is_dirty(u64 exchange_id);
s64 dirty_exchange_count();

// Sends one exchange's asks, bids and trades (creates, volume updates, deletes) into the open
// frame batch and drops the orders that left the book before they were ever written. A sent
// delete only clears `delete_requested`: the store frees the order and its state when the delete
// commits. Answers false when a write could not be sent (its state stays as it was).
bool db_flush_exchange(DatabaseState& db, Exchange* exchange);

// The frame flush's exchange step: every exchange of the dirty set that still exists and is not
// destroyed, once; those with a write left unsent stay in the set.
void db_flush_dirty_exchanges(DatabaseState& db);

// An exchange whose chunk leaves this node takes its order and trade states along: what they
// hold that was not written yet goes into the open frame batch first (synchronously without
// the pipeline). Nothing for an exchange that is quiet, gone or destroyed, or without a store.
void flush_released_exchange(u64 exchange_id);

// Hooks the exchange step into the frame flush and, for a frame batch that rolls back, puts the
// exchanges it wrote back into the dirty set (the store's requeue rules have already marked
// their states). Install before the pipeline starts.
void install_exchange_flush(DatabaseState& db);

// Unhooks the exchange step and forgets the store.
void uninstall_exchange_flush();

// Empties the dirty set and forgets the batches in flight.
void reset_exchange_flush_state();
