#pragma once
// The contract rows (`player_contracts` with their `player_contract_terms`) and the chat blocks
// (`player_blocks`). A contract is written by one statement fenced by this node's control-node
// lease, which also retires the contract a renegotiation replaces; a block is written at once.
// Both pause the pipelined writer around their statement, so queued writes reach the store
// first. State: main thread only, main connection.
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Stores the contract and exactly its term slots 0 .. term_count - 1 while this node (id and
// lease token from db_node_authority) holds a live lease and is the control node. Without the
// fence nothing is written and the error says the fence was lost.
Db_Result<bool> db_upsert_player_contract(DatabaseState& db, const PlayerContract* contract);
// Every contract in id order, its term slots filled from the term rows (term_count is one past
// the highest stored slot).
Db_List_Result<PlayerContract> db_read_player_contracts(DatabaseState& db);

// Every block, ordered by blocker and blocked player.
Db_List_Result<PlayerBlock> db_read_player_blocks(DatabaseState& db);
// Blocks (blocked true) or unblocks; repeating either succeeds.
Db_Result<bool> db_set_player_block(DatabaseState& db, u64 blocker_id, u64 blocked_id, bool blocked);
