// The Politics window's contracts tab against a stand-in server: which buttons each status and
// proposer gives, the dates and terms, one command in flight at a time (nothing more reaches
// the wire), the result texts, an offline send, the private assessments and their result line,
// and a command whose result can no longer arrive (lost connection, new login) releasing the
// buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts_fixture.h"
#include "targets/client/network/client_network.h"

namespace contracts_panel_test {
namespace {

using namespace contracts_testing;
using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

// The second party in these tests. It differs from ME (7), so the argument order in contract()
// decides whether the local player is liege or vassal.
constexpr u64 OTHER = 9;

class Contracts_Panel : public Contracts_Test {};

// PENDING appears twice in the table because the proposer decides its buttons: the local player's
// own proposal can only be withdrawn, while one made by the other party can be accepted or
// rejected.
TEST_F(Contracts_Panel, ButtonsFollowStatusAndProposer) {
  struct Case {
    const char* name;
    u64 proposer;
    CONTRACT_STATUS status;
    const char* status_name;
    std::vector<std::string> buttons;  // the action row's children, in order
  };
  const Case cases[] = {
      {"own pending", ME, CONTRACT_STATUS::PENDING, "Pending", {"Withdraw"}},
      {"other's pending", OTHER, CONTRACT_STATUS::PENDING, "Pending", {"Accept", "Reject"}},
      {"active", OTHER, CONTRACT_STATUS::ACTIVE, "Active", {"Break", "Renegotiate", "Evaluate"}},
      {"rejected", OTHER, CONTRACT_STATUS::REJECTED, "Rejected", {}},
      {"broken", OTHER, CONTRACT_STATUS::BROKEN, "Broken", {}},
      {"expired", ME, CONTRACT_STATUS::EXPIRED, "Expired", {}},
      {"superseded", ME, CONTRACT_STATUS::SUPERSEDED, "Superseded", {}},
  };
  // The header line names the other party by username, so the directory needs Bo before the first
  // frame is drawn.
  add_player(OTHER, "Bo");
  u64 id = 100;
  // Each case takes a new id, 101 to 107, so the nodes looked up by id belong to this case's
  // contract and not to a row drawn for an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_call_results_clear();
    id++;
    client_apply_player_contract_upsert(contract(id, ME, OTHER, c.proposer, c.status));
    frame();
    std::vector<std::string> buttons;
    const Rect* row = find(tprint("politics-contract-actions-%", id));
    // The action row must exist even for closed statuses. Those expect an empty button list, which
    // is not the same as a missing row.
    ASSERT_NE(row, nullptr);
    // A node can outlive the frame that declared it, so only children stamped with the current
    // frame number count as buttons. Comparing whole vectors then checks the order and also that
    // no extra button is there.
    for (const Rect* child = row->first; child; child = child->next)
      if (child->last_frame == ui_frame_number) buttons.emplace_back(child->text);
    EXPECT_EQ(buttons, c.buttons);
    // Closed contracts still show their header, dates and terms.
    EXPECT_EQ(text_of(tprint("politics-contract-header-%", id)),
              tprint("Bo — Liege (%)", c.status_name));
    // The values come from the contract() defaults: activated on day 3, expiring on day 33, and a
    // single DURATION term with the values 30 and 0.
    EXPECT_EQ(text_of(tprint("politics-contract-dates-%", id)), "  Active day 3; expires day 33");
    EXPECT_EQ(text_of(tprint("politics-contract-%-term-0", id)), "  Duration: 30 / 0");
  }
}

TEST_F(Contracts_Panel, ListShowsOnlyTheLocalPlayersContractsWithRoleAndDates) {
  frame();
  EXPECT_EQ(text_of("politics-contracts-empty"), "No contracts.");
  add_player(OTHER, "Bo");
  // Here OTHER is the liege and ME the vassal, the reverse of the first test, so the header must
  // read "Vassal".
  PlayerContract undated = contract(1, OTHER, ME, OTHER, CONTRACT_STATUS::ACTIVE);
  // Only the expiry is zeroed, and before the upsert. The activation day stays 3, so the missing
  // dates line below is due to the expiry alone.
  undated.expires_game_day = 0;
  client_apply_player_contract_upsert(undated);
  // Player 9 is liege and player 12 vassal, so player 7 is on neither side and the row must not be
  // drawn, even though the contract is in the same store.
  client_apply_player_contract_upsert(contract(2, OTHER, 12, OTHER, CONTRACT_STATUS::ACTIVE));  // not ours
  frame();
  EXPECT_FALSE(shown("politics-contracts-empty"));
  EXPECT_EQ(text_of("politics-contract-header-1"), "Bo — Vassal (Active)");
  EXPECT_FALSE(shown("politics-contract-dates-1")) << "expires_game_day 0 has no dates line";
  EXPECT_FALSE(shown("politics-contract-header-2"));
}

// Three contracts are needed: one to send the command, a second active one whose Break button must
// lock, and a pending one proposed by player 13, which gives the local player Accept and Reject.
TEST_F(Contracts_Panel, OneCommandInFlightDisablesAndDropsTheOthers) {
  client_apply_player_contract_upsert(contract(1, ME, OTHER, OTHER, CONTRACT_STATUS::ACTIVE));
  client_apply_player_contract_upsert(contract(2, ME, 12, ME, CONTRACT_STATUS::ACTIVE));
  client_apply_player_contract_upsert(contract(3, ME, 13, 13, CONTRACT_STATUS::PENDING));
  frame();
  ASSERT_TRUE(click("politics-break-1"));
  EXPECT_TRUE(politics_panel_state.pending);
  EXPECT_EQ(text_of("politics-contract-pending"), "Waiting for the server...");
  // The expected message is the rpc head followed by the raw image of its arguments, so both the
  // kind of command and the contract id 1 are checked on the wire.
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{rpc_head(RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT) +
                                                     args_image(RpcClientBreakPlayerContractArgs{1})}));

  // The click must return true although the button is locked, so its return value does not prove
  // that a command went out. The empty take_sent(0) further down is what shows that nothing did.
  ASSERT_TRUE(click("politics-break-2"));
  for (const char* id : {"politics-break-2", "politics-accept-3", "politics-reject-3"})
    EXPECT_FALSE(enabled(id)) << id;
  // The lock covers the buttons that send a command for an existing contract. Renegotiate and
  // Evaluate stay usable while the answer is awaited.
  for (const char* id : {"politics-renegotiate-2", "politics-evaluate-2"}) EXPECT_TRUE(enabled(id)) << id;
  // Even a send that bypasses the buttons is dropped.
  politics_submit_contract_command(make_accept_player_contract_command(3));
  EXPECT_TRUE(take_sent(0).empty()) << "nothing more goes on the wire while a command is in flight";
  EXPECT_TRUE(politics_panel_state.pending);

  // The result is applied to the client's store directly, without a server message. It names the
  // same action and contract as the command in flight, and it ends the wait.
  client_apply_player_contract_action_result(GameCommandType::BREAK_PLAYER_CONTRACT, 1,
                                             PLAYER_CONTRACT_ACTION_RESULT::OK);
  frame();
  EXPECT_FALSE(shown("politics-contract-pending"));
  // The result label is found by its own text, which serves as its node id.
  EXPECT_TRUE(shown("Contract broken."));
  EXPECT_TRUE(enabled("politics-accept-3"));
  // Accept on contract 3 was locked above. Sending it now shows that the result released the other
  // contracts' buttons too, and that a new command reaches the wire.
  ASSERT_TRUE(click("politics-accept-3"));
  EXPECT_FALSE(shown("Contract broken.")) << "a send clears the last result";
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{rpc_head(RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT) +
                                                     args_image(RpcClientAcceptPlayerContractArgs{3})}));
}

