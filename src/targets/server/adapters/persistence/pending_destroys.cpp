// Pending destroys: the three stages of a committed destroy (see pending_destroys.h).
// State: main thread only.
#include "targets/server/adapters/persistence/pending_destroys.h"

#include <functional>

#include "engine/assert.h"
#include "engine/hash_table.h"
#include "engine/log/log.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/model/task_manager.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/replication_inbox.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/tasks/database_task_store.h"

std::vector<ServerPendingDestroy> server_pending_destroys;

namespace {

using Kind = CommittedWorldObjectKind;

DatabaseState* pending_destroy_database = nullptr;

bool database_connected() { return pending_destroy_database && pending_destroy_database->connection; }

// A delete handed to the store while the pipelined writer runs goes out now rather than being
// deferred to a later frame flush: the destroy's next stage removes the object it would need.
template <typename Delete>
bool with_forced_send(Delete&& run_delete) {
  DatabaseState& db = *pending_destroy_database;
  const bool previous = db.async_flushing;
  if (db.async_active) db.async_flushing = true;
  const bool ok = run_delete(db);
  db.async_flushing = previous;
  return ok;
}

// The DESTROY message to the object's audience. Only a block can fail: when the replication
// side cannot find it, the entry waits for the next frame with nothing else done. The object
// exists (each caller found it).
bool tell_clients_of_destroy(const ServerPendingDestroy& entry) {
  switch (entry.kind) {
    case Kind::BLOCK:
      return replication_send_port.destroy_block_by_id(entry.id);
    case Kind::ITEM:
      replication_send_port.destroy_item(get_item_raw(entry.id));
      return true;
    case Kind::ENTITY:
      replication_send_port.destroy_entity(get_entity_raw(entry.id));
      return true;
    case Kind::TASK:
      if (const Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, entry.id) : nullptr) {
        replication_send_port.destroy_task(static_cast<u64>(task->assigned_quorl_id), task->task_type, entry.id);
      }
      return true;
    default:
      return true;
  }
}

// The first two stages of a destroy, the clients told and the row delete sent (or none needed);
// false while either still has to be retried. The object must exist.
bool submit_row(ServerPendingDestroy* entry, bool has_row, const std::function<bool(DatabaseState&)>& send_delete) {
  if (!entry->replication_sent) {
    if (!tell_clients_of_destroy(*entry)) return false;
    entry->replication_sent = true;
  }
  if (!entry->persistence_submitted) {
    if (database_connected() && has_row && !with_forced_send(send_delete)) return false;
    entry->persistence_submitted = true;
  }
  return true;
}

// `rows`, when given, gathers the row write into the flush's row batches instead of sending it.
bool submit_block_row(ServerPendingDestroy* entry, Block* block, Db_Block_Rows* rows = nullptr) {
  const u64 id = entry->id;
  // A generated block's row (override or tombstone) may exist without this node having written
  // it; a generated block never written still gets its tombstone, or the next hydration of its
  // chunk would bring it back.
  const ObjectPersistenceState* state = block_persistence_state(id, false);
  const bool has_row = (state && state->saved) || is_generated_block_id(id);
  const bool owned = block->owner_id != 0;
  return submit_row(entry, has_row, [&](DatabaseState& db) {
    return owned ? db_delete_block(db, id, rows).ok : db_tombstone_generated_block(db, block, rows).ok;
  });
}

bool submit_item_row(ServerPendingDestroy* entry) {
  const u64 id = entry->id;
  const ObjectPersistenceState* state = item_persistence_state(id, false);
  return submit_row(entry, state && state->saved, [id](DatabaseState& db) { return db_delete_item(db, id).ok; });
}

bool submit_entity_row(ServerPendingDestroy* entry, Entity* entity, Db_Entity_Rows* rows = nullptr) {
  const u64 id = entry->id;
  // A generated creature's row may exist without this node having written it.
  const ObjectPersistenceState* state = entity_persistence_state(id, false);
  const bool has_row =
      entity_should_persist(entity) && ((state && state->saved) || (id & PERSISTENT_ID_GENERATED_BIT) != 0);
  return submit_row(entry, has_row, [id, rows](DatabaseState& db) { return db_delete_entity(db, id, rows).ok; });
}

