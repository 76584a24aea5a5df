// The Money Supply window on the UI toolkit with a fixed-advance text measure: the form's clamping
// to the offer, its buttons, the quote and detail lines, the rate from the player's defaulted
// loans, Borrow's enable rule and its log line offline; and against a stand-in server, the offer
// refresh cadence and the APPLY_FOR_LOAN call Borrow puts on the wire.
#include "presentation/economy_panels/loans_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/ui/ui_fixture.h"
#include "game/domain/loan_arithmetic.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace loans_window_test {
namespace {

using namespace ui_testing;
using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

// The offline fixture logs this id in for the length of a test. The loan rows below are owned by 7
// or by 8, so a rate that ignored ownership would count one default too many.
constexpr u64 LOCAL_PLAYER = 7;

// 10..30 days, 300 gp of capacity per 30 days: a cap of 100 gp at 10 days, 200 at 20.
LoanOffer test_offer() {
  // The cap for a term is planning_capacity * days / 30 less outstanding. With outstanding at 0
  // the tests can use the round caps directly: 300 * 10 / 30 = 100, and 300 * 30 / 30 = 300 at the
  // longest term.
  LoanOffer offer{};
  offer.min_horizon_days = 10;
  offer.max_horizon_days = 30;
  offer.planning_capacity = 300;
  offer.outstanding = 0;
  // Not a multiple of 5, so the 20% the bank counts is not whole: 7.4, which the detail line shows
  // as 7.
  offer.revenue_per_day = 37;
  return offer;
}

// The panel state, the call results and the clock are globals that outlive a test. The fixtures
// call this on both sides of a test, and two table-driven tests call it again for each row so that
// no row inherits the form of the one before.
void reset_loan_state() {
  loan_panel_state = LoanPanelState{};
  client_call_results_clear();
  client_time = 0;
}

// One complete frame of the window alone. The input events are cleared at the end because nothing
// else here consumes them; left in place, a click would be seen again by the next frame. Edits a
// test makes to loan_panel_state take effect when this runs.
void window_frame() {
  ui_new_frame();
  loan_money_supply_window_ui();
  ui_end_frame();
  input_events.clear();
}

// A missing node gives a marker text with its id instead of a null dereference, so the comparison
// fails readably. It does not check the frame: a node last declared earlier still gives its old
// text, so use declared() to test for absence.
std::string text_of(std::string_view id) {
  const Rect* rect = find_node(id);
  return rect ? std::string(rect->text) : "<no node " + std::string(id) + ">";
}

// Finding a node is not enough, because a node can still be found after the frame that last
// declared it. The loading line, for example, is drawn in the first frame and dropped in the
// second; comparing last_frame with the current number tells the two apart.
bool declared(std::string_view id) {
  const Rect* rect = find_node(id);
  return rect && rect->last_frame == ui_frame_number;
}

// Drives the window by writing loan_panel_state directly, with no server. The session's player id
// is saved before it is replaced and put back before the base fixture shuts down, so later tests
// see the id they started with.
class Loans_Window_Test : public UI_Draw_Test {
 protected:
  void SetUp() override {
    UI_Draw_Test::SetUp();
    reset_loan_state();
    saved_player_ = client_session.localplayer_id;
    client_session.localplayer_id = LOCAL_PLAYER;
  }
  void TearDown() override {
    client_session.localplayer_id = saved_player_;
    reset_loan_state();
    UI_Draw_Test::TearDown();
  }

  // Fills the store by hand rather than through the snapshot call, so the flag has to be set as
  // well: until an offer counts as received, the window shows its loading line instead of the
  // form.
  void offer(const LoanOffer& o) {
    loan_panel_state.offer = o;
    loan_panel_state.offer_received = true;
  }
  // True means the node could be clicked, not that the button acted on it: a disabled Borrow
  // returns true as well. Check the effect separately, through the state, the log or
  // borrow_lines().
  bool click(std::string_view id) { return click_node(id, window_frame); }
  size_t borrow_lines() const { return log_.count_containing("Loan borrow requested"); }

