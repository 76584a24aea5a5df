#pragma once
// The game-node lease statements: acquire, renew and release a node's lease on its game_nodes
// row, and read which nodes are live. Every statement runs synchronously on the main
// connection, judged on the database clock. State: main thread only (the caller brackets each
// call with a barrier while the pipelined writer runs).
#include <string>
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

// The topology lock's keys. The second key does not fit PostgreSQL's int4 form of the
// two-key advisory lock, so its low 32 bits (read as a signed int4) are what is locked.
constexpr s32 DB_TOPOLOGY_LOCK_KEY_1 = 1364347987;
constexpr s32 DB_TOPOLOGY_LOCK_KEY_2 = static_cast<s32>(static_cast<u32>(7680628542ull & 0xFFFFFFFFull));

// Value: the topology revision (at least 1) when the lease was granted.
Db_Result<u64> db_begin_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token,
                                        s64 lease_seconds);
// ok: the statement ran; value: the lease is still held (extended). When not held the error is
// "game node lease is no longer owned by this process" while ok stays true.
Db_Result<bool> db_renew_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token,
                                         s64 lease_seconds);
// Value: the row was released (not ready, expired now; the token stays).
Db_Result<bool> db_release_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token);
// Node ids in id_prefix order: the ready nodes, with the first warming node when asked.
Db_List_Result<std::string> db_read_live_node_ids(DatabaseState& db, bool include_warming);
