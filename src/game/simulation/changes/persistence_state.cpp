// Persistence states of stored objects (see persistence_state.h).
// State: main thread only.
#include "game/simulation/changes/persistence_state.h"

#include "game/entity/creatures.h"
#include "game/simulation/persistent_ids.h"
#include "game/model/task_manager.h"

// Keeps, apart from the objects themselves, whether each stored object has unsaved changes and
// whether it has been saved. There is one table per kind of object, keyed by id, and the
// accessors, queries and markers all work on these shared tables. Queries look up without creating
// an entry, while marking as saved may create one. Tasks also remember the revision that was
// saved, so that a caller can ask whether the stored copy is recent enough.
Hash_Table<u64, ObjectPersistenceState> block_persistence_states;
Hash_Table<u64, ObjectPersistenceState> item_persistence_states;
Hash_Table<u64, ObjectPersistenceState> entity_persistence_states;
Hash_Table<u64, TaskPersistenceState> task_persistence_states;
Hash_Table<u64, BidOrderPersistenceState> bid_order_persistence_states;
Hash_Table<u64, AskOrderPersistenceState> ask_order_persistence_states;
Hash_Table<u64, TransactionPersistenceState> transaction_persistence_states;

// The result can be null and callers must test it. Pass `create` as false when merely asking, so
// that a question does not leave a state behind.
ObjectPersistenceState* block_persistence_state(u64 block_id, bool create) {
  return persistence_state_lookup(block_persistence_states, block_id, create);
}
ObjectPersistenceState* item_persistence_state(u64 item_id, bool create) {
  return persistence_state_lookup(item_persistence_states, item_id, create);
}
ObjectPersistenceState* entity_persistence_state(u64 entity_id, bool create) {
  return persistence_state_lookup(entity_persistence_states, entity_id, create);
}
TaskPersistenceState* task_persistence_state(u64 task_id, bool create) {
  return persistence_state_lookup(task_persistence_states, task_id, create);
}
// The exchange id goes along with the lookup, but the order id is the key: the matching remove
// function takes the order id alone.
BidOrderPersistenceState* bid_order_persistence_state(u64 bid_order_id, u64 exchange_id, bool create) {
  return persistence_state_lookup_with_exchange(bid_order_persistence_states, bid_order_id, exchange_id, create);
}
AskOrderPersistenceState* ask_order_persistence_state(u64 ask_order_id, u64 exchange_id, bool create) {
  return persistence_state_lookup_with_exchange(ask_order_persistence_states, ask_order_id, exchange_id, create);
}
TransactionPersistenceState* transaction_persistence_state(u64 transaction_id, u64 exchange_id, bool create) {
  return persistence_state_lookup_with_exchange(transaction_persistence_states, transaction_id, exchange_id, create);
}

// Drops the whole state, so the dirty and saved flags go together; clearing only the dirty flag is
// a separate call.
void remove_block_persistence_state(u64 block_id) { block_persistence_states.remove(block_id); }
void remove_item_persistence_state(u64 item_id) { item_persistence_states.remove(item_id); }
void remove_entity_persistence_state(u64 entity_id) { entity_persistence_states.remove(entity_id); }
void remove_task_persistence_state(u64 task_id) { task_persistence_states.remove(task_id); }
void remove_bid_order_persistence_state(u64 bid_order_id) { bid_order_persistence_states.remove(bid_order_id); }
void remove_ask_order_persistence_state(u64 ask_order_id) { ask_order_persistence_states.remove(ask_order_id); }
void remove_transaction_persistence_state(u64 transaction_id) {
  transaction_persistence_states.remove(transaction_id);
}