  u64 saved_player_ = 0;
};

TEST_F(Loans_Window_Test, TheWindowIsStableAndRestoresTheStyleAndShowsLoadingBeforeAnOffer) {
  // The style values are globals shared by whatever is drawn next. They are copied before the
  // first frame and compared after two, so both the loading branch and the form branch have to
  // restore what they change.
  const UILayout layout = ui_style_layout;
  const UISizing sizing_y = ui_style_sizing_y;
  const UIOffAxisLayout offaxis = ui_style_offaxis_layout;
  const f32 font = ui_style_font, margin = ui_style_margin, padding = ui_style_padding;
  const f32 inset = ui_style_nine_patch_inset;
  window_frame();
  const Rect* window = node("Money Supply");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->window_sizing, UIWindowSizing::STABLE);
  EXPECT_EQ(window->stable_content_size.x, 640);
  EXPECT_EQ(window->stable_content_size.y, 520);
  EXPECT_EQ(text_of("money-supply-offer-loading"), "Loading loan offer...");
  EXPECT_FALSE(declared("money-supply-loan-submit"));

  offer(test_offer());
  window_frame();
  EXPECT_FALSE(declared("money-supply-offer-loading"));
  EXPECT_TRUE(declared("money-supply-loan-submit"));
  EXPECT_EQ(text_of("loan-money-supply-sub"), "Central-bank loan origination and money-supply controls.");
  // A node's size includes its margin on both sides, so the margin is taken off twice to get the
  // drawn 220 by 20.
  for (std::string_view slider : {"money-supply-loan-amt-slider", "money-supply-loan-hz-slider",
                                  "money-supply-loan-pay-slider"}) {
    const Rect* rect = find_node(slider);
    ASSERT_NE(rect, nullptr) << slider;
    EXPECT_EQ(rect->size.x - 2 * rect->margin, 220) << slider;
    EXPECT_EQ(rect->size.y - 2 * rect->margin, 20) << slider;
  }
  EXPECT_EQ(text_of("money-supply-loan-amt-u10"), "+10");
  EXPECT_EQ(text_of("money-supply-loan-amt-d10"), "-10");
  EXPECT_EQ(text_of("money-supply-loan-submit"), "Borrow");
  EXPECT_EQ(ui_style_layout, layout);
  EXPECT_EQ(ui_style_sizing_y, sizing_y);
  EXPECT_EQ(ui_style_offaxis_layout, offaxis);
  EXPECT_EQ(ui_style_font, font);
  EXPECT_EQ(ui_style_margin, margin);
  EXPECT_EQ(ui_style_padding, padding);
  EXPECT_EQ(ui_style_nine_patch_inset, inset);
}

// The first form frame lifts or lowers the horizon into the offer, and an unchosen payment
// becomes the minimum for the values the frame ends with.
TEST_F(Loans_Window_Test, TheFirstFrameClampsTheHorizonAndChoosesTheMinimumPayment) {
  // The values before the frame and those expected after it. An installment of -1 stands for a
  // payment not chosen yet. In the third row the term is kept at 20 days, whose cap is 300 * 20 /
  // 30 = 200, so 500 becomes 200; in the second, 60 is under the 30-day cap of 300 and stays.
  struct Case {
    s64 horizon, amount, installment;
    s64 horizon_after, amount_after;
  };
  const Case cases[] = {
      {0, 0, -1, 10, 0},     // lifted to the shortest term; no principal, no payment
      {45, 60, -1, 30, 60},  // lowered to the longest term
      {20, 500, -1, 20, 200},  // inside the offer: kept; the amount is cut to the term's cap
      {-3, -5, -1, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "horizon " << c.horizon << " amount " << c.amount);
    reset_loan_state();
    offer(test_offer());
    loan_panel_state.horizon_days = c.horizon;
    loan_panel_state.amount = c.amount;
    loan_panel_state.installment = c.installment;
    window_frame();
    EXPECT_EQ(loan_panel_state.horizon_days, c.horizon_after);
    EXPECT_EQ(loan_panel_state.amount, c.amount_after);
    // Computed from the values after clamping. The rate depends on amount and term, and the
    // minimum payment on all three, so a window that priced the loan before clamping would fail
    // here.
    const s32 rate = loan_rate_bps_for(c.amount_after, c.horizon_after, test_offer(), 0);
    EXPECT_EQ(loan_panel_state.rate_bps, rate);
    const s64 minimum = loan_minimum_installment(c.amount_after, rate, c.horizon_after);
    EXPECT_EQ(loan_panel_state.installment, minimum);
    // The minimum is 0 exactly when there is no principal, which also keeps the comparison above
    // from passing on zeros for a real loan.
    EXPECT_EQ(c.amount_after == 0, minimum == 0);
    EXPECT_EQ(text_of("money-supply-loan-hz-val"), tprint("% days", c.horizon_after));
    EXPECT_EQ(text_of("money-supply-loan-amt-val"), tprint("% gp", c.amount_after));
    EXPECT_EQ(text_of("money-supply-loan-pay-val"), tprint("% gp/day", minimum));
    EXPECT_EQ(text_of("money-supply-loan-rate-val"), std::string(loan_rate_percent_text(rate)));
  }
}

