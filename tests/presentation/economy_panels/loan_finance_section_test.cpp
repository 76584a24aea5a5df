// The Finance window's loans section on the UI toolkit: only the local player's loans, in the
// store's slot order, with their rate, maturity and status texts and ids by row; the last loan
// result under them; and Pay, checked on the wire at a stand-in server: REPAY_LOAN of the whole
// balance for that row's loan, never for a loan with nothing owed, and only a log line offline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/ui/ui_fixture.h"
#include "presentation/economy_panels/finance_panel.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace loan_finance_section_test {
namespace {

using client_calls_testing::args_image;
using client_calls_testing::dispatch_captured;
using client_calls_testing::recorded_calls;
using client_calls_testing::rpc_head;
using namespace ui_testing;

// The local player's id is nonzero because the fixture resets the session to 0 afterwards.
constexpr u64 ME = 42;
constexpr u64 OTHER = 9001;

// The maturity day is origination plus horizon, so it depends on the id: loan 31 starts on day 41
// and matures on day 71. Distinct ids therefore give distinct maturity texts.
PlayerLoan loan_of(u64 id, u64 owner, s64 outstanding, s32 rate_bps, LOAN_STATUS status) {
  PlayerLoan loan{};
  loan.id = player_loan_id{id};
  loan.owner_id = player_id{owner};
  loan.principal = 1000;
  loan.outstanding = outstanding;
  loan.rate_bps = rate_bps;
  loan.origination_day = 10 + s64(id);
  loan.horizon_days = 30;
  loan.status = status;
  return loan;
}

// Layout and font are set in each frame because the section draws with whatever style is current.
// Input events are cleared at the end so that one click is not handled again in the next frame.
void section_frame() {
  ui_new_frame();
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_begin("loans-test-root", {0, 0});
  loan_finance_section_ui();
  ui_end();
  ui_end_frame();
  input_events.clear();
}

// Returns a marker with the id when the node is missing, so the failure names it.
std::string text_of(std::string_view id) {
  const Rect* found = find_node(id);
  return found ? std::string(found->text) : "<missing " + std::string(id) + ">";
}

// The ids and texts right under the test root, in order.
std::vector<std::string> section_children() {
  std::vector<std::string> out;
  const Rect* root = find_node("loans-test-root");
  if (!root) return out;
  // Child keys end in a dash and the root's key; removing that leaves the id the section used.
  const std::string suffix = "-" + root->key;
  for (const Rect* child = root->first; child; child = child->next) {
    std::string id = child->key.substr(0, child->key.size() - suffix.size());
    out.push_back(child->text.empty() || child->text == id ? id : id + " " + std::string(child->text));
  }
  return out;
}

class Loan_Finance_Section : public UI_Test {
 protected:
  // The base set-up runs first; the section then compares each loan's owner with this session id.
  void SetUp() override {
    UI_Test::SetUp();
    client_session.localplayer_id = ME;
  }
  void TearDown() override {
    // Loans, player id and the result message are globals, so they are emptied before the next
    // test.
    client_player_loans.reset();
    client_session.localplayer_id = 0;
    loan_panel_state.message = {};
    UI_Test::TearDown();
  }
};

TEST_F(Loan_Finance_Section, WithoutOwnLoansSaysSoAndShowsTheLastResultBelow) {
  // The store is not empty: it holds someone else's loan, so the "No loans yet." line must come
  // from filtering by owner and not from an empty store.
  client_player_loans.set(1, loan_of(1, OTHER, 500, 850, LOAN_STATUS::ACTIVE));
  section_frame();
  EXPECT_EQ(section_children(), (std::vector<std::string>{"finance-loan-heading Loans", "finance-loan-empty No loans yet."}));
  EXPECT_EQ(find_node("finance-loan-heading")->font, 16.0f);

  // An empty message draws no line at all, as the first frame showed; once it is set, it appears
  // below the loans.
  loan_panel_state.message = string_view_of("Payment made.");
  section_frame();
  EXPECT_EQ(section_children(),
            (std::vector<std::string>{"finance-loan-heading Loans", "finance-loan-empty No loans yet.",
                                      "finance-loan-action-message Payment made."}));
  // Split into components so that gtest can compare and print them; the message is plain white.
  const vec4 colour = find_node("finance-loan-action-message")->colour;
  EXPECT_EQ((std::vector<f32>{colour.x, colour.y, colour.z, colour.w}), (std::vector<f32>{1, 1, 1, 1}));
}

TEST_F(Loan_Finance_Section, ListsOnlyTheLocalPlayersLoansInSlotOrderWithRowIds) {
  // Others' loans among the local player's, ids chosen so that slot order is not id order.
  const PlayerLoan loans[] = {
      loan_of(31, ME, 1205, 1205, LOAN_STATUS::ACTIVE),     loan_of(7, OTHER, 99, 400, LOAN_STATUS::ACTIVE),
      loan_of(5, ME, 0, 850, LOAN_STATUS::PAID_OFF),        loan_of(900, ME, 64, 5, LOAN_STATUS::DEFAULTED),
      loan_of(12, OTHER, 1, 1, LOAN_STATUS::DEFAULTED),     loan_of(2, ME, 3, 100, static_cast<LOAN_STATUS>(7)),
  };
  // Each loan is stored under its own id, which decides its slot; the order of the array above
  // does not matter.
  for (const PlayerLoan& loan : loans) client_player_loans.set(u64(loan.id), loan);
  struct Expected {
    const char *outstanding, *rate, *maturity, *status;
  };
  // Looked up by loan id because the row of each loan is known only after walking the store. Rates
  // are hundredths of a percent with two decimals kept: 1205 gives 12.05% and 5 gives 0.05%.
  const auto expected_for = [](u64 id) -> Expected {
    switch (id) {
      case 31: return {"1205", "12.05%", "71", "Active"};
      case 5: return {"0", "8.50%", "45", "Paid off"};
      case 900: return {"64", "0.05%", "940", "Defaulted"};
      case 2: return {"3", "1.00%", "42", "Unknown"};
    }
    // No cell shows this text, so an id without a case fails the comparison.
    return {"?", "?", "?", "?"};
  };
  // The expected rows come from iterating the store itself, which keeps the test free of
  // assumptions about how ids map to slots.
  std::vector<u64> own_in_slot_order;
  for (const auto& entry : client_player_loans)
    if (u64(entry.value.owner_id) == ME) own_in_slot_order.push_back(u64(entry.value.id));
  // Four of the six loans belong to the local player; the loop below must cover all of them.
  ASSERT_EQ(own_in_slot_order.size(), 4u);

  section_frame();
  using A = UITableAlignment;
  const Rect* table = find_node("finance-loan-table");
  ASSERT_NE(table, nullptr);
  // The last column has no header because it holds the Pay button.
  EXPECT_EQ(table->column_names, (std::vector<std::string>{"Outstanding", "Rate", "Matures day", "Status", ""}));
  EXPECT_EQ(table->column_min_sizes, (std::vector<f32>{92, 62, 90, 86, 72}));
  EXPECT_EQ(table->column_alignments, (std::vector<A>{A::RIGHT, A::RIGHT, A::RIGHT, A::LEFT, A::LEFT}));
  for (size_t k = 0; k < own_in_slot_order.size(); k++) {
    SCOPED_TRACE(tprint("row % loan %", k, own_in_slot_order[k]));
    const Expected e = expected_for(own_in_slot_order[k]);
    EXPECT_EQ(text_of(tprint("finance-loan-outstanding-%", k)), e.outstanding);
    EXPECT_EQ(text_of(tprint("finance-loan-rate-%", k)), e.rate);
    EXPECT_EQ(text_of(tprint("finance-loan-maturity-%", k)), e.maturity);
    EXPECT_EQ(text_of(tprint("finance-loan-status-%", k)), e.status);
    // The button is drawn in each row, even for the loan that is paid off.
    EXPECT_EQ(text_of(tprint("finance-loan-repay-%", k)), "Pay");
  }
  EXPECT_EQ(find_node("finance-loan-outstanding-4"), nullptr) << "other players' loans are never listed";
  EXPECT_EQ(find_node("finance-loan-repay-31"), nullptr) << "ids go by row, not by loan";
  EXPECT_EQ(find_node("finance-loan-empty"), nullptr);
}

// The section against a stand-in server: Pay goes out as the server would receive it.
class Loan_Pay : public client_calls_testing::Client_Calls_Test {
 protected:
  // A fatal assertion in the base set-up only leaves that function, so its failure is checked here
  // before the toolkit is started. The player id is read from the session afterwards, and the
  // loans are given to it.
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    start_test_toolkit();
    me_ = client_session.localplayer_id;
  }
  void TearDown() override {
    client_player_loans.reset();
    loan_panel_state.message = {};
    stop_test_toolkit();
    Client_Calls_Test::TearDown();
  }
  // The one own loan, in row 0.
  void own(s64 outstanding, LOAN_STATUS status) {
    // Starts from an empty store and adds a second loan owned by someone else. That one is
    // filtered out, so the own loan is row 0 in either slot order. The closing frame creates the
    // button that click_pay() looks for.
    client_player_loans.reset();
    client_player_loans.set(LOAN_ID, loan_of(LOAN_ID, me_, outstanding, 850, status));
    client_player_loans.set(OTHER_LOAN_ID, loan_of(OTHER_LOAN_ID, me_ + 1, 500, 850, LOAN_STATUS::ACTIVE));
    section_frame();
  }
  static bool click_pay() { return click_node("finance-loan-repay-0", [] { section_frame(); }); }
  // Builds the exact bytes expected on the wire: the call's head followed by the image of its
  // arguments.
  static std::string repay_call(u64 id, s64 amount) {
    return rpc_head(RPC_CLIENT_ID::REPAY_LOAN) + args_image(RpcClientRepayLoanArgs{id, amount});
  }

