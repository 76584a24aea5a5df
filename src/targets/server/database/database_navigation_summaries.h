#pragma once
// The chunk navigation summary rows: the fenced upsert that stores a summary only under the
// writing unit's current epoch, owner and live lease, and its binding to the navigation refresh.
// State: main thread only, synchronous main connection (callers bracket it with a barrier while
// the pipelined writer runs).
#include <string>
#include <string_view>

#include "game/world/coordinates.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// ok: the statement ran; value: the row now holds this summary.
Db_Result<bool> db_upsert_chunk_navigation_summary(DatabaseState& db, chunk_key key, const ChunkNavigationSummary& summary,
                                                   u64 unit_id, u64 authority_epoch, std::string_view owner_node_id,
                                                   u64 owner_lease_token);

// Binds the refresh's store port to this connection; the node's id and lease token are read at
// every write, since a new lease brings a new token.
void install_database_chunk_navigation_store(DatabaseState* db, const std::string& (*node_id)(),
                                             u64 (*lease_token)());