// A chosen payment stays inside its new bounds; one above the ceiling comes down to it.
TEST_F(Loans_Window_Test, AChosenPaymentStaysWhileInsideItsBounds) {
  offer(test_offer());
  loan_panel_state.horizon_days = 20;
  loan_panel_state.amount = 200;
  window_frame();
  const s64 rate = loan_panel_state.rate_bps;
  const s64 minimum = loan_minimum_installment(200, rate, 20);
  const s64 ceiling = loan_installment_ceiling(200, rate, 20);
  // Needs a strict gap, so that minimum + 1 lies between the bounds and equals neither. Otherwise
  // a payment pulled to a bound could pass for one that was kept.
  ASSERT_LT(minimum + 1, ceiling);
  loan_panel_state.installment = minimum + 1;
  window_frame();
  EXPECT_EQ(loan_panel_state.installment, minimum + 1);
  // Amount and term have not changed since the first frame, so the rate and both bounds computed
  // above still hold for this frame and the next.
  loan_panel_state.installment = ceiling + 50;
  window_frame();
  EXPECT_EQ(loan_panel_state.installment, ceiling);
  // A payment below the minimum is raised to it, just as an unchosen one is.
  loan_panel_state.installment = 0;
  window_frame();
  EXPECT_EQ(loan_panel_state.installment, minimum);
}

TEST_F(Loans_Window_Test, TheTenButtonsStepTheAmountInsideZeroToTheCap) {
  // The 10-day cap is 100, so 95 + 10 = 105 is cut to 100, and 5 - 10 = -5 stops at 0. The first
  // row shows that a step at the cap changes nothing.
  struct Case {
    s64 amount;
    const char* button;
    s64 after;
  };
  const Case cases[] = {
      {100, "money-supply-loan-amt-u10", 100},  // at the cap of 100 gp for 10 days
      {95, "money-supply-loan-amt-u10", 100},
      {50, "money-supply-loan-amt-u10", 60},
      {5, "money-supply-loan-amt-d10", 0},
      {50, "money-supply-loan-amt-d10", 40},
  };
  offer(test_offer());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " " << c.button);
    loan_panel_state.horizon_days = 10;
    loan_panel_state.amount = c.amount;
    // Settles the clamps and lays the buttons out for the click that follows. On the first pass no
    // frame has been drawn yet, so there would be no node to click.
    window_frame();
    ASSERT_TRUE(click(c.button));
    EXPECT_EQ(loan_panel_state.amount, c.after);
    EXPECT_EQ(text_of("money-supply-loan-amt-val"), tprint("% gp", c.after));
    const s64 minimum = loan_minimum_installment(c.after, loan_panel_state.rate_bps, 10);
    // A lower bound only: the panel is not reset between rows, so the payment carries over from
    // the row before and may lie above the new minimum.
    EXPECT_GE(loan_panel_state.installment, minimum) << "the payment follows the new amount";
  }
  EXPECT_EQ(borrow_lines(), 0u);
}

