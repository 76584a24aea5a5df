// Contract command executors. Main thread only.
#include "game/simulation/players/player_contract_commands.h"

#include "game/simulation/players/player_contracts.h"
#include "game/domain/players.h"

Player_Contract_Command_Outcome execute_player_contract_command(u64 actor_id, const GameCommand& command) {
  using R = PLAYER_CONTRACT_ACTION_RESULT;
  using T = GameCommandType;
  if (actor_id == 0 || !get_player(actor_id)) return {R::MISSING_ACTOR, 0};
  switch (command.type) {
    case T::PROPOSE_PLAYER_CONTRACT: {
      const ProposePlayerContractCommand& p = command.propose_player_contract;
      s64 count = p.term_count < 0 ? 0 : (p.term_count > PLAYER_CONTRACT_MAX_TERMS ? PLAYER_CONTRACT_MAX_TERMS : p.term_count);
      Player_Contract_Proposal_Result proposal = authoritative_propose_player_contract_result(
          actor_id, static_cast<u64>(p.liege_id), static_cast<u64>(p.vassal_id), p.terms, count, p.supersedes_contract_id);
      return {proposal.result, proposal.contract ? static_cast<u64>(proposal.contract->id) : 0};
    }
    case T::ACCEPT_PLAYER_CONTRACT: {
      u64 id = command.accept_player_contract.contract_id;
      return {authoritative_accept_player_contract_result(actor_id, id), id};
    }
    case T::REJECT_PLAYER_CONTRACT: {
      u64 id = command.reject_player_contract.contract_id;
      return {authoritative_reject_player_contract_result(actor_id, id), id};
    }
    case T::BREAK_PLAYER_CONTRACT: {
      u64 id = command.break_player_contract.contract_id;
      return {authoritative_break_player_contract_result(actor_id, id), id};
    }
    default:
      return {R::INTERNAL_FAILURE, 0};
  }
}
