// The frame flush (see database_frame_flush.h).
// State: main thread only.
#include "targets/server/database/database_frame_flush.h"

#include <memory>
#include <mutex>
#include <vector>

#include "engine/log/log.h"
#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/model/task_manager.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/tasks/database_task_store.h"

namespace {

// The queues and retry lists the flush works on, taken out in one step so that marks made
// while it writes land in fresh queues.
struct Taken_Queues {
  std::vector<u64> tasks;
  std::vector<u64> entities;
  std::vector<u64> task_delete_retries;
  std::vector<u64> entity_delete_retries;
  std::vector<u64> items;
  std::vector<u64> blocks;
};

// What a flush needs besides the database, kept from one flush to the next so that a frame does
// not allocate its queues and row batches afresh: the taken queues are emptied after the flush
// and swapped in as the next frame's queues, and the row batches keep their buffers.
struct Flush_Buffers {
  Taken_Queues taken;
  Db_Task_Writes tasks;  // emptied by each send
  Db_Entity_Rows entities;
  Db_Item_Rows items;
  Db_Block_Rows blocks;
  bool begun = false;
  bool in_use = false;  // a flush reached from inside a flush gets buffers of its own
};

thread_local Flush_Buffers shared_flush_buffers;

void take_queues(DatabaseState& db, bool flush_entities, Taken_Queues& taken) {
  std::lock_guard lock(db.dirty_queue_mutex);
  taken.tasks.swap(db.dirty_tasks);
  if (flush_entities) taken.entities.swap(db.dirty_entities);
  taken.task_delete_retries.swap(db.task_persistence_delete_retries);
  taken.entity_delete_retries.swap(db.entity_persistence_delete_retries);
  taken.items.swap(db.dirty_items);
  taken.blocks.swap(db.dirty_blocks);
}

void clear_taken(Taken_Queues& taken) {
  taken.tasks.clear();
  taken.entities.clear();
  taken.task_delete_retries.clear();
  taken.entity_delete_retries.clear();
  taken.items.clear();
  taken.blocks.clear();
}

void settle_task_delete_retry(DatabaseState& db, const Db_Task_Write& write) {
  if (!write.result.ok) queue_task_persistence_delete_retry(db, write.task_id);
}

void send_entity_delete_retries(DatabaseState& db, Db_Entity_Rows& rows, const std::vector<u64>& ids) {
  for (u64 id : ids) {
    if (!db_delete_entity(db, id, &rows).ok) queue_entity_persistence_delete_retry(db, id);
  }
  db_entity_rows_send(db, rows);
}

void settle_task_upsert(DatabaseState& db, const Db_Task_Write& write) {
  if (!write.result.ok) return queue_task_persistence_retry(db, write.task_id);
  Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, write.task_id) : nullptr;
  if (task) task_persistence_mark_saved(task);
}

// A finished or cancelled task is not written: its pending destroy deletes the row. An id queued
// twice is written once. A task whose delete retry the batch carries goes back on the queue, to
// be written by the next flush after the delete's outcome is known.
void add_task_upserts(DatabaseState& db, Db_Task_Writes& batch, const std::vector<u64>& ids) {
  for (u64 id : ids) {
    Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, id) : nullptr;
    if (!task) {
      remove_task_persistence_state(id);
      continue;
    }
    if (!task_persistence_is_dirty(task)) continue;
    if (task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED) continue;
    if (db_task_writes_deletes(batch, id)) {
      queue_task_persistence_retry(db, id);
      continue;
    }
    if (db_task_writes_contains(batch, id)) continue;
    db_task_writes_add_upsert(db, batch, task, settle_task_upsert, 0);
  }
}

Db_Frame_Flush_Task_Step frame_flush_task_step = nullptr;

// The frame's task writes (delete retries, dirty tasks, then the deletes of destroyed tasks) go
// out behind one barrier, ahead of the frame's other writes, so their outcomes are known (and a
// lost fence has failed the node closed) before the flush goes on, while the frame's bulk rows
// still go out without a wait.
void send_task_writes(DatabaseState& db, Db_Task_Writes& batch, const Taken_Queues& taken) {
  for (u64 id : taken.task_delete_retries) db_task_writes_add_delete(db, batch, id, settle_task_delete_retry, 0);
  add_task_upserts(db, batch, taken.tasks);
  if (frame_flush_task_step) frame_flush_task_step(db, batch);
  db_task_writes_send(db, batch);
}

