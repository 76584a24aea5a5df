// The Money Supply window (see loans_window.h).
#include "presentation/economy_panels/loans_window.h"

#include <algorithm>

#include "engine/log/log.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/loan_arithmetic.h"
#include "generated/rpc_client_send.h"
#include "presentation/economy_panels/debt_chart.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace {

// Draws the window in which the local player sets up and requests a loan, rebuilt each frame from
// loan_panel_state. A new offer is asked for when one is due, the form appears once an offer has
// come in, and the Borrow button follows below it. Widgets work directly on amount, horizon and
// payment in that shared state. loan_form_sync_derived then pulls them back inside the offer and
// recomputes the rate, so it has to run after an edit and before the values are read. Borrow turns
// the state into a command and leaves the form as it is.
constexpr f32 LOAN_FORM_ROW_LABEL_WIDTH = 120;
constexpr f32 LOAN_FORM_VALUE_LABEL_WIDTH = 128;
constexpr f32 LOAN_FORM_SLIDER_WIDTH = 220;
constexpr f32 LOAN_FORM_SLIDER_HEIGHT = 20;
constexpr f32 LOAN_WINDOW_TEXT_WIDTH = 620;
constexpr vec2 LOAN_WINDOW_CONTENT_SIZE{640, 520};
constexpr std::string_view LOAN_WINDOW_PREFIX = "money-supply";

void loan_text_line(std::string_view name, f32 text_width) {
  ui_label(name, HUD_WHITE, text_width > 0 ? text_width : 0, UITextAlignment::LEFT, text_width > 0);
}

// A row container laid out left to right with its children centred across it.
void loan_form_row_begin(std::string_view prefix, std::string_view row, std::string_view label) {
  // The left-to-right layout is set just for opening the row and put back at once, while the
  // centring set afterwards stays on for the row's widgets until loan_form_row_end. Each begin
  // therefore needs its end, or the centring carries over into whatever is drawn next.
  const UILayout layout = ui_style_layout;
  ui_style_layout = UILayout::LTR;
  ui_begin_container(hud_text("%-%", prefix, row), CONTAINER_NONE, 0);
  ui_style_layout = layout;
  ui_style_offaxis_layout = UIOffAxisLayout::MIDDLE;
  ui_label(label, HUD_WHITE, LOAN_FORM_ROW_LABEL_WIDTH, UITextAlignment::LEFT, false);
}

void loan_form_row_end() {
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_end_container();
}

void loan_form_value_label(std::string_view name) {
  ui_label(name, HUD_WHITE, LOAN_FORM_VALUE_LABEL_WIDTH, UITextAlignment::RIGHT, false);
}

bool loan_form_step_button(std::string_view name) {
  return ui_button(name, sheet_cell_id{}, true, true, HUD_WHITE, false, false, false);
}

}  // namespace

std::string_view loan_rate_percent_text(s64 rate_bps) {
  // Two digits after the point, the sign kept once in front of a negative rate.
  const char* sign = rate_bps < 0 ? "-" : "";
  // Negating after the cast to unsigned also works for the smallest s64, whose positive
  // counterpart does not fit in s64. A rate of -1205 gives 1205 here, and the sign is printed on
  // its own.
  const u64 magnitude = rate_bps < 0 ? u64(0) - u64(rate_bps) : u64(rate_bps);
  const u64 hundredths = magnitude % 100;
  // Hundredths below 10 need the extra zero: 1205 splits into 12 and 5 and must read 12.05, not
  // 12.5. The percent sign is passed as an argument because % in the format marks a place to fill.
  return hud_text("%%.%%%", sign, magnitude / 100, hundredths < 10 ? "0" : "", hundredths, "%");
}

s32 client_loan_calculate_rate_bps(u64 owner_id, s64 amount, s64 horizon_days, const LoanOffer& offer) {
  s64 defaulted = 0;
  for (const auto& entry : client_player_loans) {
    const PlayerLoan& loan = entry.value;
    if (u64(loan.owner_id) == owner_id && loan.status == LOAN_STATUS::DEFAULTED) defaulted++;
  }
  return loan_rate_bps_for(amount, horizon_days, offer, defaulted);
}