// Amount 0 and an offer without any term both leave Borrow inert and ask for a principal.
TEST_F(Loans_Window_Test, WithoutAPrincipalBorrowIsDisabledAndTheQuoteAsksForOne) {
  // A longest term of 0 or -4 days lies below the shortest term of 10. No term can then be
  // borrowed over, and the requested 50 is expected to drop to 0, which puts these rows in the
  // same state as the plain amount 0.
  struct Case {
    const char* name;
    s64 max_horizon, amount;
  };
  const Case cases[] = {{"amount 0", 30, 0}, {"offer without terms", 0, 50}, {"negative max horizon", -4, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_loan_state();
    LoanOffer o = test_offer();
    o.max_horizon_days = c.max_horizon;
    offer(o);
    loan_panel_state.amount = c.amount;
    window_frame();
    EXPECT_EQ(loan_panel_state.amount, 0);
    EXPECT_EQ(text_of("money-supply-loan-preview"), "Choose a principal above 0 gp to generate a repayment quote.");
    EXPECT_FALSE(declared("money-supply-loan-debt-chart-title")) << "no chart without a principal";
    // The term is read back from the panel instead of being written out, because this test does
    // not fix which horizon the form settles on when the offer has no valid term.
    const s32 rate = loan_rate_bps_for(0, loan_panel_state.horizon_days, o, 0);
    EXPECT_EQ(text_of("money-supply-loan-rate-val"), std::string(loan_rate_percent_text(rate)))
        << "the rate row still shows the rate for amount 0";
    // The click itself has to succeed, or the missing log line would prove nothing about the
    // button being disabled.
    ASSERT_TRUE(click("money-supply-loan-submit"));
    EXPECT_EQ(borrow_lines(), 0u) << "a disabled Borrow reports no click";
  }
}

TEST_F(Loans_Window_Test, TheTextLinesShowTheQuoteAndTheOffersTerms) {
  LoanOffer o = test_offer();
  // A hundred times the usual capacity, so that 15000 fits under the cap and the loan is large
  // enough to earn whole gold in interest. The 40 outstanding keeps the caps from being plain
  // multiples of the capacity.
  o.planning_capacity = 30000;
  o.outstanding = 40;
  offer(o);
  loan_panel_state.horizon_days = 20;
  loan_panel_state.amount = 15000;
  loan_panel_state.message = string_view_of("Loan approved.");
  window_frame();
  // 20 days of 30000 gp per 30 less the 40 outstanding: 19960; the longest term 29960.
  const s64 rate = loan_panel_state.rate_bps;
  EXPECT_EQ(rate, loan_rate_bps_for(15000, 20, o, 0));
  const s64 pay = loan_panel_state.installment;
  const s64 minimum = loan_minimum_installment(15000, rate, 20);
  // No payment was set, so the form picks the minimum. The quote line therefore prints the same
  // number as payment and as minimum.
  EXPECT_EQ(pay, minimum);
  const Loan_Schedule quote = loan_simulate_schedule(15000, rate, 20, pay);
  // With zero interest the principal and the total repaid would be the same number, and lines that
  // mixed them up would still match.
  ASSERT_GT(quote.total_interest, 0);
  const std::string percent(loan_rate_percent_text(rate));
  EXPECT_EQ(text_of("money-supply-loan-max"), "Max available: 19960 gp over 20 days");
  EXPECT_EQ(text_of("money-supply-loan-preview"),
            tprint("Repays % gp/day, clear on day %  --  % gp total, of which % gp is interest", pay,
                   quote.days_to_clear, 15000 + quote.total_interest, quote.total_interest));
  EXPECT_EQ(text_of("money-supply-loan-action-message"), "Loan approved.");
  EXPECT_EQ(text_of("money-supply-loan-tech-basis"),
            "Offer basis: 30000 gp capacity per 30 days; 40 gp already outstanding.");
  EXPECT_EQ(text_of("money-supply-loan-tech-limits"),
            "Limits: terms 10-30 days; selected-term cap 19960 gp; longest-term cap 29960 gp.");
  EXPECT_EQ(text_of("money-supply-loan-tech-quote"),
            tprint("Quote: principal 15000 gp; total-life rate % bps (%); payment % gp/day (minimum %); interest % gp; "
                   "% gp repaid over % days. Rate is total over the loan, not annualized.",
                   rate, percent, pay, minimum, quote.total_interest, 15000 + quote.total_interest, quote.days_to_clear));
  // 20% of 37 is 7.4, shown as whole gold. The installment is appended from the state because it
  // follows from the computed rate.
  EXPECT_EQ(text_of("money-supply-loan-tech-service"),
            "Ability to pay: 37 gp/day revenue, of which the bank counts 20% (7 gp/day) against the " +
                std::to_string(pay) + " gp/day installment.");
  // The day named here is the chosen term of 20, not the offer's longest of 30.
  EXPECT_EQ(text_of("money-supply-loan-tech-servicing"),
            "Servicing: your payment is collected each day, covering that day's interest first and principal with the "
            "rest. Falling short leaves the shortfall owed rather than defaulting; only reaching day 20 with a "
            "balance does that. Pay off outright from Finance at any time.");
  EXPECT_TRUE(declared("money-supply-loan-debt-chart-title"));
  const Rect* body = find_node("loan-money-supply-body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(find_node("money-supply-loan-max")->parent, body) << "the lines scroll with the form";
  EXPECT_NE(find_node("money-supply-loan-submit")->parent, body) << "Borrow stays under the scrolling body";
}

// Only DEFAULTED loans of the asking player raise the rate, 200 bps each.
TEST_F(Loans_Window_Test, TheRateCountsOnlyTheOwnersDefaultedLoans) {
  // Player 7 has two defaults among four loans, player 8 has one, and player 9 has no loans at
  // all, so the expected counts are 2, 1 and 0.
  struct Loan_Row {
    u64 id, owner;
    LOAN_STATUS status;
  };
  Array<PlayerLoan> loans;
  for (const Loan_Row& row : {Loan_Row{1, LOCAL_PLAYER, LOAN_STATUS::DEFAULTED},
                              Loan_Row{2, LOCAL_PLAYER, LOAN_STATUS::DEFAULTED},
                              Loan_Row{3, LOCAL_PLAYER, LOAN_STATUS::ACTIVE},
                              Loan_Row{4, LOCAL_PLAYER, LOAN_STATUS::PAID_OFF},
                              Loan_Row{5, LOCAL_PLAYER + 1, LOAN_STATUS::DEFAULTED}}) {
    PlayerLoan loan{};
    loan.id = player_loan_id{row.id};
    loan.owner_id = player_id{row.owner};
    loan.status = row.status;
    array_add(loans, loan);
  }
  client_apply_loan_snapshot(loans);
  const LoanOffer o = test_offer();
  EXPECT_EQ(client_loan_calculate_rate_bps(LOCAL_PLAYER, 100, 10, o), loan_rate_bps_for(100, 10, o, 2));
  EXPECT_EQ(client_loan_calculate_rate_bps(LOCAL_PLAYER + 1, 100, 10, o), loan_rate_bps_for(100, 10, o, 1));
  EXPECT_EQ(client_loan_calculate_rate_bps(LOCAL_PLAYER + 2, 100, 10, o), loan_rate_bps_for(100, 10, o, 0));
  // Pins the size of the surcharge: two defaults at 200 bps make 400. The comparisons above would
  // hold for any surcharge, since both sides use the same function.
  EXPECT_EQ(loan_rate_bps_for(100, 10, o, 2), loan_rate_bps_for(100, 10, o, 0) + 400);

  offer(o);
  // The term is left alone and is clamped to the shortest, 10 days. Its cap is exactly 100, so the
  // amount survives and the rate can be compared with the one computed above.
  loan_panel_state.amount = 100;
  window_frame();
  EXPECT_EQ(loan_panel_state.rate_bps, loan_rate_bps_for(100, 10, o, 2)) << "the form asks for the local player";
}

// Without a server the click is logged with submitted=false and nothing else changes.
TEST_F(Loans_Window_Test, AnOfflineBorrowIsOnlyLogged) {
  offer(test_offer());
  loan_panel_state.amount = 50;
  loan_panel_state.message = string_view_of("Earlier result.");
  window_frame();
  // Copied after a frame has clamped the form and chosen the payment, so any later difference
  // comes from the click and not from the first-frame adjustments.
  const LoanPanelState before = loan_panel_state;
  ASSERT_TRUE(click("money-supply-loan-submit"));
  // offer_max is the cap of the selected term, 100 for 10 days, not the 300 of the longest one.
  EXPECT_EQ(log_.count_containing(tprint("Loan borrow requested form=money-supply amount=50 horizon=10 payment=% "
                                         "offer_max=100 submitted=false",
                                         before.installment)),
            1u);
  // Counts any borrow line, so a second one with different values would be caught too.
  EXPECT_EQ(borrow_lines(), 1u);
  EXPECT_EQ(loan_panel_state.amount, before.amount);
  EXPECT_EQ(loan_panel_state.horizon_days, before.horizon_days);
  EXPECT_EQ(loan_panel_state.installment, before.installment);
  EXPECT_EQ(loan_panel_state.rate_bps, before.rate_bps);
  EXPECT_EQ(loan_panel_state.offer_requested_at, before.offer_requested_at);
  EXPECT_EQ(loan_panel_state.message.view(), "Earlier result.");
  EXPECT_EQ(text_of("money-supply-loan-action-message"), "Earlier result.");
}

// Against a stand-in server logged in as player 7.
class Loans_Window_Wire_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  // A fatal failure in the base SetUp only returns from that call, so it is checked here before
  // the toolkit starts. GoogleTest still runs TearDown after such a failure.
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    start_test_toolkit(1280, 720);
    reset_loan_state();
  }
  void TearDown() override {
    stop_test_toolkit();
    reset_loan_state();
    Client_Calls_Test::TearDown();
  }
  // The window's frame at this client_time (the client's own passes may move the clock).
  static void frame_at(f64 time) {
    client_time = time;
    window_frame();
  }

  // The whole message is compared with this head, so the offer request is expected to carry no
  // arguments.
  const std::string get_offer_ = rpc_head(RPC_CLIENT_ID::GET_LOAN_OFFER);
};