// A destroyed entity is left to its pending destroy; an entity that is never stored (ownerless,
// not made by terrain generation) or no longer exists only loses its state.
void flush_entities_queue(DatabaseState& db, Db_Entity_Rows& rows, const std::vector<u64>& ids) {
  for (u64 id : ids) {
    Entity* entity = get_entity_raw(id);
    if (!entity) {
      remove_entity_persistence_state(id);
      continue;
    }
    if (has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
    if (!entity_should_persist(entity)) {
      remove_entity_persistence_state(id);
      continue;
    }
    if (!entity_persistence_is_dirty(entity)) continue;
    if (db_upsert_entity(db, entity, &rows).ok) {
      entity_persistence_mark_saved(entity);
    } else {
      queue_entity_persistence_retry(db, id);
    }
  }
  db_entity_rows_send(db, rows);
}

// Each dirty live stack's two rows go into the frame's stack and slot statements. A stack that
// is gone or DESTROYED is skipped (its pending destroy deletes the row); one whose rows cannot be
// written stays dirty and goes back on the queue for the next flush.
void flush_items(DatabaseState& db, Db_Item_Rows& rows, const std::vector<u64>& ids) {
  for (u64 id : ids) {
    ItemStack* stack = get_item(id);
    if (!stack || !item_persistence_is_dirty(stack)) continue;
    if (db_item_rows_add(db, rows, stack).ok) {
      item_persistence_mark_saved(stack);
    } else {
      queue_item_persistence_retry(db, id);
    }
  }
  db_item_rows_send(db, rows);
}

// A player's block is written whole; an ownerless one made by terrain generation as its override
// row; any other ownerless block is never stored. A gone or DESTROYED block is skipped (its
// pending destroy deletes or tombstones the row). One whose row cannot be sent stays dirty and
// goes back on the queue: a mark does not queue a block that is already dirty, so without this
// it would not be written again.
void flush_blocks(DatabaseState& db, Db_Block_Rows& rows, const std::vector<u64>& ids) {
  for (u64 id : ids) {
    Block* block = get_block_raw(id);
    if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED) || !block_should_persist(block)) continue;
    if (!block_persistence_is_dirty(block)) continue;  // a duplicate entry, already written
    Db_Result<bool> written = block->owner_id != 0 ? db_upsert_block_row(db, block, false, false, &rows)
                                                   : db_upsert_generated_block_override(db, block, &rows);
    if (written.ok) {
      block_persistence_mark_saved(block);
    } else {
      queue_block_persistence_retry(db, id);
    }
  }
  db_block_rows_send(db, rows);
}

Db_Frame_Flush_Step frame_flush_exchange_step = nullptr;
Db_Frame_Flush_Step frame_flush_destroy_step = nullptr;

}  // namespace

void db_set_frame_flush_exchange_step(Db_Frame_Flush_Step step) { frame_flush_exchange_step = step; }
void db_set_frame_flush_destroy_step(Db_Frame_Flush_Step step) { frame_flush_destroy_step = step; }
void db_set_frame_flush_task_step(Db_Frame_Flush_Task_Step step) { frame_flush_task_step = step; }

void db_flush_dirty_queues(DatabaseState& db, bool flush_entities) {
  std::unique_ptr<Flush_Buffers> own;
  if (shared_flush_buffers.in_use) own = std::make_unique<Flush_Buffers>();
  Flush_Buffers& buffers = own ? *own : shared_flush_buffers;
  if (!buffers.begun) {
    db_entity_rows_begin(buffers.entities);
    db_item_rows_begin(buffers.items);
    db_block_rows_begin(buffers.blocks);
    buffers.begun = true;
  }
  buffers.in_use = true;
  Taken_Queues& taken = buffers.taken;
  take_queues(db, flush_entities, taken);
  send_task_writes(db, buffers.tasks, taken);
  send_entity_delete_retries(db, buffers.entities, taken.entity_delete_retries);
  flush_entities_queue(db, buffers.entities, taken.entities);
  flush_items(db, buffers.items, taken.items);
  flush_blocks(db, buffers.blocks, taken.blocks);
  clear_taken(taken);
  buffers.in_use = false;
}

void db_flush_frame(DatabaseState& db, bool flush_entities) {
  if (!db.connection || !db.async_active) return;
  db.async_flushing = true;
  db_flush_dirty_queues(db, flush_entities);
  if (frame_flush_exchange_step) frame_flush_exchange_step(db);
  if (frame_flush_destroy_step) frame_flush_destroy_step(db);
  if (!db_async_sync_frame(db)) {
    log_error_throttled(db.error_lines, DB, "db frame flush could not submit pipeline sync");
  }
  db_async_pump(db);
  db.async_flushing = false;
  db_log_fenced_refusals(db);
}