void request_loan_snapshot_for_ui() { send_rpc_get_loan_offer(client_session.server_peer); }

void loan_refresh_offer_if_stale() {
  LoanPanelState& state = loan_panel_state;
  if (state.offer_requested_at >= 0 && client_time - state.offer_requested_at < LOAN_OFFER_REFRESH_SECONDS) return;
  // Stamped when the request goes out, not when the answer comes, so a slow or lost answer still
  // leads to one request per interval instead of one per frame. Asked at 10.0, the next request
  // goes out at 15.0 or later.
  state.offer_requested_at = client_time;
  request_loan_snapshot_for_ui();
}

void loan_form_sync_derived(const LoanOffer& offer) {
  LoanPanelState& state = loan_panel_state;
  // The horizon has to be settled first, since the cap, the rate and the payment bounds below are
  // all computed from it. With terms of 10 to 60 days, 5 becomes 10 and 90 becomes 60.
  if (!loan_offer_horizon_in_range(offer, state.horizon_days)) {
    state.horizon_days = std::min(std::max(state.horizon_days, offer.min_horizon_days), offer.max_horizon_days);
  }
  const s64 cap = loan_offer_max_for_horizon(offer, state.horizon_days);
  // Callers may step the amount past either end and rely on this: 5 less 10 gives -5 and comes
  // back as 0, and 995 plus 10 under a cap of 1000 comes back as 1000.
  state.amount = std::min(std::max(state.amount, s64{0}), cap);
  state.rate_bps = client_loan_calculate_rate_bps(client_session.localplayer_id, state.amount, state.horizon_days, offer);
  const s64 minimum = loan_minimum_installment(state.amount, state.rate_bps, state.horizon_days);
  const s64 ceiling = loan_installment_ceiling(state.amount, state.rate_bps, state.horizon_days);
  if (state.installment < 0) state.installment = minimum;
  // The upper bound is not allowed below the lower one: with a minimum of 50 and a ceiling of 40
  // the payment becomes 50. With bounds of 20 to 100 a payment of 30 stays, and it rises to 40
  // once the minimum does.
  state.installment = std::min(std::max(state.installment, minimum), std::max(ceiling, minimum));
}