namespace {

// These overloads let the templates below serve each object type, and turn a null object into id 0
// so that the public queries need no null test of their own.
u64 id_of(const Block* block) { return block ? block->id : 0; }
u64 id_of(const ItemStack* stack) { return stack ? stack->id : 0; }
u64 id_of(const Entity* entity) { return entity ? entity_id_of(*entity) : 0; }
u64 id_of(const Task* task) { return task ? task_id_of(*task) : 0; }

template <typename State>
bool is_dirty(Hash_Table<u64, State>& table, u64 id) {
  // An object without a state counts as not dirty, so false does not mean that it was ever saved;
  // ask the saved query for that.
  const State* state = persistence_state_lookup(table, id, false);
  return state && state->dirty;
}

template <typename State>
bool is_saved(Hash_Table<u64, State>& table, u64 id) {
  const State* state = persistence_state_lookup(table, id, false);
  return state && state->saved;
}

// Creates the state when there is none, so an object saved for the first time is known as saved
// afterwards. Both flags change together: saved with no changes outstanding.
void mark_saved(Hash_Table<u64, ObjectPersistenceState>& table, u64 id) {
  ObjectPersistenceState* state = persistence_state_lookup(table, id, true);
  if (!state) return;
  state->dirty = false;
  state->saved = true;
}

}  // namespace

bool block_persistence_is_dirty(const Block* block) { return is_dirty(block_persistence_states, id_of(block)); }
bool item_persistence_is_dirty(const ItemStack* stack) { return is_dirty(item_persistence_states, id_of(stack)); }
bool entity_persistence_is_dirty(const Entity* entity) { return is_dirty(entity_persistence_states, id_of(entity)); }
bool task_persistence_is_dirty(const Task* task) { return is_dirty(task_persistence_states, id_of(task)); }
bool block_persistence_is_saved(const Block* block) { return is_saved(block_persistence_states, id_of(block)); }
bool item_persistence_is_saved(const ItemStack* stack) { return is_saved(item_persistence_states, id_of(stack)); }
bool entity_persistence_is_saved(const Entity* entity) { return is_saved(entity_persistence_states, id_of(entity)); }
bool task_persistence_is_saved(const Task* task) { return is_saved(task_persistence_states, id_of(task)); }

bool task_persistence_holds_revision(const Task* task) {
  const TaskPersistenceState* state = task_persistence_state(id_of(task), false);
  // Compares revisions instead of the dirty flag. With saved revision 6, a task at revision 5 or 6
  // is held and one at 7 is not; a state that was never marked saved holds nothing, whatever its
  // number.
  return state && state->saved && state->saved_revision >= task->revision;
}

void block_persistence_mark_saved(const Block* block) { mark_saved(block_persistence_states, id_of(block)); }
void item_persistence_mark_saved(const ItemStack* stack) { mark_saved(item_persistence_states, id_of(stack)); }
void entity_persistence_mark_saved(const Entity* entity) { mark_saved(entity_persistence_states, id_of(entity)); }

void task_persistence_mark_saved(const Task* task) {
  TaskPersistenceState* state = task_persistence_state(id_of(task), true);
  if (!state) return;
  state->dirty = false;
  state->saved = true;
  // Takes the task's revision at the time of this call, not at the time of writing. Call it before
  // the task changes again, or the newer revision would count as stored.
  state->saved_revision = task->revision;
}

// Leaves the saved flag alone, unlike marking as saved, and does not create a state for a block
// that has none.
void block_persistence_clear_dirty(const Block* block) {
  ObjectPersistenceState* state = block_persistence_state(id_of(block), false);
  if (state) state->dirty = false;
}

bool entity_should_persist(const Entity* entity) {
  if (!entity) return false;
  // Either condition is enough: an entity with owner 3 persists whatever its id, and an unowned
  // one only when its id has the generated bit set.
  return static_cast<u64>(entity->owner_id) != 0 || (entity_id_of(*entity) & PERSISTENT_ID_GENERATED_BIT) != 0;
}

bool block_should_persist(const Block* block) {
  if (!block) return false;
  // The same rule as for entities; keep the two in step if it changes.
  return block->owner_id != 0 || (block->id & PERSISTENT_ID_GENERATED_BIT) != 0;
}

// Forgets the state of every object at once, so state pointers obtained earlier must not be used
// afterwards. A new table has to be added here too, or its old states would be applied to later
// objects with the same ids.
void clear_persistence_state_tables() {
  block_persistence_states.clear();
  item_persistence_states.clear();
  entity_persistence_states.clear();
  task_persistence_states.clear();
  bid_order_persistence_states.clear();
  ask_order_persistence_states.clear();
  transaction_persistence_states.clear();
}
