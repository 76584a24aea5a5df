// Start-up registry and cache load, and the runtime reset. State: main thread only.
#include "targets/server/database/postgres_backend/database_startup_caches.h"

#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"

namespace {

// Replaces a cache with what a whole-table read answered; false (the cache as it was) when the
// read failed.
template <typename Cached>
bool refill(std::vector<Cached>& cache, Db_List_Result<Cached>&& read, Db_Result<bool>* failure) {
  if (!read.ok) {
    failure->error = std::move(read.error);
    return false;
  }
  cache = std::move(read.rows);
  return true;
}

}  // namespace

// Each family is seeded only if the ones before it succeeded, so `seeded` ends as the first
// failure or the last success, and its error is the one returned.
Db_Result<bool> db_load_kind_registries(DatabaseState& db) {
  Db_Result<bool> result;
  Db_Seed_Result seeded = db_seed_entity_types(db);
  if (seeded.ok) seeded = db_seed_block_types(db);
  if (seeded.ok) seeded = db_seed_item_types(db);
  if (seeded.ok) seeded = db_seed_task_types(db);
  result.ok = seeded.ok;
  result.value = seeded.ok;
  result.error = seeded.error;
  return result;
}

Db_Result<bool> db_load_startup_caches(DatabaseState& db) {
  Db_Result<bool> registries = db_load_kind_registries(db);
  if (!registries.ok) return registries;
  // Stays not ok throughout: refill only fills in its error, so returning it is always a failure.
  Db_Result<bool> failed;
  if (!refill(db.bid_orders, db_read_bid_order_cache(db), &failed)) return failed;
  if (!refill(db.ask_orders, db_read_ask_order_cache(db), &failed)) return failed;
  if (!refill(db.transactions, db_read_transaction_cache(db), &failed)) return failed;
  // Set only after all three caches are in. Per-exchange reads answer from the vectors while it is
  // set, so setting it earlier would let a partly loaded cache pass for the whole table.
  db.orders_loaded = true;
  log_verbose(DB,
              "startup.cache loaded entity_types=% block_types=% item_types=% task_types=% bid_orders=% "
              "ask_orders=% transactions=%",
              db.entity_type_to_id.count(), db.block_type_to_id.count(), db.item_type_to_id.count(),
              db.task_type_to_id.count(), db.bid_orders.size(), db.ask_orders.size(), db.transactions.size());
  Db_Result<bool> loaded;
  loaded.ok = true;
  loaded.value = true;
  return loaded;
}

// Both directions of each registry are emptied together, so no name keeps an id whose reverse
// entry is gone.
void db_reset_runtime_caches(DatabaseState& db) {
  db.entity_type_to_id.clear();
  db.entity_id_to_entity_type.clear();
  db.block_type_to_id.clear();
  db.block_id_to_block_type.clear();
  db.item_type_to_id.clear();
  db.item_id_to_item_type.clear();
  db.task_type_to_id.clear();
  db.task_id_to_task_type.clear();
  db_clear_exchange_caches(db);
  {
    // Other threads touch these queues, unlike the maps above, so only this block takes the lock.
    // The delete retry lists under the same mutex keep their entries.
    std::lock_guard<std::mutex> lock(db.dirty_queue_mutex);
    db.dirty_tasks.clear();
    db.dirty_entities.clear();
    db.dirty_items.clear();
    db.dirty_blocks.clear();
  }
  db.entity_types_loaded = false;
  db.block_types_loaded = false;
  db.item_types_loaded = false;
  db.task_types_loaded = false;
  db.orders_loaded = false;
}
