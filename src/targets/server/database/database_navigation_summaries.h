#pragma once
// The chunk navigation summary rows: the fenced upsert that stores a summary only under the
// writing unit's current epoch, owner and live lease, the load of stored summaries into the
// chunk navigation cache, and the upsert's binding to the navigation refresh.
// State: main thread only, synchronous main connection (callers bracket it with a barrier while
// the pipelined writer runs).
#include <string>
#include <string_view>

#include "game/world/coordinates.h"
#include "generated/records.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/postgres_backend/database_state.h"

// ok: the statement ran; value: the row now holds this summary.
Db_Result<bool> db_upsert_chunk_navigation_summary(DatabaseState& db, chunk_key key, const ChunkNavigationSummary& summary,
                                                   u64 unit_id, u64 authority_epoch, std::string_view owner_node_id,
                                                   u64 owner_lease_token);

// Loads stored summaries into the chunk navigation cache. A placement with id 0 loads every
// summary of every ready unit of a ready node into an emptied cache, as available to path
// finding; any other loads its unit's summaries at its epoch, not available until the unit is
// ready. A cached entry of another unit, epoch or owner gives way. Value: summaries applied.
Db_Result<s64> db_read_chunk_navigation_summaries_for_simulation_unit(DatabaseState& db,
                                                                      const SimulationUnitPlacement& placement);

// Binds the refresh's store port to this connection; the node's id and lease token are read at
// every write, since a new lease brings a new token.
void install_database_chunk_navigation_store(DatabaseState* db, const std::string& (*node_id)(),
                                             u64 (*lease_token)());
