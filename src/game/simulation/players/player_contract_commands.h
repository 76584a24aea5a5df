#pragma once
// The contract commands (PROPOSE, ACCEPT, REJECT and BREAK_PLAYER_CONTRACT) turned into the
// contract actions. The executors check the actor, make one call and report the contract
// service's code; they write no log line of their own.
// State: main thread only (the command phase of the tick).
#include "engine/base.h"
#include "generated/records.h"

struct Player_Contract_Command_Outcome {
  PLAYER_CONTRACT_ACTION_RESULT result;
  u64 contract_id;  // the new contract of a proposal (0 when none), else the payload's id
};

// MISSING_ACTOR for actor 0 or an actor without a player record; INTERNAL_FAILURE for a type
// that is not a contract command. A proposal passes at most 16 terms on.
Player_Contract_Command_Outcome execute_player_contract_command(u64 actor_id, const GameCommand& command);

// The command's result: ok when the contract service said OK, the contract as the object (one
// object on success), the service's code, and INVALID_PLAYER_CONTRACT on every failure.
AuthoritativeCommandResult authoritative_player_contract_command_result(const AuthenticatedGameCommand& command,
                                                                        PLAYER_CONTRACT_ACTION_RESULT result,
                                                                        u64 contract_id);
// The executor of the four contract rows of the command table.
AuthoritativeCommandResult execute_authoritative_player_contract_command(const AuthenticatedGameCommand& command);