bool submit_task_row(ServerPendingDestroy* entry) {
  const u64 id = entry->id;
  const TaskPersistenceState* state = task_persistence_state(id, false);
  return submit_row(entry, state && state->saved, [id](DatabaseState& db) { return db_delete_task(db, id).ok; });
}

// The destroy step's row batches and the destroys whose block rows went into them, kept from one
// flush to the next (main thread only).
struct Destroy_Rows {
  Db_Block_Rows blocks;
  Db_Entity_Rows entities;
  std::vector<size_t> gathered_blocks;
  bool begun = false;
};

// The destroyed tasks whose row deletes went into this flush's task writes; the destroy step
// leaves them alone, whatever the outcome (a failed one is tried again by the frame's retry).
Hash_Table<u64, u8> task_deletes_in_flush;

void settle_pending_task_delete(DatabaseState&, const Db_Task_Write& write) {
  if (!write.result.ok) return;
  const size_t index = static_cast<size_t>(write.tag);
  if (index < server_pending_destroys.size() && server_pending_destroys[index].kind == Kind::TASK &&
      server_pending_destroys[index].id == write.task_id) {
    server_pending_destroys[index].persistence_submitted = true;
    return;
  }
  for (ServerPendingDestroy& entry : server_pending_destroys) {
    if (entry.kind == Kind::TASK && entry.id == write.task_id) entry.persistence_submitted = true;
  }
}

// The flush's task step: the row delete of every destroyed task that still has one to go joins
// the frame's task writes, behind their one barrier. A task the same batch upserts is left to the
// destroy step: its delete must expect the revision that upsert writes.
void add_pending_task_deletes(DatabaseState& db, Db_Task_Writes& batch) {
  task_deletes_in_flush.clear();
  for (size_t i = 0; i < server_pending_destroys.size(); ++i) {
    ServerPendingDestroy& entry = server_pending_destroys[i];
    if (entry.kind != Kind::TASK || entry.persistence_submitted) continue;
    if (!task_manager.tasks || !find_task_in_storage(*task_manager.tasks, entry.id)) continue;
    if (db_task_writes_contains(batch, entry.id)) continue;
    if (!entry.replication_sent) {
      if (!tell_clients_of_destroy(entry)) continue;
      entry.replication_sent = true;
    }
    const TaskPersistenceState* state = task_persistence_state(entry.id, false);
    if (!state || !state->saved) {
      entry.persistence_submitted = true;
      continue;
    }
    task_deletes_in_flush.set(entry.id, 1);
    db_task_writes_add_delete(db, batch, entry.id, settle_pending_task_delete, i);
  }
}

// The flush's destroy step: every queued destroy whose row delete has not gone out sends it now,
// into the batch the flush is filling; block and creature rows go out as one statement per kind
// of write. The objects stay where they are until the frame's pending destroy step.
void submit_pending_rows_in_flush(DatabaseState&) {
  thread_local Destroy_Rows rows;
  if (!rows.begun) {
    db_block_rows_begin(rows.blocks);
    db_entity_rows_begin(rows.entities);
    rows.begun = true;
  }
  rows.gathered_blocks.clear();
  for (size_t i = 0; i < server_pending_destroys.size(); ++i) {
    ServerPendingDestroy& entry = server_pending_destroys[i];
    if (entry.persistence_submitted) continue;
    if (entry.kind == Kind::TASK && task_deletes_in_flush.contains(entry.id)) continue;
    switch (entry.kind) {
      case Kind::BLOCK:
        if (Block* block = get_block_raw(entry.id)) {
          if (submit_block_row(&entry, block, &rows.blocks)) rows.gathered_blocks.push_back(i);
        }
        break;
      case Kind::ITEM:
        if (get_item_raw(entry.id)) submit_item_row(&entry);
        break;
      case Kind::ENTITY:
        if (Entity* entity = get_entity_raw(entry.id)) submit_entity_row(&entry, entity, &rows.entities);
        break;
      case Kind::TASK:
        if (task_manager.tasks && find_task_in_storage(*task_manager.tasks, entry.id)) submit_task_row(&entry);
        break;
      default:
        break;
    }
  }
  if (!database_connected()) return;
  DatabaseState& db = *pending_destroy_database;
  // A creature delete that could not be sent goes onto the delete retry list, as a rolled-back one
  // does; a block's tombstone or delete is sent again by its destroy, as when its send fails.
  db_entity_rows_send(db, rows.entities);
  if (!db_block_rows_send(db, rows.blocks)) {
    for (size_t i : rows.gathered_blocks) server_pending_destroys[i].persistence_submitted = false;
  }
}

}  // namespace

