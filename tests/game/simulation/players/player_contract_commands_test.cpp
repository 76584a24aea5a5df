/*
 * Runs contract commands through execute_player_contract_command and checks the result code and
 * contract id it hands back. Commands are built by two helpers, one for proposals and one for
 * actions on an existing contract, and are executed for a given acting player. The contracts they
 * create live in the shared table the fixture empties, so later commands in a case act on what
 * earlier ones left.
 */
#include "game/simulation/players/player_contract_commands.h"

#include <gtest/gtest.h>

#include "contract_fixture.h"

namespace {
using R = PLAYER_CONTRACT_ACTION_RESULT;
using T = GameCommandType;

// The count is stored as given, so a case can pass 20 or -5 and leave the bounds to the command's
// execution.
GameCommand proposal(u64 liege, u64 vassal, s64 term_count) {
  GameCommand command{};
  command.type = T::PROPOSE_PLAYER_CONTRACT;
  command.propose_player_contract.liege_id = static_cast<player_id>(liege);
  command.propose_player_contract.vassal_id = static_cast<player_id>(vassal);
  command.propose_player_contract.term_count = term_count;
  return command;
}

// The id goes into the accept, reject and break payloads alike, so whichever one the type selects
// carries it.
GameCommand on_contract(T type, u64 id) {
  GameCommand command{};
  command.type = type;
  command.accept_player_contract.contract_id = id;
  command.reject_player_contract.contract_id = id;
  command.break_player_contract.contract_id = id;
  return command;
}
}  // namespace

TEST_F(Contract_Test, ProposalCommandsPassAtMostSixteenTerms) {
  GameCommand command = proposal(1, 2, 20);
  // A zeroed term has kind 0, which fails validation, so each slot gets a valid kind before the
  // proposal is sent.
  for (PlayerContractTerm& term : command.propose_player_contract.terms) term.kind = CONTRACT_TERM_KIND::NOTE;
  // The command carries 16 slots; a count of 20 must not read past them nor fail validation.
  Player_Contract_Command_Outcome outcome = execute_player_contract_command(2, command);
  ASSERT_EQ(outcome.result, R::OK);
  ASSERT_NE(outcome.contract_id, 0u);
  EXPECT_EQ(get_player_contract(outcome.contract_id)->term_count, 16);
  EXPECT_EQ(static_cast<u64>(get_player_contract(outcome.contract_id)->proposed_by), 2u) << "the actor proposes";

  GameCommand negative = proposal(3, 4, -5);
  // Slot 0 holds an invalid kind on purpose: if a negative count let even one term through, the
  // proposal would fail instead of returning OK.
  negative.propose_player_contract.terms[0].kind = static_cast<CONTRACT_TERM_KIND>(99);
  Player_Contract_Command_Outcome none = execute_player_contract_command(3, negative);
  EXPECT_EQ(none.result, R::OK) << "a negative count passes no terms";
  EXPECT_EQ(get_player_contract(none.contract_id)->term_count, 0);
}

TEST_F(Contract_Test, ContractCommandsReportTheServiceCodeAndTheContract) {
  Player_Contract_Command_Outcome proposed = execute_player_contract_command(1, proposal(1, 2, 0));
  ASSERT_EQ(proposed.result, R::OK);
  u64 id = proposed.contract_id;
  struct Case {
    const char* name;
    u64 actor;
    GameCommand command;
    R result;
    u64 contract_id;
  };
  // The rows run in order against one contract: it stays pending until player 2 accepts it, and
  // player 1 then breaks it. Reordering them changes the expected codes. An unknown contract
  // echoes the requested id 5, whereas a missing actor gives 0.
  const Case cases[] = {
      {"actor 0", 0, on_contract(T::ACCEPT_PLAYER_CONTRACT, id), R::MISSING_ACTOR, 0},
      {"actor without a player", 9, on_contract(T::ACCEPT_PLAYER_CONTRACT, id), R::MISSING_ACTOR, 0},
      {"the proposer cannot accept", 1, on_contract(T::ACCEPT_PLAYER_CONTRACT, id), R::PROPOSER_CANNOT_ACCEPT, id},
      {"unknown contract", 2, on_contract(T::REJECT_PLAYER_CONTRACT, 5), R::CONTRACT_NOT_FOUND, 5},
      {"break before acceptance", 2, on_contract(T::BREAK_PLAYER_CONTRACT, id), R::CONTRACT_NOT_ACTIVE, id},
      {"the other party accepts", 2, on_contract(T::ACCEPT_PLAYER_CONTRACT, id), R::OK, id},
      {"either party breaks", 1, on_contract(T::BREAK_PLAYER_CONTRACT, id), R::OK, id},
      {"not a contract command", 1, on_contract(T::EXCHANGE_DEPOSIT, id), R::INTERNAL_FAILURE, 0},
      {"a failed proposal names no contract", 1, proposal(1, 1, 0), R::SAME_PARTY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Player_Contract_Command_Outcome outcome = execute_player_contract_command(c.actor, c.command);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.contract_id, c.contract_id);
  }
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::BROKEN);
}
