#pragma once
// The client stores that the task, stockpile and player replication fills, their lookups, and
// the resets the world reset calls. Every string and array a stored record refers to is the
// store's own heap copy, released when the record is replaced or removed and by the reset.
// State: main thread only; no locks.
#include "engine/hash_table.h"
#include "game/model/task_manager.h"
#include "generated/records.h"
#include "targets/client/replication/client_world.h"

// The client's tasks live in the task manager's storage; none before the task manager starts.
inline TaskStorage* client_task_storage() { return task_manager.tasks; }

// Stockpile zones by id, held by value.
extern Hash_Table<u64, Stockpile> client_stockpiles;

// The client's players are the game model's players table (authoritative_players).

// The creature store and its quorl lookup: client_entity_storage and get_quorl (client_world.h).

// Upsert by id: a task already stored under the record's id, of any kind, is released and
// replaced, so one id never names two records. The record's children and strings are copied.
#define QUORLS_DECLARE_STORE_REPLICATED_TASK(Kind, name) bool store_replicated_task(const Kind& record);
QUORLS_KINDS_TASK(QUORLS_DECLARE_STORE_REPLICATED_TASK)
#undef QUORLS_DECLARE_STORE_REPLICATED_TASK

// Replaces the whole stored task of the record's id when it is of the same kind; false (and
// nothing changed) when no task has the id or it is another kind.
#define QUORLS_DECLARE_APPLY_REPLICATED_TASK_UPDATE(Kind, name) bool apply_replicated_task_update(const Kind& record);
QUORLS_KINDS_TASK(QUORLS_DECLARE_APPLY_REPLICATED_TASK_UPDATE)
#undef QUORLS_DECLARE_APPLY_REPLICATED_TASK_UPDATE

// Releases the task's copies and frees its slot; false when the id is not stored.
bool remove_replicated_task(u64 id);

// World reset: every task released and the storage emptied.
void reset_client_task_storage();
// World reset: the stockpile table emptied.
void reset_client_stockpiles();
// World reset: every player's copies released and the table emptied.
void reset_client_players();
