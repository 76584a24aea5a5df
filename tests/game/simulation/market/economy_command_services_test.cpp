/*
 * Runs player-contract and loan commands through the authoritative command functions and checks
 * the result each one hands back. A proposal by player 1 supplies a real contract id, which the
 * later steps refuse for the proposer, refuse for a missing actor and finally accept for player 2,
 * so their order matters. The loan commands come last because they first swap the global economy
 * store port, which the fixture saves before the body and restores after it.
 */
#include <gtest/gtest.h>

#include "game/simulation/players/contract_fixture.h"
#include "game/simulation/players/player_contract_commands.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_ports.h"

namespace {
// The same id goes into all three contract payloads, so one helper serves accept, reject and
// break, whichever type is chosen.
AuthenticatedGameCommand authenticated(u64 actor, GameCommandType type, u64 contract_id) {
  AuthenticatedGameCommand command{};
  command.actor_id = actor;
  command.request_id = 55;
  command.command.type = type;
  command.command.accept_player_contract.contract_id = contract_id;
  command.command.reject_player_contract.contract_id = contract_id;
  command.command.break_player_contract.contract_id = contract_id;
  return command;
}

struct Command_Wiring : Contract_Test {
  Economy_Store_Port saved_store{};
  void SetUp() override {
    Contract_Test::SetUp();
    // Taken after the base SetUp, so the port that leaves in place is the one TearDown puts back
    // before the base cleans up.
    saved_store = economy_store_port;
  }
  void TearDown() override {
    economy_store_port = saved_store;
    Contract_Test::TearDown();
  }
};
}  // namespace

TEST_F(Command_Wiring, ContractResultsCarryTheCodeTheContractAndTheError) {
  auto proposal = authoritative_propose_player_contract_result(1, 1, 2, nullptr, 0, 0);
  ASSERT_EQ(proposal.result, PLAYER_CONTRACT_ACTION_RESULT::OK);
  u64 id = static_cast<u64>(proposal.contract->id);

  AuthoritativeCommandResult refused =
      execute_authoritative_player_contract_command(authenticated(1, GameCommandType::ACCEPT_PLAYER_CONTRACT, id));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.player_contract_result, PLAYER_CONTRACT_ACTION_RESULT::PROPOSER_CANNOT_ACCEPT);
  EXPECT_EQ(refused.error, AuthoritativeCommandError::INVALID_PLAYER_CONTRACT);
  EXPECT_EQ(refused.object_count, 0);
  // A refused command still names its contract, with object_count 0; the accepted one below
  // reports 1.
  EXPECT_EQ(refused.object_id, id);
  EXPECT_EQ(refused.actor_id, 1u);

  // Actor 0 counts as no actor, and the result then carries object 0 even though the command named
  // a real contract.
  AuthoritativeCommandResult missing =
      execute_authoritative_player_contract_command(authenticated(0, GameCommandType::ACCEPT_PLAYER_CONTRACT, id));
  EXPECT_EQ(missing.player_contract_result, PLAYER_CONTRACT_ACTION_RESULT::MISSING_ACTOR);
  EXPECT_EQ(missing.object_id, 0u);

  AuthoritativeCommandResult accepted =
      execute_authoritative_game_command(authenticated(2, GameCommandType::ACCEPT_PLAYER_CONTRACT, id));
  EXPECT_TRUE(accepted.ok) << "the dispatcher reaches the contract executor";
  EXPECT_EQ(accepted.type, GameCommandType::ACCEPT_PLAYER_CONTRACT);
  EXPECT_EQ(accepted.object_count, 1);
  EXPECT_EQ(accepted.error, AuthoritativeCommandError::NONE);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::ACTIVE);

  // Without a finance store the loan commands reach the loans and fail there, not earlier.
  economy_store_port = default_economy_store_port();
  AuthenticatedGameCommand apply{};
  apply.actor_id = 1;
  apply.request_id = 77;
  apply.command = make_apply_for_loan_command(300, 10, 200);
  AuthoritativeCommandResult origination = execute_authoritative_game_command(apply);
  EXPECT_EQ(origination.loan_application_result, LOAN_APPLICATION_RESULT::INTERNAL_FAILURE);
  EXPECT_EQ(origination.object_id, 0u);
  AuthenticatedGameCommand repay{};
  repay.actor_id = 1;
  repay.request_id = 78;
  repay.command = make_repay_loan_command(5, 0);
  EXPECT_EQ(execute_authoritative_game_command(repay).loan_repayment_result, LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE);
}
