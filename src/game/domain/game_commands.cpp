// The hand-written game command constructor. Plain data; any thread.
#include "game/domain/game_commands.h"

#include <algorithm>

// Builds the proposal by value from the two parties, the contract it supersedes and copies of the
// terms, so the span need not outlive the call.
GameCommand make_propose_player_contract_command(u64 liege_id, u64 vassal_id, std::span<const PlayerContractTerm> terms,
                                                 u64 supersedes_contract_id) {
  GameCommand command{};
  command.type = GameCommandType::PROPOSE_PLAYER_CONTRACT;
  ProposePlayerContractCommand& proposal = command.propose_player_contract;
  proposal.liege_id = player_id{liege_id};
  proposal.vassal_id = player_id{vassal_id};
  proposal.supersedes_contract_id = supersedes_contract_id;
  // Given 20 terms, term_count becomes 16, and the loop stays inside both the span and the
  // command.
  proposal.term_count = std::min<s64>(static_cast<s64>(terms.size()), GAME_COMMAND_CONTRACT_TERM_CAPACITY);
  for (s64 i = 0; i < proposal.term_count; i++) proposal.terms[i] = terms[static_cast<size_t>(i)];
  return command;
}