// With OK the text depends on the action, so that result is listed once per action. The failure
// results are each listed with one action.
TEST_F(Contracts_Panel, ResultTexts) {
  using R = PLAYER_CONTRACT_ACTION_RESULT;
  using T = GameCommandType;
  struct Case {
    R result;
    T action;
    const char* text;
  };
  // Two rows cover the fallbacks: PLACE_BLOCK is not a contract action, so its OK gets the general
  // completion text, and R(200) gets the general failure text.
  const Case cases[] = {
      {R::OK, T::PROPOSE_PLAYER_CONTRACT, "Contract proposal sent."},
      {R::OK, T::ACCEPT_PLAYER_CONTRACT, "Contract accepted."},
      {R::OK, T::REJECT_PLAYER_CONTRACT, "Contract proposal closed."},
      {R::OK, T::BREAK_PLAYER_CONTRACT, "Contract broken."},
      {R::OK, T::PLACE_BLOCK, "Contract action completed."},
      {R::REQUEST_NOT_QUEUED, T::BREAK_PLAYER_CONTRACT, "The contract request could not be queued."},
      {R::MISSING_ACTOR, T::ACCEPT_PLAYER_CONTRACT, "Your player session is unavailable."},
      {R::MISSING_PARTY, T::PROPOSE_PLAYER_CONTRACT, "One of the selected players no longer exists."},
      {R::SAME_PARTY, T::PROPOSE_PLAYER_CONTRACT, "A player cannot contract with themselves."},
      {R::ACTOR_NOT_PARTY, T::BREAK_PLAYER_CONTRACT, "Only a named party may perform that action."},
      {R::INVALID_TERMS, T::PROPOSE_PLAYER_CONTRACT, "One or more contract terms are invalid."},
      {R::DUPLICATE_PENDING, T::PROPOSE_PLAYER_CONTRACT, "That relationship already has a pending proposal."},
      {R::VASSAL_ALREADY_BOUND, T::ACCEPT_PLAYER_CONTRACT, "The proposed vassal already has an active liege."},
      {R::INVALID_REPLACEMENT, T::PROPOSE_PLAYER_CONTRACT, "The contract selected for renegotiation is no longer valid."},
      {R::CONTRACT_NOT_FOUND, T::REJECT_PLAYER_CONTRACT, "That contract no longer exists."},
      {R::CONTRACT_NOT_PENDING, T::ACCEPT_PLAYER_CONTRACT, "That contract is no longer pending."},
      {R::CONTRACT_NOT_ACTIVE, T::BREAK_PLAYER_CONTRACT, "That contract is no longer active."},
      {R::PROPOSER_CANNOT_ACCEPT, T::ACCEPT_PLAYER_CONTRACT, "The proposing party cannot accept their own proposal."},
      {R::ACTIVE_LIEGE_CONFLICT, T::ACCEPT_PLAYER_CONTRACT, "The vassal's active liege changed before acceptance."},
      {R::HIERARCHY_CYCLE, T::ACCEPT_PLAYER_CONTRACT, "Accepting would create a cycle in the liege hierarchy."},
      {R::INTERNAL_FAILURE, T::BREAK_PLAYER_CONTRACT, "The contract could not be committed."},
      {R(200), T::BREAK_PLAYER_CONTRACT, "The contract action failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No contract with id 5 is put in the store here, so the texts must not depend on finding the
    // contract.
    client_apply_player_contract_action_result(c.action, 5, c.result);
    EXPECT_EQ(politics_action_result_text(), c.text);
    // The label counts as shown only if it was drawn in the current frame, so each result needs a
    // frame of its own after it is applied.
    frame();
    EXPECT_TRUE(shown(c.text)) << "the result label is drawn";
  }
  // NONE means there is no result to report, and it must give an empty text even right after a
  // failure was shown.
  client_apply_player_contract_action_result(T::BREAK_PLAYER_CONTRACT, 5, R::NONE);
  EXPECT_EQ(politics_action_result_text(), "");
}

TEST_F(Contracts_Panel, AnOfflineSendEndsAtOnce) {
  client_apply_player_contract_upsert(contract(4, ME, OTHER, OTHER, CONTRACT_STATUS::ACTIVE));
  frame();
  // The peer is dropped after the contract is drawn and before the click, so the button is still
  // enabled and it is the send itself that fails.
  forget_server_peer();
  ASSERT_TRUE(click("politics-break-4"));
  EXPECT_FALSE(politics_panel_state.pending);
  // The failed send is recorded like a result: last_action names the command, but the contract id
  // is 0, not 4. The panel must not wait, since no answer will come.
  EXPECT_EQ(politics_panel_state.last_action, GameCommandType::BREAK_PLAYER_CONTRACT);
  EXPECT_EQ(politics_panel_state.last_result_contract_id, 0u);
  EXPECT_FALSE(shown("politics-contract-pending"));
  EXPECT_TRUE(shown("The contract request could not be queued."));
  EXPECT_TRUE(enabled("politics-break-4"));
  EXPECT_TRUE(server_->messages().empty());
}

// A command whose result can no longer arrive must not keep the buttons disabled for the session.
TEST_F(Contracts_Panel, ALostConnectionOrANewLoginReleasesTheCommandInFlight) {
  client_apply_player_contract_upsert(contract(4, ME, OTHER, OTHER, CONTRACT_STATUS::ACTIVE));
  frame();
  ASSERT_TRUE(click("politics-break-4"));
  ASSERT_EQ(take_sent(1).size(), 1u);
  // Fixes the starting state: the command was sent and the button is locked. Without this check,
  // the release tested below could pass on a button that was never disabled.
  ASSERT_FALSE(enabled("politics-break-4"));

  server_->disconnect_client(0);
  // The client notices the disconnect only while it is pumped, so the test pumps until the pending
  // flag falls.
  ASSERT_TRUE(pump_until([] { return !politics_panel_state.pending; }));
  EXPECT_EQ(politics_panel_state.last_result, PLAYER_CONTRACT_ACTION_RESULT::NONE) << "no result is made up";
  frame();
  EXPECT_FALSE(shown("politics-contract-pending"));
  EXPECT_TRUE(enabled("politics-break-4"));

  // The client comes back to the same server; the next command is in flight when the login is
  // applied anew.
  ASSERT_TRUE(log_in(*server_));
  // Discards what the login itself sent, so that the take_sent(1) below counts the break command
  // alone.
  server_->take_messages();
  ASSERT_TRUE(click("politics-break-4"));
  ASSERT_EQ(take_sent(1).size(), 1u);
  ASSERT_TRUE(politics_panel_state.pending);
  // A second login answer for the same player arrives with no disconnect before it. This tests the
  // release on login apart from the release on a lost connection.
  ASSERT_TRUE(server_->send(client_network_testing::login_accepted(ME, {0, 0})));
  ASSERT_TRUE(pump_until([] { return !politics_panel_state.pending; }));
  EXPECT_EQ(politics_panel_state.last_result, PLAYER_CONTRACT_ACTION_RESULT::NONE);
  EXPECT_TRUE(enabled("politics-break-4"));
}

TEST_F(Contracts_Panel, AssessmentsCycleAndGiveTheResultLine) {
  // Three terms let one contract hold a breach, a settled term and an unknown one at once, which
  // the result line cases below need.
  const std::vector<PlayerContractTerm> three = {term(CONTRACT_TERM_KIND::DURATION, 30, 0),
                                                 term(CONTRACT_TERM_KIND::TRIBUTE, 10, 100),
                                                 term(CONTRACT_TERM_KIND::NOTE, 0, 0)};
  client_apply_player_contract_upsert(contract(6, ME, OTHER, OTHER, CONTRACT_STATUS::ACTIVE, three));
  frame();
  EXPECT_FALSE(shown("politics-evaluation-heading"));
  ASSERT_TRUE(click("politics-evaluate-6"));
  EXPECT_EQ(text_of("politics-evaluation-heading"), "Evaluate my compliance");
  EXPECT_EQ(text_of("politics-evaluation-result"), "No recorded breach; 3 term(s) remain unknown.");

  // Terms start as Unknown, so four clicks pass through the other three values and end where they
  // began.
  const char* cycle[] = {"Satisfied", "Breached", "N/A", "Unknown"};
  for (const char* name : cycle) {
    ASSERT_TRUE(click("politics-evaluation-assessment-6-0"));
    EXPECT_EQ(text_of("politics-evaluation-assessment-6-0"), name);
  }
  EXPECT_TRUE(take_sent(0).empty()) << "assessments stay on this client";

  using A = CONTRACT_TERM_ASSESSMENT;
  struct Case {
    A a[3];
    const char* line;
  };
  // A breach outranks unknown terms: the first case has one of each and reports only the breach.
  // NOT_APPLICABLE counts as neither, so the second case reports one unknown, not two.
  const Case cases[] = {
      {{A::SATISFIED, A::BREACHED, A::UNKNOWN}, "In breach: 1 term(s)."},
      {{A::SATISFIED, A::NOT_APPLICABLE, A::UNKNOWN}, "No recorded breach; 1 term(s) remain unknown."},
      {{A::SATISFIED, A::SATISFIED, A::SATISFIED}, "No breach recorded."},
  };
  for (const Case& c : cases) {
    // Writes the panel's state directly instead of clicking through the cycle. The array index is
    // the term index that ends the button ids, as in "-6-0".
    for (int t = 0; t < 3; t++) politics_panel_state.assessments[t] = c.a[t];
    frame();
    EXPECT_EQ(text_of("politics-evaluation-result"), c.line);
  }
  // Evaluate again starts the contract's assessments over.
  ASSERT_TRUE(click("politics-evaluate-6"));
  // The last case left all three terms Satisfied, so Unknown on the third term proves that the
  // whole set was reset, not just the first row.
  EXPECT_EQ(text_of("politics-evaluation-assessment-6-2"), "Unknown");

  // No longer active: the rows stay, the result line goes.
  PlayerContract broken = contract(6, ME, OTHER, OTHER, CONTRACT_STATUS::BROKEN, three);
  // The same id 6 replaces the active contract while its evaluation is still open, so the panel
  // must react to the status at draw time.
  client_apply_player_contract_upsert(broken);
  frame();
  EXPECT_TRUE(shown("politics-evaluation-assessment-6-0"));
  EXPECT_FALSE(shown("politics-evaluation-result"));
}

}  // namespace
}  // namespace contracts_panel_test
