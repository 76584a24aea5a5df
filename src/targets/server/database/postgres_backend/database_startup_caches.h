#pragma once
// Bringing the handle's in-memory registries and exchange caches up to date with the store, and
// emptying the runtime state before a reload. State: main thread only (pipeline off or inside a barrier).
#include "targets/server/database/postgres_backend/database_state.h"

// Seeds the four registries in the order entities, blocks, items, tasks; the first failure
// returns its error and leaves the families seeded so far in place.
Db_Result<bool> db_load_kind_registries(DatabaseState& db);

// The registries, then the bid-order, ask-order and trade caches (each replaced by its table),
// then orders_loaded. The first failure returns its error and leaves what loaded so far in
// place, and orders_loaded as it was.
Db_Result<bool> db_load_startup_caches(DatabaseState& db);

// Empties the registry maps, the exchange caches and the dirty queues and clears the loaded
// flags.
void db_reset_runtime_caches(DatabaseState& db);
