// The contract commands' executor (a row of the command table) and the loans plugged into the
// command services. Main thread only.
#include "game/simulation/players/player_contract_commands.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/commands/command_services.h"

namespace {
Loan_Origination originate(u64 actor_id, s64 amount, s64 horizon_days, s64 installment, u64 request_id) {
  Loan_Origination_Result result = loan_originate(actor_id, amount, horizon_days, installment, request_id);
  Loan_Origination origination;
  origination.result = result.result;
  origination.loan_id = result.loan ? static_cast<u64>(result.loan->id) : 0;
  return origination;
}
}  // namespace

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

void install_loan_command_services() {
  game_command_services.loan_originate = originate;
  game_command_services.loan_repay = loan_repay;
}
