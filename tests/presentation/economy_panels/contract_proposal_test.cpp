// The proposal form against a stand-in server: the terms and parties a proposal carries on the
// wire (a long note cut to 256 bytes), a renegotiation filled from an active contract with its
// counterparty and role fixed, what a contract that is not active does, and when Send is
// disabled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contracts_fixture.h"
#include "engine/array.h"
#include "engine/ui/ui_text_input.h"

namespace contract_proposal_test {
namespace {

using namespace contracts_testing;
using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

// The node ids in the tests, such as politics-counterparty-9, have this number written into them,
// so changing it means changing those strings as well.
constexpr u64 OTHER = 9;

// The bytes are copied without a terminator and the length is stored beside them. Nothing checks
// the size here, so the text must fit the term's array; the longest passed in is 256 bytes.
PlayerContractTerm text_term(CONTRACT_TERM_KIND kind, s64 a, s64 b, std::string_view text) {
  PlayerContractTerm t = term(kind, a, b);
  std::memcpy(t.text, text.data(), text.size());
  t.text_length = s64(text.size());
  return t;
}

// Builds the full expected message, head and arguments, so that one comparison covers the parties,
// the terms, their order and the superseded contract. The view points into the vector, which has
// to live until the image is made.
std::string proposal_message(u64 liege, u64 vassal, const std::vector<PlayerContractTerm>& terms, u64 supersedes) {
  return rpc_head(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT) +
         args_image(RpcClientProposePlayerContractArgs{liege, vassal, array_view(terms.data(), s64(terms.size())),
                                                       supersedes});
}

// The note's input lives in the tab bar's body; the toolkit finds it by id under that parent.
constexpr std::string_view NOTE_KEY = "politics-proposal-note-politics-tabs-contracts-test-root";
// A key is the node's own id joined to its parent's key: politics-tabs under contracts-test-root
// here, and the note's id under this key above.
constexpr std::string_view TABS_KEY = "politics-tabs-contracts-test-root";

class Contract_Proposal : public Contracts_Test {
 protected:
  // Outside a frame no parent is open, so the tab bar is pushed to make the short id resolve to
  // the same input, then popped to leave the stack as it was. The value is copied into a string
  // before that.
  static std::string note_value() {
    ui_parent_stack.push_back(find(TABS_KEY));
    std::string value(ui_text_input_value("politics-proposal-note"));
    ui_parent_stack.pop_back();
    return value;
  }
  // The input keeps its text between cases, so it is cleared first; for an empty note that is all
  // there is to do. The click gives the input the focus and the frame takes in the typed text.
  void type_note(std::string_view note) {
    ui_parent_stack.push_back(find(TABS_KEY));
    ui_text_input_clear("politics-proposal-note");
    ui_parent_stack.pop_back();
    if (note.empty()) return;
    ASSERT_TRUE(click(NOTE_KEY));
    ui_testing::type(note);
    frame();
    // The input holds all 300 bytes of the long note, so the cut to 256 happens when the proposal
    // is built and not while typing.
    ASSERT_EQ(note_value(), note);
  }
};

TEST_F(Contract_Proposal, TheProposalCarriesItsTermsInOrder) {
  const std::string long_note(300, 'n');
  struct Case {
    const char* name;
    bool as_liege;
    s64 tribute;
    std::string note;
    std::vector<PlayerContractTerm> terms;
  };
  // The order is DURATION, TRIBUTE, NOTE. A tribute of 0 or an empty note leaves its term out
  // instead of sending an empty one. The 30 days are the form's starting value, which this test
  // never changes.
  const Case cases[] = {
      {"duration only", true, 0, "", {text_term(CONTRACT_TERM_KIND::DURATION, 30, 0, "30 days")}},
      {"tribute and note",
       true,
       25,
       "grain at harvest",
       {text_term(CONTRACT_TERM_KIND::DURATION, 30, 0, "30 days"),
        text_term(CONTRACT_TERM_KIND::TRIBUTE, 25, 100, "25 percent tribute"),
        text_term(CONTRACT_TERM_KIND::NOTE, 0, 0, "grain at harvest")}},
      {"long note, as vassal",
       false,
       0,
       long_note,
       {text_term(CONTRACT_TERM_KIND::DURATION, 30, 0, "30 days"),
        text_term(CONTRACT_TERM_KIND::NOTE, 0, 0, std::string_view(long_note).substr(0, 256))}},
  };
  add_player(OTHER, "Bo");
  choose_propose_tab();
  EXPECT_FALSE(enabled("politics-proposal-submit")) << "no counterparty chosen yet";
  ASSERT_TRUE(click("politics-counterparty-9"));
  EXPECT_EQ(politics_panel_state.counterparty_id, OTHER);
  EXPECT_EQ(text_of("politics-counterparty-9"), "Bo — online");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(click(c.as_liege ? "politics-role-liege" : "politics-role-vassal"));
    EXPECT_TRUE(find("politics-role-liege")->selected == c.as_liege);
    EXPECT_TRUE(find("politics-role-vassal")->selected == !c.as_liege);
    politics_panel_state.tribute_percent = c.tribute;
    type_note(c.note);
    EXPECT_EQ(text_of("politics-proposal-submit"), "Send proposal");
    ASSERT_TRUE(click("politics-proposal-submit"));
    // The liege comes first on the wire, so the role decides the order of the two ids: ME, OTHER
    // as liege and OTHER, ME as vassal. The final 0 says that no contract is superseded.
    EXPECT_EQ(take_sent(1), (std::vector<std::string>{proposal_message(c.as_liege ? ME : OTHER,
                                                                        c.as_liege ? OTHER : ME, c.terms, 0)}));
    EXPECT_FALSE(enabled("politics-proposal-submit")) << "disabled while the proposal is in flight";
    // The result ends the pending state; without it Send would stay disabled and the next case
    // could not send.
    client_apply_player_contract_action_result(GameCommandType::PROPOSE_PLAYER_CONTRACT, 0,
                                               PLAYER_CONTRACT_ACTION_RESULT::OK);
  }
}

TEST_F(Contract_Proposal, RenegotiatingAsVassalFixesCounterpartyAndRole) {
  add_player(OTHER, "Bo");
  add_player(10, "Cy", false);
  // The other player is the liege and the local one the vassal, which fixes the role. Of the two
  // DURATION terms, 40 and 20, the form must take 20 although it comes second.
  client_apply_player_contract_upsert(contract(8, OTHER, ME, OTHER, CONTRACT_STATUS::ACTIVE,
                                               {term(CONTRACT_TERM_KIND::DURATION, 40, 0),
                                                term(CONTRACT_TERM_KIND::TRIBUTE, 15, 100),
                                                term(CONTRACT_TERM_KIND::DURATION, 20, 0)}));
  frame();
  ASSERT_TRUE(click("politics-renegotiate-8"));
  EXPECT_TRUE(shown("politics-contract-header-8")) << "the selected tab does not change";
  EXPECT_EQ(politics_panel_state.renegotiating_contract_id, 8u);
  EXPECT_EQ(politics_panel_state.counterparty_id, OTHER);
  EXPECT_FALSE(politics_panel_state.propose_as_liege);
  EXPECT_EQ(politics_panel_state.duration_days, 20) << "the shortest DURATION";
  EXPECT_EQ(politics_panel_state.tribute_percent, 15);

  ASSERT_TRUE(click("tab-1"));
  EXPECT_EQ(text_of("politics-renegotiating"), "Renegotiating contract #8");
  EXPECT_TRUE(find("politics-role-vassal")->selected);
  EXPECT_FALSE(find("politics-role-liege")->selected);
  EXPECT_FALSE(enabled("politics-role-liege"));
  EXPECT_FALSE(enabled("politics-role-vassal"));
  EXPECT_EQ(text_of("politics-counterparty-10"), "Cy — offline");
  // The click finds the node but must not change the choice, because a renegotiation is tied to
  // the parties of its contract.
  ASSERT_TRUE(click("politics-counterparty-10"));
  EXPECT_EQ(politics_panel_state.counterparty_id, OTHER) << "the counterparty is fixed";

  EXPECT_EQ(text_of("politics-proposal-submit"), "Send renegotiation");
  ASSERT_TRUE(click("politics-proposal-submit"));
  // The message carries the values taken from the contract, and the 8 at its end names the
  // contract that it is to supersede.
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{proposal_message(
                              OTHER, ME,
                              {text_term(CONTRACT_TERM_KIND::DURATION, 20, 0, "20 days"),
                               text_term(CONTRACT_TERM_KIND::TRIBUTE, 15, 100, "15 percent tribute")},
                              8)}));

  ASSERT_TRUE(click("politics-renegotiation-cancel"));
  EXPECT_EQ(politics_panel_state.renegotiating_contract_id, 0u);
  EXPECT_EQ(politics_panel_state.counterparty_id, OTHER) << "cancel leaves the other values";
  EXPECT_EQ(politics_panel_state.duration_days, 20);
  EXPECT_FALSE(shown("politics-renegotiating"));
  EXPECT_TRUE(enabled("politics-role-liege"));
}