void loan_money_supply_window_ui() {
  loan_refresh_offer_if_stale();

  // The style is shared by all drawing code, so the copy taken here is put back at the end;
  // without that the settings below would reach whatever is drawn after this window.
  const UI_Style saved = ui_style();
  ui_style_anchor = UIAnchor::NONE;
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_style_colours = UIColourScheme{{0, 0, 0, 0}, {1.0f, 0.647f, 0.0f, 0.2f}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  ui_style_font = 12;
  ui_style_margin = 1;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 4;

  if (ui_begin_window("Money Supply", ui_style_layout, UIWindowSizing::STABLE, LOAN_WINDOW_CONTENT_SIZE)) {
    // Until an offer has been received there are no limits to clamp the form to, so neither the
    // form nor its sync runs.
    if (loan_panel_state.offer_received) {
      loan_money_supply_contents_ui(loan_panel_state.offer);
    } else {
      ui_label("Loading loan offer...###money-supply-offer-loading", HUD_WHITE, LOAN_WINDOW_TEXT_WIDTH,
               UITextAlignment::LEFT, true);
    }
  }
  ui_end_window();

  ui_set_style(saved);
}

void loan_money_supply_contents_ui(const LoanOffer& offer) {
  ui_label("Central-bank loan origination and money-supply controls.###loan-money-supply-sub", HUD_WHITE,
           LOAN_WINDOW_CONTENT_SIZE.x, UITextAlignment::LEFT, true);

  ui_style_layout = UILayout::TTB;
  const UISizing sizing_y = ui_style_sizing_y;
  // GROW is meant for the scrolling body alone and is undone once it is open, so the widgets
  // inside keep the earlier vertical sizing.
  ui_style_sizing_y = UISizing::GROW;
  ui_begin_container("loan-money-supply-body", SCROLL, 0);
  ui_style_sizing_y = sizing_y;
  loan_borrow_form_fields_ui(LOAN_WINDOW_PREFIX, offer, LOAN_WINDOW_TEXT_WIDTH, true, true, true, true);
  ui_end_container();

  ui_style_offaxis_layout = UIOffAxisLayout::MIDDLE;
  loan_borrow_submit_ui(LOAN_WINDOW_PREFIX, offer);
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;

  // A small gap under the button.
  const f32 margin = ui_style_margin, padding = ui_style_padding;
  ui_style_margin = 0;
  ui_style_padding = 1;
  ui_begin_container("loan-money-supply-footer-bottom-inset", CONTAINER_NONE, 0);
  ui_end_container();
  ui_style_margin = margin;
  ui_style_padding = padding;
}

// Rows are drawn top to bottom and each edit is synced before the next widget, so later rows and
// texts already work with the new values. A number printed before the button that changes it
// catches up in the next frame.
void loan_borrow_form_fields_ui(std::string_view prefix, const LoanOffer& offer, f32 text_width, bool show_preview,
                                bool show_message, bool show_details, bool show_chart) {
  LoanPanelState& state = loan_panel_state;
  loan_form_sync_derived(offer);
  // The cap of the horizon the frame began with serves the whole frame.
  const s64 cap = loan_offer_max_for_horizon(offer, state.horizon_days);

  loan_form_row_begin(prefix, "loan-amount", "Amount ");
  if (ui_slider(hud_text("%-loan-amt-slider", prefix), state.amount, 0, cap, LOAN_FORM_SLIDER_WIDTH,
                LOAN_FORM_SLIDER_HEIGHT))
    loan_form_sync_derived(offer);
  loan_form_value_label(hud_text("% gp###%-loan-amt-val", state.amount, prefix));
  if (loan_form_step_button(hud_text("-10###%-loan-amt-d10", prefix))) {
    state.amount -= 10;
    loan_form_sync_derived(offer);
  }
  if (loan_form_step_button(hud_text("+10###%-loan-amt-u10", prefix))) {
    state.amount += 10;
    loan_form_sync_derived(offer);
  }
  loan_form_row_end();

  loan_form_row_begin(prefix, "loan-horizon", "Horizon ");
  if (ui_slider(hud_text("%-loan-hz-slider", prefix), state.horizon_days, offer.min_horizon_days,
                offer.max_horizon_days, LOAN_FORM_SLIDER_WIDTH, LOAN_FORM_SLIDER_HEIGHT))
    loan_form_sync_derived(offer);
  loan_form_value_label(hud_text("% days###%-loan-hz-val", state.horizon_days, prefix));
  loan_form_row_end();

  // Taken after the amount and horizon rows so that the slider gets the bounds that belong to this
  // frame's edits. The slider's upper end has the same guard as in loan_form_sync_derived, which
  // keeps the range from inverting when the ceiling is under the minimum.
  const s64 minimum = loan_minimum_installment(state.amount, state.rate_bps, state.horizon_days);
  const s64 ceiling = loan_installment_ceiling(state.amount, state.rate_bps, state.horizon_days);
  loan_form_row_begin(prefix, "loan-payment", "Payment ");
  if (ui_slider(hud_text("%-loan-pay-slider", prefix), state.installment, minimum, std::max(minimum, ceiling),
                LOAN_FORM_SLIDER_WIDTH, LOAN_FORM_SLIDER_HEIGHT))
    loan_form_sync_derived(offer);
  loan_form_value_label(hud_text("% gp/day###%-loan-pay-val", state.installment, prefix));
  loan_form_row_end();

  loan_form_row_begin(prefix, "loan-rate", "Rate ");
  loan_form_value_label(hud_text("%###%-loan-rate-val", loan_rate_percent_text(state.rate_bps), prefix));
  loan_form_row_end();

  ui_style_layout = UILayout::TTB;
  if (show_chart) loan_debt_curve_ui(prefix);
  loan_text_line(hud_text("Max available: % gp over % days###%-loan-max", cap, state.horizon_days, prefix), text_width);

  const Loan_Schedule schedule =
      loan_simulate_schedule(state.amount, state.rate_bps, state.horizon_days, state.installment);
  // The total is principal plus simulated interest: 1000 gp with 120 gp of interest reads as 1120
  // gp. Below 1 gp there is no loan to quote, so a prompt takes its place.
  const std::string_view quote =
      state.amount < 1 ? std::string_view{"Choose a principal above 0 gp to generate a repayment quote."}
                       : hud_text("Repays % gp/day, clear on day %  --  % gp total, of which % gp is interest",
                                  state.installment, schedule.days_to_clear, state.amount + schedule.total_interest,
                                  schedule.total_interest);
  if (!quote.empty() || show_preview) loan_text_line(hud_text("%###%-loan-preview", quote, prefix), text_width);

  if (show_message) loan_text_line(hud_text("%###%-loan-action-message", state.message.view(), prefix), text_width);

  if (!show_details) return;
  const s64 longest_cap = loan_offer_max_for_horizon(offer, offer.max_horizon_days);
  const s64 final_minimum = loan_minimum_installment(state.amount, state.rate_bps, state.horizon_days);
  loan_text_line(hud_text("Offer basis: % gp capacity per % days; % gp already outstanding.###%-loan-tech-basis",
                          offer.planning_capacity, LOAN_REVENUE_PLANNING_DAYS, offer.outstanding, prefix),
                 text_width);
  loan_text_line(hud_text("Limits: terms %-% days; selected-term cap % gp; longest-term cap % gp.###%-loan-tech-limits",
                          offer.min_horizon_days, offer.max_horizon_days, cap, longest_cap, prefix),
                 text_width);
  loan_text_line(hud_text("Quote: principal % gp; total-life rate % bps (%); payment % gp/day (minimum %); interest % "
                          "gp; % gp repaid over % days. Rate is total over the loan, not annualized.###%-loan-tech-quote",
                          state.amount, state.rate_bps, loan_rate_percent_text(state.rate_bps), state.installment,
                          final_minimum, schedule.total_interest, state.amount + schedule.total_interest,
                          schedule.days_to_clear, prefix),
                 text_width);
  // Counted in double precision and truncated toward zero, as the bank underwrites it.
  const s64 counted_revenue = static_cast<s64>(static_cast<f64>(offer.revenue_per_day) * LOAN_UNDERWRITING_INCOME_SHARE);
  // The 20 in this text is a literal, separate from LOAN_UNDERWRITING_INCOME_SHARE, so a change to
  // that share has to be repeated here.
  loan_text_line(hud_text("Ability to pay: % gp/day revenue, of which the bank counts %% (% gp/day) against the % "
                          "gp/day installment.###%-loan-tech-service",
                          offer.revenue_per_day, 20, "%", counted_revenue, state.installment, prefix),
                 text_width);
  loan_text_line(hud_text("Servicing: your payment is collected each day, covering that day's interest first and "
                          "principal with the rest. Falling short leaves the shortfall owed rather than defaulting; "
                          "only reaching day % with a balance does that. Pay off outright from Finance at any "
                          "time.###%-loan-tech-servicing",
                          state.horizon_days, prefix),
                 text_width);
}

void loan_borrow_submit_ui(std::string_view prefix, const LoanOffer& offer) {
  LoanPanelState& state = loan_panel_state;
  const s64 cap = loan_offer_max_for_horizon(offer, state.horizon_days);
  // This function does not sync the form, so it checks the limits itself, against a cap worked out
  // anew for the current horizon. A failed check leaves the button drawn but disabled; an amount
  // of 0 is enough for that.
  const bool usable = state.amount > 0 && state.amount <= cap && loan_offer_horizon_in_range(offer, state.horizon_days);
  if (!ui_button(hud_text("Borrow###%-loan-submit", prefix), sheet_cell_id{}, true, usable, HUD_WHITE, false, false,
                 false))
    return;
  const GameCommand command = make_apply_for_loan_command(state.amount, state.horizon_days, state.installment);
  const bool submitted = submit_game_command(&command);
  log_info(Log_Subsystem::ECONOMY, "Loan borrow requested form=% amount=% horizon=% payment=% offer_max=% submitted=%",
           prefix, state.amount, state.horizon_days, state.installment, cap, submitted);
}