  static constexpr u64 LOAN_ID = 77;
  static constexpr u64 OTHER_LOAN_ID = 78;
  u64 me_ = 0;
};

TEST_F(Loan_Pay, PayAsksTheServerToRepayTheWholeBalanceOfThatRowsLoan) {
  struct Case {
    const char* name;
    s64 outstanding;
    LOAN_STATUS status;
  };
  // Both statuses still have a balance, so being in default must not block payment.
  const Case cases[] = {
      {"an active loan", 120, LOAN_STATUS::ACTIVE},
      {"a defaulted loan still owing", 64, LOAN_STATUS::DEFAULTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own(c.outstanding, c.status);
    ASSERT_TRUE(click_pay());
    const std::vector<std::string> sent = take_sent(1);
    // The amount sent is 0 for both balances, which asks for the whole balance; 120 or 64 shows up
    // only in the log line.
    ASSERT_EQ(sent, std::vector<std::string>{repay_call(LOAN_ID, 0)});
    // Clears what the previous case recorded, so the count of one below refers to this dispatch
    // alone.
    recorded_calls.clear();
    ASSERT_EQ(dispatch_captured(sent[0]), Rpc_Call_Outcome::CALLED);
    ASSERT_EQ(recorded_calls.size(), 1u);
    EXPECT_EQ(recorded_calls[0].id, RPC_CLIENT_ID::REPAY_LOAN);
    EXPECT_EQ(recorded_calls[0].args, args_image(RpcClientRepayLoanArgs{LOAN_ID, 0}));
    EXPECT_EQ(log_count(tprint("Loan payment requested loan=77 outstanding=% submitted=true", c.outstanding)), 1);
  }
}

TEST_F(Loan_Pay, NothingOwedMeansADisabledPay) {
  // A balance of zero disables the button whatever the status, so an active loan is tried as well
  // as a paid-off one.
  for (LOAN_STATUS status : {LOAN_STATUS::PAID_OFF, LOAN_STATUS::ACTIVE}) {
    own(0, status);
    // The click itself succeeds because the button is there; what matters is that nothing is sent
    // or logged as a result.
    ASSERT_TRUE(click_pay());
    EXPECT_TRUE(take_sent(0).empty());
  }
  EXPECT_EQ(log_count("Loan payment requested"), 0);
}

TEST_F(Loan_Pay, OfflinePayIsOnlyLogged) {
  own(120, LOAN_STATUS::ACTIVE);
  // Sets a known message first, so that any change made by the failed payment would show.
  loan_panel_state.message = string_view_of("Loan approved.");
  forget_server_peer();
  ASSERT_TRUE(click_pay());
  // Pumping before the check gives a delayed message the chance to appear.
  pump_for(30);
  EXPECT_TRUE(take_sent(0).empty());
  EXPECT_EQ(log_count("Loan payment requested loan=77 outstanding=120 submitted=false"), 1);
  // The row and the last result stay as they were.
  EXPECT_EQ(loan_panel_state.message.view(), "Loan approved.");
  const PlayerLoan* loan = client_player_loans.find(LOAN_ID);
  ASSERT_NE(loan, nullptr);
  // The balance stays at 120 because pressing Pay does not change the stored loan by itself.
  EXPECT_EQ(loan->outstanding, 120);
  EXPECT_EQ(loan->status, LOAN_STATUS::ACTIVE);
  EXPECT_EQ(text_of("finance-loan-outstanding-0"), "120");
  EXPECT_EQ(text_of("finance-loan-action-message"), "Loan approved.");
}

}  // namespace
}  // namespace loan_finance_section_test
