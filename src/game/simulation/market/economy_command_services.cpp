// The contract commands' executor (a row of the command table). Main thread only.
#include "game/simulation/players/player_contract_commands.h"
#include "game/simulation/authoritative_host.h"

// Runs a player's contract command and wraps its outcome in the common command result. Every
// outcome but OK becomes the one general error INVALID_PLAYER_CONTRACT, so the exact reason has to
// be read from player_contract_result. The contract id is passed on even after a failure, while
// the object count is 1 only on success.
AuthoritativeCommandResult authoritative_player_contract_command_result(const AuthenticatedGameCommand& command,
                                                                        PLAYER_CONTRACT_ACTION_RESULT result,
                                                                        u64 contract_id) {
  AuthoritativeCommandResult out{};
  out.ok = result == PLAYER_CONTRACT_ACTION_RESULT::OK;
  out.type = command.command.type;
  out.actor_id = command.actor_id;
  out.object_id = contract_id;
  out.object_count = out.ok ? 1 : 0;
  out.player_contract_result = result;
  out.error = out.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_PLAYER_CONTRACT;
  return out;
}

AuthoritativeCommandResult execute_authoritative_player_contract_command(const AuthenticatedGameCommand& command) {
  Player_Contract_Command_Outcome outcome = execute_player_contract_command(command.actor_id, command.command);
  return authoritative_player_contract_command_result(command, outcome.result, outcome.contract_id);
}
