#pragma once
// The "Money Supply" window: the local player's loan offer kept fresh while the window is open,
// the borrow form (amount, horizon and daily payment inside the offer's limits, the rate, the
// debt chart, the quote and the offer's terms) and Borrow, sent as APPLY_FOR_LOAN. Its state is
// loan_panel_state (targets/client/stores/panel_states.h), whose form values outlive the window.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

// Asks again when never asked (offer_requested_at < 0) or 5 s of client_time after the last ask.
inline constexpr f64 LOAN_OFFER_REFRESH_SECONDS = 5.0;

// "12.05%" for 1205 bps: whole percent, a point, two digits. In the UI frame's text storage.
std::string_view loan_rate_percent_text(s64 rate_bps);

// The rate the server would quote: the shared rate rule with the defaulted loans of `owner_id`
// among the client's copies of the player's loans.
s32 client_loan_calculate_rate_bps(u64 owner_id, s64 amount, s64 horizon_days, const LoanOffer& offer);

// The loan UI port: sends get_loan_offer; the answer arrives as LOAN_OFFER_SNAPSHOT.
void request_loan_snapshot_for_ui();
void loan_refresh_offer_if_stale();

// Clamps the form to the offer (horizon, then amount to the horizon's cap) and recomputes the
// rate and the payment's bounds; a chosen payment stays while it lies inside them.
void loan_form_sync_derived(const LoanOffer& offer);

// The window, once per frame while the HUD's "Money Supply" toggle is on.
void loan_money_supply_window_ui();
void loan_money_supply_contents_ui(const LoanOffer& offer);
// The form's rows and the text lines under them; ids start with `prefix`. Lines wrap at
// text_width when it is positive.
void loan_borrow_form_fields_ui(std::string_view prefix, const LoanOffer& offer, f32 text_width, bool show_preview,
                                bool show_message, bool show_details, bool show_chart);
void loan_borrow_submit_ui(std::string_view prefix, const LoanOffer& offer);
