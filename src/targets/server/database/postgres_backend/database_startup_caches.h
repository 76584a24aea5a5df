#pragma once
// Bringing the handle's in-memory registries up to date with the store, and emptying the
// runtime state before a reload. State: main thread only (pipeline off or inside a barrier).
#include "targets/server/database/postgres_backend/database_state.h"

// Seeds the four registries in the order entities, blocks, items, tasks; the first failure
// returns its error and leaves the families seeded so far in place.
Db_Result<bool> db_load_kind_registries(DatabaseState& db);

// Empties the registry maps and the dirty queues and clears the loaded flags.
void db_reset_runtime_caches(DatabaseState& db);
