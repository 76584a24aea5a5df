// The Finance window's loans section (see finance_panel.h).
#include "presentation/economy_panels/finance_panel.h"

#include "engine/array.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/economy_panels/loans_window.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace {

// Lists the local player's loans in a table and sends a repayment when Pay is clicked.
// loan_finance_section_ui copies the player's own loans out of client_player_loans, draws a row
// for each copy and hands the clicked one to loan_request_repayment, which submits the command and
// logs whether it was accepted for sending. No loan is changed here; the rows follow the store,
// and the result text is read from loan_panel_state.
std::string_view loan_status_name(LOAN_STATUS status) {
  switch (status) {
    case LOAN_STATUS::ACTIVE: return "Active";
    case LOAN_STATUS::PAID_OFF: return "Paid off";
    case LOAN_STATUS::DEFAULTED: return "Defaulted";
  }
  return "Unknown";
}

// An amount of 0 asks the server to repay the whole balance, as far as the player's gold goes.
void loan_request_repayment(const PlayerLoan& loan) {
  // The loan id is all that identifies the debt to the server. The outstanding amount goes to the
  // log as it was drawn and isn't part of the command.
  const GameCommand command = make_repay_loan_command(u64(loan.id), 0);
  const bool submitted = submit_game_command(&command);
  log_info(Log_Subsystem::ECONOMY, "Loan payment requested loan=% outstanding=% submitted=%", u64(loan.id),
           loan.outstanding, submitted);
}

}  // namespace

void loan_finance_section_ui() {
  ui_heading("Loans###finance-loan-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);

  // Copies, so that a click acts on the row as drawn whatever the store does meanwhile.
  Array<PlayerLoan> loans;
  // The allocator is set before the first array_add, so that the list grows in the frame's
  // temporary storage and needs no freeing.
  loans.allocator = temporary_allocator();
  for (const auto& entry : client_player_loans)
    if (u64(entry.value.owner_id) == client_session.localplayer_id) array_add(loans, entry.value);

  // ui_end_table is reached just when ui_begin_table returned true; the calls must stay paired
  // that way if this branch is reworked.
  if (loans.count == 0) {
    ui_label("No loans yet.###finance-loan-empty", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  } else if (ui_begin_table("finance-loan-table")) {
    ui_table_column("Outstanding", 92, UITableAlignment::RIGHT);
    ui_table_column("Rate", 62, UITableAlignment::RIGHT);
    ui_table_column("Matures day", 90, UITableAlignment::RIGHT);
    ui_table_column("Status", 86, UITableAlignment::LEFT);
    ui_table_column("", 72, UITableAlignment::LEFT);
    // Keys use the position in this filtered list, not the loan id, so a row's keys depend on
    // which loans come before it.
    for (s64 k = 0; k < loans.count; k++) {
      const PlayerLoan& loan = loans[k];
      ui_table_next_row();
      ui_table_cell(hud_text("%###finance-loan-outstanding-%", loan.outstanding, k), HUD_WHITE);
      ui_table_cell(hud_text("%###finance-loan-rate-%", loan_rate_percent_text(loan.rate_bps), k), HUD_WHITE);
      // The maturity day is derived, not stored: a loan taken on day 12 for 30 days shows 42.
      ui_table_cell(hud_text("%###finance-loan-maturity-%", loan.origination_day + loan.horizon_days, k), HUD_WHITE);
      ui_table_cell(hud_text("%###finance-loan-status-%", loan_status_name(loan.status), k), HUD_WHITE);
      ui_table_begin_widget_cell();
      // A defaulted loan still owes, so it can still be paid.
      const bool payable = loan.outstanding > 0;
      // With nothing outstanding the button is still drawn but disabled, which keeps the column
      // filled for paid-off loans.
      if (ui_button(hud_text("Pay###finance-loan-repay-%", k), {}, true, payable, HUD_WHITE, false, false, false))
        loan_request_repayment(loan);
      ui_table_end_widget_cell();
    }
    ui_end_table();
  }

  // Stands outside the table branch, so a result is still shown when the player has no loans. An
  // empty message draws no label.
  const std::string_view message = loan_panel_state.message.view();
  if (!message.empty())
    ui_label(hud_text("%###finance-loan-action-message", message), HUD_WHITE, 0, UITextAlignment::LEFT, false);
}