void set_pending_destroy_database(DatabaseState* db) {
  pending_destroy_database = db;
  db_set_frame_flush_destroy_step(db ? submit_pending_rows_in_flush : nullptr);
  db_set_frame_flush_task_step(db ? add_pending_task_deletes : nullptr);
}

void queue_server_pending_destroy(CommittedWorldObjectKind kind, u64 id) {
  if (kind < Kind::BLOCK || kind > Kind::TASK) {
    quorls_assert(false, "unsupported pending destroy kind=% id=%", static_cast<u32>(kind), id);
    return;
  }
  for (const ServerPendingDestroy& entry : server_pending_destroys) {
    if (entry.kind == kind && entry.id == id) return;
  }
  server_pending_destroys.push_back({kind, id, false, false});
}

s64 retry_pending_server_destroys() {
  s64 finalized = 0;
  size_t kept = 0;
  for (size_t i = 0; i < server_pending_destroys.size(); i++) {
    ServerPendingDestroy entry = server_pending_destroys[i];
    if (finalize_server_pending_destroy(&entry)) {
      finalized++;
      continue;
    }
    server_pending_destroys[kept++] = entry;
  }
  server_pending_destroys.resize(kept);
  return finalized;
}

bool finalize_server_pending_destroy(ServerPendingDestroy* entry) {
  if (!entry) return true;
  switch (entry->kind) {
    case Kind::BLOCK:
      return finalize_server_pending_block_destroy(entry);
    case Kind::ITEM:
      return finalize_server_pending_item_destroy(entry);
    case Kind::ENTITY:
      return finalize_server_pending_entity_destroy(entry);
    case Kind::TASK:
      return finalize_server_pending_task_destroy(entry);
    default:
      return true;
  }
}

bool finalize_server_pending_block_destroy(ServerPendingDestroy* entry) {
  const u64 id = entry->id;
  Block* block = get_block_raw(id);
  if (!block) {
    remove_block_persistence_state(id);
    return true;
  }
  if (!submit_block_row(entry, block)) return false;
  // An exchange takes its subscribers and its orders' and trades' states along; repeated on
  // each retry, like the removal that follows.
  if (block->block_type == type_of<Exchange>()) destroy_server_exchange_adapter_state(id);
  // A block that cannot leave its chunk now is tried again next frame.
  remove_block_from_world(block->pos, id);
  if (get_block_raw(id)) return false;
  remove_block_persistence_state(id);
  return true;
}

bool finalize_server_pending_item_destroy(ServerPendingDestroy* entry) {
  const u64 id = entry->id;
  if (!get_item_raw(id)) {
    remove_item_persistence_state(id);
    return true;
  }
  if (!submit_item_row(entry)) return false;
  if (!remove_item_from_owner(id)) return false;
  remove_item_persistence_state(id);
  return true;
}

bool finalize_server_pending_entity_destroy(ServerPendingDestroy* entry) {
  const u64 id = entry->id;
  Entity* entity = get_entity_raw(id);
  if (!entity) {
    remove_entity_persistence_state(id);
    return true;
  }
  if (!submit_entity_row(entry, entity)) return false;
  const u64 owner = static_cast<u64>(entity->owner_id);
  const u64* unit = tilemap.entity_to_simulation_unit.find(id);
  const u64 unit_id = unit ? *unit : 0;
  if (!finalize_entity_destroy_state(id)) return false;
  remove_entity_persistence_state(id);
  log_info(Log_Subsystem::DATABASE, "entity.destroy id=% owner=% unit=%", id, owner, unit_id);
  return true;
}

bool finalize_server_pending_task_destroy(ServerPendingDestroy* entry) {
  Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, entry->id) : nullptr;
  if (!task) {
    remove_task_persistence_state(entry->id);
    return true;
  }
  if (!submit_task_row(entry)) return false;
  if (!task_remove_from_storage(task)) return false;
  remove_task_persistence_state(entry->id);
  return true;
}

void reset_server_pending_destroys() { server_pending_destroys.clear(); }