TEST_F(Loans_Window_Wire_Test, AnOpenWindowAsksForTheOfferEveryFiveSecondsAndAtOnceAfterAReset) {
  frame_at(100.0);
  EXPECT_EQ(take_sent(1), std::vector<std::string>{get_offer_}) << "never asked: at once";
  EXPECT_EQ(loan_panel_state.offer_requested_at, 100.0);
  // 4.9 seconds after the request at 100.0 is too early. The next frame, at exactly 5.0 seconds,
  // already asks, so the limit is inclusive.
  frame_at(104.9);
  EXPECT_TRUE(take_sent(0).empty());
  frame_at(105.0);
  EXPECT_EQ(take_sent(1), std::vector<std::string>{get_offer_});
  EXPECT_TRUE(declared("money-supply-offer-loading")) << "still no offer";

  client_apply_loan_offer_snapshot(test_offer());
  client_apply_loan_repayment_result(LOAN_REPAYMENT_RESULT::OK);  // resets the request time
  // One second after the request at 105.0, well inside the interval, so only the reset by the
  // repayment result can explain this request.
  frame_at(106.0);
  EXPECT_EQ(take_sent(1), std::vector<std::string>{get_offer_}) << "a -1 asks at once";
  EXPECT_FALSE(declared("money-supply-offer-loading"));

  // Closed: no frame of the window, so no request however long it stays closed.
  client_time = 200.0;
  // An empty frame without the window. The clock is already far past the interval, which shows
  // that the request comes from drawing the window and not from the passing of time.
  ui_new_frame();
  ui_end_frame();
  EXPECT_TRUE(take_sent(0).empty());
  frame_at(200.0);
  EXPECT_EQ(take_sent(1), std::vector<std::string>{get_offer_}) << "reopened after 94 s: at once";
}

