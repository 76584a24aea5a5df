#pragma once
// The game-node lease statements: acquire, renew and release a node's lease on its game_nodes
// row, read and change whether a node takes part in the simulation, and read the control node
// and the live nodes. Every statement runs synchronously on the main connection, judged on the
// database clock. Also the topology lock that every topology statement begins with.
// State: main thread only (the caller brackets each call with a barrier while the pipelined
// writer runs).
#include <string>
#include <string_view>

#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_state.h"

// The topology lock's keys. The second key does not fit PostgreSQL's int4 form of the
// two-key advisory lock, so its low 32 bits (read as a signed int4) are what is locked.
constexpr s32 DB_TOPOLOGY_LOCK_KEY_1 = 1364347987;
constexpr s32 DB_TOPOLOGY_LOCK_KEY_2 = static_cast<s32>(static_cast<u32>(7680628542ull & 0xFFFFFFFFull));

// The two CTEs a topology statement begins with: `topology_lock` takes the advisory lock, then
// `topology` selects `columns` of the world_topology row (alias `w`) and locks it FOR UPDATE,
// only when `conditions` (SQL over `w`, starting with "AND", or empty) hold. Because the row is
// locked after the advisory lock, a statement that waited reads the row as the change it waited
// for left it.
std::string db_topology_lock_ctes(std::string_view columns, std::string_view conditions);

// What a topology statement replied: the result check, the row count and the first column of
// the first row.
struct Db_Topology_Reply {
  Db_Check check;
  s32 rows = 0;
  std::string first;
};
Db_Topology_Reply db_run_topology_statement(DatabaseState& db, std::string_view statement, s32 count,
                                            const Oid* types, const char* const* values, const s32* lengths,
                                            const s32* formats, std::string_view operation, std::string_view table);
template <s32 N>
Db_Topology_Reply db_run_topology_statement(DatabaseState& db, std::string_view statement, const Db_Params<N>& params,
                                            std::string_view operation, std::string_view table) {
  return db_run_topology_statement(db, statement, params.count, params.types, params.values, params.lengths,
                                   params.formats, operation, table);
}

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

// Value: the node holds a live lease under this token and is simulation-ready.
Db_Result<bool> db_game_node_simulation_ready(DatabaseState& db, std::string_view node_id, u64 lease_token);
// Value: the node may be admitted now: it is warming, every unit it owns (at least one) is
// ready, and no warming node has a lower id prefix.
Db_Result<bool> db_game_node_is_first_warming(DatabaseState& db, std::string_view node_id, u64 lease_token);
// Admits the node to the simulation when it may be admitted and the topology is still at the
// expected revision; a cluster with no ready node takes the admission tick as its structural
// tick. Value: the topology revision, 0 when the node was not admitted (ok stays true).
Db_Result<u64> db_mark_game_node_simulation_ready(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                                  u64 expected_topology_revision, u64 admission_tick);
// The ready node with the lowest id prefix; an empty value (ok true) while no node is ready.
Db_Result<std::string> db_read_control_node_id(DatabaseState& db);
// Value: milliseconds until the node's lease expires on the database clock, rounded up; 0 when
// it has expired or the node never held a lease (no row included).
Db_Result<s64> db_read_game_node_lease_remaining_ms(DatabaseState& db, std::string_view node_id);