TEST_F(Contract_Proposal, RenegotiationKeepsOrChangesNothingWhereItShould) {
  PoliticsPanelState& state = politics_panel_state;
  // These values differ from what the contract would give, so the checks can tell a kept value
  // (77) from one that was overwritten (15 becomes 0).
  state.duration_days = 77;
  state.tribute_percent = 15;
  // No DURATION term: the duration stays, a missing TRIBUTE gives 0.
  const PlayerContract plain = contract(3, ME, OTHER, OTHER, CONTRACT_STATUS::ACTIVE, {term(CONTRACT_TERM_KIND::NOTE, 0, 0)});
  politics_begin_renegotiation(&plain);
  EXPECT_EQ(state.duration_days, 77);
  EXPECT_EQ(state.tribute_percent, 0);
  EXPECT_TRUE(state.propose_as_liege);
  EXPECT_EQ(state.counterparty_id, OTHER);
  EXPECT_EQ(state.renegotiating_contract_id, 3u);

  politics_reset_ui_state();
  state.counterparty_id = 12;
  state.duration_days = 50;
  for (CONTRACT_STATUS status : {CONTRACT_STATUS::PENDING, CONTRACT_STATUS::REJECTED, CONTRACT_STATUS::BROKEN,
                                 CONTRACT_STATUS::EXPIRED, CONTRACT_STATUS::SUPERSEDED}) {
    // Were such a contract accepted, it would set counterparty 9, the vassal role and a tribute of
    // 40. The 12, liege and 0 checked after the loop show that none of the five statuses, nor
    // null, touched the form.
    const PlayerContract closed = contract(4, OTHER, ME, OTHER, status, {term(CONTRACT_TERM_KIND::TRIBUTE, 40, 100)});
    politics_begin_renegotiation(&closed);
  }
  politics_begin_renegotiation(nullptr);
  EXPECT_EQ(state.counterparty_id, 12u);
  EXPECT_TRUE(state.propose_as_liege);
  EXPECT_EQ(state.duration_days, 50);
  EXPECT_EQ(state.tribute_percent, 0);
  EXPECT_EQ(state.renegotiating_contract_id, 0u);
}

