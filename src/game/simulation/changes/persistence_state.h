#pragma once
// What the store knows of each block, item stack, entity, task, exchange order and exchange
// transaction it may hold: whether the object changed since it was last handed to the store
// (`dirty`) and whether the store holds its row (`saved`); tasks also keep the revision of the
// stored row. The dirty marks that queue objects for the frame flush live with the store
// (targets/server/database/database_persistence_marks.h).
// State: main thread only. The entity and task marks touch their tables while holding the
// store's dirty-queue mutex, but every caller of the marks is on the main thread too.
#include "engine/base.h"
#include "engine/hash_table.h"
#include "generated/records.h"

struct ObjectPersistenceState {
  bool dirty = false;
  bool saved = false;
};

struct TaskPersistenceState {
  bool dirty = false;
  bool saved = false;
  u64 saved_revision = 0;  // revision of the stored row: the expected revision of the next write
};

// Bid and ask orders share one layout but live in separate tables, because their ids are
// counted separately.
struct BidOrderPersistenceState {
  u64 id = 0;
  u64 exchange_id = 0;  // 0 until the exchange is known
  bool dirty = false;   // the row must be created or its volume updated
  bool saved = false;
  bool delete_requested = false;  // the order left the book and its row must go
};
struct AskOrderPersistenceState {
  u64 id = 0;
  u64 exchange_id = 0;
  bool dirty = false;
  bool saved = false;
  bool delete_requested = false;
};
struct TransactionPersistenceState {
  u64 id = 0;
  u64 exchange_id = 0;
  bool dirty = false;  // the row must be created
  bool saved = false;
};

extern Hash_Table<u64, ObjectPersistenceState> block_persistence_states;
extern Hash_Table<u64, ObjectPersistenceState> item_persistence_states;
extern Hash_Table<u64, ObjectPersistenceState> entity_persistence_states;
extern Hash_Table<u64, TaskPersistenceState> task_persistence_states;
extern Hash_Table<u64, BidOrderPersistenceState> bid_order_persistence_states;
extern Hash_Table<u64, AskOrderPersistenceState> ask_order_persistence_states;
extern Hash_Table<u64, TransactionPersistenceState> transaction_persistence_states;

// The entry of `id`; with `create`, a zero state is added when there is none. Id 0 never has
// a state.
template <typename State>
State* persistence_state_lookup(Hash_Table<u64, State>& table, u64 id, bool create) {
  if (id == 0) return nullptr;
  if (!create) return table.find(id);
  return table.find_or_add(id).value;
}

// The same for the exchange tables: a created state carries its ids, and a state first seen
// without its exchange takes the first nonzero exchange it is given.
template <typename State>
State* persistence_state_lookup_with_exchange(Hash_Table<u64, State>& table, u64 id, u64 exchange_id, bool create) {
  if (id == 0) return nullptr;
  State* state = table.find(id);
  if (!state) {
    if (!create) return nullptr;
    state = table.find_or_add(id).value;
    state->id = id;
  }
  if (state->exchange_id == 0) state->exchange_id = exchange_id;
  return state;
}

ObjectPersistenceState* block_persistence_state(u64 block_id, bool create);
ObjectPersistenceState* item_persistence_state(u64 item_id, bool create);
ObjectPersistenceState* entity_persistence_state(u64 entity_id, bool create);
TaskPersistenceState* task_persistence_state(u64 task_id, bool create);
BidOrderPersistenceState* bid_order_persistence_state(u64 bid_order_id, u64 exchange_id, bool create);
AskOrderPersistenceState* ask_order_persistence_state(u64 ask_order_id, u64 exchange_id, bool create);
TransactionPersistenceState* transaction_persistence_state(u64 transaction_id, u64 exchange_id, bool create);

void remove_block_persistence_state(u64 block_id);
void remove_item_persistence_state(u64 item_id);
void remove_entity_persistence_state(u64 entity_id);
void remove_task_persistence_state(u64 task_id);
void remove_bid_order_persistence_state(u64 bid_order_id);
void remove_ask_order_persistence_state(u64 ask_order_id);
void remove_transaction_persistence_state(u64 transaction_id);

// Queries never create a state and answer false for a null object or one without a state.
bool block_persistence_is_dirty(const Block* block);
bool item_persistence_is_dirty(const ItemStack* stack);
bool entity_persistence_is_dirty(const Entity* entity);
bool task_persistence_is_dirty(const Task* task);
bool block_persistence_is_saved(const Block* block);
bool item_persistence_is_saved(const ItemStack* stack);
bool entity_persistence_is_saved(const Entity* entity);
bool task_persistence_is_saved(const Task* task);

// The stored row already holds the task as it is now (saved at this revision or a later one):
// a change reported at this revision needs no write.
bool task_persistence_holds_revision(const Task* task);

// Saved and clean (after a write was accepted, or a load from the store); the task's state also
// records the task's current revision as the stored one.
void block_persistence_mark_saved(const Block* block);
void item_persistence_mark_saved(const ItemStack* stack);
void entity_persistence_mark_saved(const Entity* entity);
void task_persistence_mark_saved(const Task* task);
// Clean without touching `saved`: the write went out but whether a row exists is unchanged.
void block_persistence_clear_dirty(const Block* block);

// Ownerless objects are stored only when terrain generation made them (id bit 62); everything a
// player owns is stored.
bool entity_should_persist(const Entity* entity);
bool block_should_persist(const Block* block);

// Empties the seven tables. The store's reset (reset_server_persistence_state) also empties
// its queues.
void clear_persistence_state_tables();
