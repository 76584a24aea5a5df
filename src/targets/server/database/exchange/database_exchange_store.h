#pragma once
// Exchange order and trade rows: `bid_orders`, `ask_orders` and `transactions`, the whole-table
// reads that fill the start-up caches, the per-exchange reads (from those caches once loaded)
// and the caches kept in step with every write the store has committed.
// State: main thread only, on the main connection (the pipelined writer refuses other threads);
// the caches are not locked.
//
// Order writes are upserts keyed by the order id and trade writes insert-or-nothing, so a write
// sent again after its batch rolled back, or after a later write of the same row, leaves the row
// as the newest write says. While the pipeline runs, a write changes the caches only once the
// batch holding it has committed, and an order whose delete committed leaves its exchange's table
// then; a rolled-back write marks its persistence state dirty (or delete_requested) again, so the
// next frame flush writes it again (db_install_exchange_store_rules).
#include <libpq-fe.h>

#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Creates the order's row with the given id (0 takes a new persistent id); answers the id. While
// the pipeline runs outside the frame flush nothing is sent and the answer is ok: the flush
// writes the order. Inside the flush, ok means queued.
Db_Result<u64> db_create_bid_order(DatabaseState& db, u64 owner_id, u64 exchange_id, const Type_Info* item_type,
                                   s64 price, s64 volume, u64 id);
Db_Result<u64> db_create_ask_order(DatabaseState& db, u64 owner_id, u64 exchange_id, const Type_Info* item_type,
                                   s64 price, s64 volume, u64 id);

// Writes the order's remaining volume. The whole row goes with it, so the write also creates a
// row whose create was lost. Queued whenever the pipeline runs, synchronous otherwise.
Db_Result<bool> db_update_bid_order_volume(DatabaseState& db, u64 exchange_id, const BidOrder& order);
Db_Result<bool> db_update_ask_order_volume(DatabaseState& db, u64 exchange_id, const AskOrder& order);

// Removes the order's row; every cache record of the id goes with it. Queued whenever the
// pipeline runs, synchronous otherwise.
Db_Result<bool> db_delete_bid_order(DatabaseState& db, u64 order_id);
Db_Result<bool> db_delete_ask_order(DatabaseState& db, u64 order_id);

// Creates a trade's row (id 0 takes a new persistent id; `game_created` is the game time in
// seconds); answers the id. Outside the frame flush while the pipeline runs nothing is sent.
Db_Result<u64> db_create_transaction(DatabaseState& db, s64 price, s64 volume, u64 exchange_id,
                                     const Type_Info* item_type, u64 buyer_id, u64 seller_id, f64 game_created,
                                     u64 id);

// Whole tables, oldest first (by `created`, then id). Orders read back with time 0.
Db_List_Result<Cached_Bid_Order> db_read_bid_order_cache(DatabaseState& db);
Db_List_Result<Cached_Ask_Order> db_read_ask_order_cache(DatabaseState& db);
Db_List_Result<Cached_Transaction> db_read_transaction_cache(DatabaseState& db);

// One exchange's rows, oldest first: from the caches when orders_loaded ("cache=hit"), else by a
// query ("cache=miss").
Db_List_Result<BidOrder> db_read_bid_orders(DatabaseState& db, u64 exchange_id);
Db_List_Result<AskOrder> db_read_ask_orders(DatabaseState& db, u64 exchange_id);
Db_List_Result<Transaction> db_read_transactions(DatabaseState& db, u64 exchange_id);

// The wall-clock time of a `created` cell (binary timestamptz) of a result.
s128 db_transaction_created_from_postgres(const PGresult* result, s32 row, s32 column);

// The requeue rules of the order and trade writes and the listener that applies their cache
// changes when a batch settles. Install before the pipeline starts.
void db_install_exchange_store_rules(DatabaseState& db);

// Empties the three caches and drops the changes still waiting for their batch.
void db_clear_exchange_caches(DatabaseState& db);
