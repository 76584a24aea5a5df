// Start-up registry load and runtime reset. State: main thread only.
#include "targets/server/database/postgres_backend/database_startup_caches.h"

#include "targets/server/database/postgres_backend/database_kind_registry.h"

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

void db_reset_runtime_caches(DatabaseState& db) {
  db.entity_type_to_id.clear();
  db.entity_id_to_entity_type.clear();
  db.block_type_to_id.clear();
  db.block_id_to_block_type.clear();
  db.item_type_to_id.clear();
  db.item_id_to_item_type.clear();
  db.task_type_to_id.clear();
  db.task_id_to_task_type.clear();
  {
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