TEST_F(Contract_Proposal, SendNeedsAListedCounterparty) {
  choose_propose_tab();
  EXPECT_EQ(text_of("politics-no-counterparties"), "No other players are available.");
  EXPECT_FALSE(enabled("politics-proposal-submit"));

  // The local player has id 7, so the check below looks for politics-counterparty-7 and expects no
  // such node.
  add_player(ME, "Me");  // the local player is never offered
  add_player(OTHER, "Bo");
  frame();
  EXPECT_FALSE(shown("politics-no-counterparties"));
  EXPECT_FALSE(shown("politics-counterparty-7"));
  ASSERT_TRUE(click("politics-counterparty-9"));
  EXPECT_TRUE(find("politics-counterparty-9")->selected);
  EXPECT_TRUE(enabled("politics-proposal-submit"));

  // Adding the same id again updates the player. The counterparty stays chosen in the form, so
  // Send has to check on each frame that the choice is still on offer.
  add_player(OTHER, "Bo", true, false);  // can no longer receive contracts
  frame();
  EXPECT_FALSE(enabled("politics-proposal-submit"));
  ASSERT_TRUE(click("politics-proposal-submit"));
  EXPECT_TRUE(take_sent(0).empty());

  // Offline, the proposal ends at once with the not-queued text.
  add_player(OTHER, "Bo");
  frame();
  forget_server_peer();
  ASSERT_TRUE(click("politics-proposal-submit"));
  // No answer can arrive without a server, so pending must not stay set, or Send would remain
  // disabled. The last action is kept.
  EXPECT_FALSE(politics_panel_state.pending);
  EXPECT_EQ(politics_panel_state.last_action, GameCommandType::PROPOSE_PLAYER_CONTRACT);
  EXPECT_TRUE(shown("The contract request could not be queued."));
}

}  // namespace
}  // namespace contract_proposal_test