TEST_F(Loans_Window_Wire_Test, BorrowSendsTheApplicationWithTheFormsValues) {
  client_apply_loan_offer_snapshot(test_offer());
  loan_panel_state.horizon_days = 20;
  // Under the 20-day cap of 200, so the clamp leaves it alone.
  loan_panel_state.amount = 150;
  frame_at(10.0);
  // Drains the request made by the first frame, so that the next take_sent sees the application
  // alone.
  ASSERT_EQ(take_sent(1).size(), 1u);  // the offer request
  const s64 minimum = loan_minimum_installment(150, loan_panel_state.rate_bps, 20);
  // The minimum needs the rate, which the frame above computed. Two above it, the payment differs
  // from the default, so the call must carry the player's choice; the check after the next frame
  // confirms that it is not over the ceiling.
  loan_panel_state.installment = minimum + 2;
  frame_at(10.0);
  ASSERT_EQ(loan_panel_state.installment, minimum + 2);
  // The click's frames keep the clock at 10.0. Had it moved on by five seconds, an offer request
  // would be sent alongside the application.
  ASSERT_TRUE(click_node("money-supply-loan-submit", [] { frame_at(10.0); }));
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{rpc_head(RPC_CLIENT_ID::APPLY_FOR_LOAN) +
                                                     args_image(RpcClientApplyForLoanArgs{150, 20, minimum + 2})}));
  EXPECT_EQ(log_count(tprint("Loan borrow requested form=money-supply amount=150 horizon=20 payment=% offer_max=200 "
                             "submitted=true",
                             minimum + 2)),
            1);
  EXPECT_EQ(loan_panel_state.amount, 150) << "the form keeps its values";
  EXPECT_EQ(loan_panel_state.installment, minimum + 2);
}

}  // namespace
}  // namespace loans_window_test
