#pragma once
// Liege and vassal contracts on the server: the contract table, its queries, the cycle check,
// the four actions (propose, accept, reject, break) and the daily expiry sweep. Every change is
// written through the store's port (Player_Store_Port) before it is published as a committed
// change; new contracts take persistent ids.
// State: main thread only (inside the tick); the table has no lock.
#include "engine/base.h"
#include "engine/hash_table.h"
#include "game/domain/player_contract_terms.h"
#include "generated/records.h"

// Contracts by id, held by value. A pointer from a lookup is valid until the next insertion or
// removal; scans take the first match in slot order.
extern Hash_Table<u64, PlayerContract> player_contracts;
// The last game day whose expiry sweep completed.
extern s64 player_contract_expiration_last_day;

struct Player_Contract_Proposal_Result {
  PLAYER_CONTRACT_ACTION_RESULT result;
  PlayerContract* contract;  // null unless OK
};

Player_Contract_Proposal_Result authoritative_propose_player_contract_result(u64 proposer_id, u64 liege_id,
                                                                             u64 vassal_id,
                                                                             const PlayerContractTerm* terms,
                                                                             s64 term_count,
                                                                             u64 supersedes_contract_id);
PLAYER_CONTRACT_ACTION_RESULT authoritative_accept_player_contract_result(u64 actor_id, u64 contract_id);
PLAYER_CONTRACT_ACTION_RESULT authoritative_reject_player_contract_result(u64 actor_id, u64 contract_id);
PLAYER_CONTRACT_ACTION_RESULT authoritative_break_player_contract_result(u64 actor_id, u64 contract_id);

// Expires what is due, once per game day; returns how many contracts expired. A persistence
// failure leaves the day unfinished so the next tick sweeps again.
s64 schedule_player_contract_expirations(f64 elapsed_game_seconds);

PlayerContract* get_player_contract(u64 id);
u64 allocate_player_contract_id();
PlayerContract* get_active_liege_contract(u64 vassal_id);
u64 get_active_liege(u64 vassal_id);
PlayerContract* get_pending_contract_between(u64 liege_id, u64 vassal_id);
bool player_contract_pending_duplicate_exists(u64 liege_id, u64 vassal_id);
// Whether making liege_id the liege of vassal_id would close a loop in the hierarchy.
bool player_contract_would_cycle(u64 liege_id, u64 vassal_id);

void reset_player_contract_authoritative_runtime();
