#pragma once
// The `stockpiles` rows: the insert fenced by the creating unit's authority and this node's
// lease, the delete, and the read of one unit's stockpiles at hydration; and the binding of the
// stockpile store port to a connection.
// State: main thread only, main connection. The insert and the read run synchronously (callers
// hold a barrier while the pipelined writer runs); the delete is queued while it runs.
#include <string>
#include <string_view>

#include "generated/records.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Value: the stored id (the same id again for a repeated identical insert).
Db_Result<u64> db_insert_stockpile(DatabaseState& db, const Stockpile& stockpile, u64 unit_id, u64 authority_epoch,
                                   std::string_view owner_node_id, u64 owner_lease_token);
// Value: true when the delete ran (or was queued in the current frame batch); a missing row is no
// error. The row goes only while the unit holding its chunk is this node's under its live lease
// (this node's authority, database_node_authority.h); a refused one stays and is counted.
Db_Result<bool> db_delete_stockpile(DatabaseState& db, u64 id);
// Stores the unit's stockpiles (rows whose start tile lies in its square) in its table, in id
// order, stopping at the first invalid, straddling or overlapping row. Value and ok: every row
// loaded; what loaded before a bad row stays.
Db_Result<bool> db_read_stockpiles_for_simulation_unit(DatabaseState& db, const SimulationUnitPlacement& placement);

// The game's stockpile creation and removal write through this connection; the node's id and
// lease token are read at every write, since a new lease brings a new token. Null: the port's
// defaults (no store).
void install_database_stockpile_store(DatabaseState* db, const std::string& (*node_id)(), u64 (*lease_token)());
