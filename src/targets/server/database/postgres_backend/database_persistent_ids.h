#pragma once
// Registers this node in game_nodes and leases its range of 2^30 id counters for this process.
// State: main thread only, at start-up, on the main connection before the pipeline starts.
#include <string_view>

#include "game/simulation/persistent_ids.h"
#include "targets/server/database/postgres_backend/database_state.h"

constexpr s64 DB_PERSISTENT_ID_LEASE_SIZE = 1073741824;            // 2^30
constexpr s64 DB_PERSISTENT_ID_FIRST_STORED = 1073741825;          // 2^30 + 1
constexpr s64 DB_PERSISTENT_ID_LAST_RAISABLE = 1125898833100800;   // 2^50 - 2^30

// The node's id prefix: its game_nodes row, created (numbered by the prefix sequence) when
// missing, and its last_seen touched. Changes no id counter, so a start refused after it (at the
// game-node lease, which needs the row) costs no id range. An empty id means "single-node".
Db_Result<s64> db_register_game_node(DatabaseState& db, std::string_view configured_node_id);
// Leases the next range of the registered node's id counters. Fills `allocator` on success;
// leaves it as it was on failure.
Db_Result<bool> db_lease_persistent_id_range(DatabaseState& db, std::string_view configured_node_id, s64 node_prefix,
                                             Persistent_Id_Allocator& allocator);
// Both of the above in one call.
Db_Result<bool> db_initialize_persistent_id_allocator(DatabaseState& db, std::string_view configured_node_id,
                                                      Persistent_Id_Allocator& allocator);
