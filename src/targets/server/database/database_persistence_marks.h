#pragma once
// The dirty marks that queue changed objects for the frame flush, the write and delete retries
// the flush and the pipelined writer use, and the reset of all persistence state.
// State: main thread only, except that the queues and retry lists in DatabaseState are touched
// only under its dirty_queue_mutex (the flush swaps them out under it).
#include "game/simulation/changes/persistence_state.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Make the object's state dirty and queue its id once; nothing for a null object or id 0.
// Blocks and item stacks hold the mutex only across the append, entities and tasks across the
// table access too.
void block_mark_persist_dirty(DatabaseState& db, const Block* block);
void item_mark_persist_dirty(DatabaseState& db, const ItemStack* stack);
void entity_mark_persist_dirty(DatabaseState& db, const Entity* entity);
void task_mark_db_dirty(DatabaseState& db, const Task* task);

// A write that failed: the id goes back on its dirty queue as it is (the state is still dirty,
// so the next flush that takes it writes it; a duplicate entry is harmless).
void queue_task_persistence_retry(DatabaseState& db, u64 task_id);
void queue_entity_persistence_retry(DatabaseState& db, u64 entity_id);
// The same for an item stack whose rows could not be handed to the store: it stays dirty, and a
// dirty stack is never queued by a mark, so without this it would not be written again.
void queue_item_persistence_retry(DatabaseState& db, u64 stack_id);
// Likewise for a block whose row the frame flush could not hand to the store.
void queue_block_persistence_retry(DatabaseState& db, u64 block_id);
// A row delete that failed: the id is kept once on its delete retry list.
void queue_task_persistence_delete_retry(DatabaseState& db, u64 task_id);
void queue_entity_persistence_delete_retry(DatabaseState& db, u64 entity_id);

// Empties the seven state tables, the four dirty queues and the two delete retry lists. Takes
// no lock: only for start-up, the persistent-state load, the world reset and shutdown, when no
// other thread touches the queues.
void reset_server_persistence_state(DatabaseState& db);
// The server's own exchange state (the exchange subscriptions beside the order and trade
// tables) is reset through this with the rest; without it only the tables are emptied.
extern void (*reset_exchange_adapter_state_port)();
