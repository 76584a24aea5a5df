// Dirty marks, retry lists and the persistence reset (see database_persistence_marks.h).
// State: main thread; queues and retry lists under dirty_queue_mutex.
#include "targets/server/database/database_persistence_marks.h"

#include <algorithm>

#include "engine/ports/port_tables.h"
#include "game/entity/creatures.h"
#include "game/model/task_manager.h"

namespace {

// The dirty flag, not a search of the queue, keeps an id from being queued twice: marking block 7
// two times pushes 7 once, because the second call sees the flag and returns. Whoever takes an id
// off the queue must therefore either clear its flag or put the id back through a retry function.
void mark_object_dirty(DatabaseState& db, Hash_Table<u64, ObjectPersistenceState>& table, std::vector<u64>& queue,
                       u64 id) {
  if (id == 0) return;
  ObjectPersistenceState* state = persistence_state_lookup(table, id, true);
  if (state->dirty) return;
  state->dirty = true;
  std::lock_guard lock(db.dirty_queue_mutex);
  queue.push_back(id);
}

// With the lock taken before the lookup, no other holder of the mutex can see a state this call
// has flagged whose id is not yet in the queue.
template <typename State>
void mark_dirty_locked(DatabaseState& db, Hash_Table<u64, State>& table, std::vector<u64>& queue, u64 id) {
  if (id == 0) return;
  std::lock_guard lock(db.dirty_queue_mutex);
  State* state = persistence_state_lookup(table, id, true);
  if (state->dirty) return;
  state->dirty = true;
  queue.push_back(id);
}

// Pushes without looking at the flag, since a mark would return early for a state that is still
// dirty.
void append_locked(DatabaseState& db, std::vector<u64>& list, u64 id) {
  if (id == 0) return;
  std::lock_guard lock(db.dirty_queue_mutex);
  list.push_back(id);
}

// The delete lists have no dirty flag to stop duplicates, so the list itself is searched; the cost
// grows with its length, and the mutex is held throughout.
void append_once_locked(DatabaseState& db, std::vector<u64>& list, u64 id) {
  if (id == 0) return;
  std::lock_guard lock(db.dirty_queue_mutex);
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

void block_mark_persist_dirty(DatabaseState& db, const Block* block) {
  if (block) mark_object_dirty(db, block_persistence_states, db.dirty_blocks, block->id);
}

void item_mark_persist_dirty(DatabaseState& db, const ItemStack* stack) {
  if (stack) mark_object_dirty(db, item_persistence_states, db.dirty_items, stack->id);
}

void entity_mark_persist_dirty(DatabaseState& db, const Entity* entity) {
  if (entity) mark_dirty_locked(db, entity_persistence_states, db.dirty_entities, entity_id_of(*entity));
}

void task_mark_db_dirty(DatabaseState& db, const Task* task) {
  if (task) mark_dirty_locked(db, task_persistence_states, db.dirty_tasks, task_id_of(*task));
}

void queue_task_persistence_retry(DatabaseState& db, u64 task_id) { append_locked(db, db.dirty_tasks, task_id); }
void queue_entity_persistence_retry(DatabaseState& db, u64 entity_id) {
  append_locked(db, db.dirty_entities, entity_id);
}
void queue_item_persistence_retry(DatabaseState& db, u64 stack_id) { append_locked(db, db.dirty_items, stack_id); }
void queue_block_persistence_retry(DatabaseState& db, u64 block_id) { append_locked(db, db.dirty_blocks, block_id); }
void queue_task_persistence_delete_retry(DatabaseState& db, u64 task_id) {
  append_once_locked(db, db.task_persistence_delete_retries, task_id);
}
void queue_entity_persistence_delete_retry(DatabaseState& db, u64 entity_id) {
  append_once_locked(db, db.entity_persistence_delete_retries, entity_id);
}

void (*reset_exchange_adapter_state_port)() = nullptr;
QUORLS_REGISTER_LONE_SLOT(reset_exchange_adapter_state_port);

void reset_server_persistence_state(DatabaseState& db) {
  // The tables and the queues have to be emptied together: a state left dirty after its queue was
  // cleared would turn away every later mark, and its object would not be queued again.
  clear_persistence_state_tables();
  if (reset_exchange_adapter_state_port) reset_exchange_adapter_state_port();
  db.dirty_blocks.clear();
  db.dirty_items.clear();
  db.dirty_entities.clear();
  db.dirty_tasks.clear();
  db.entity_persistence_delete_retries.clear();
  db.task_persistence_delete_retries.clear();
}
