// The Politics window's contracts tab and evaluation panel (see contracts_panel.h).
#include "presentation/economy_panels/contracts_panel.h"

#include <algorithm>
#include <string>

#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/player_contract_terms.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace {

// Draws the contracts tabs from the client's contract store and turns clicks into commands or
// local panel state. politics_contracts_ui puts the waiting and result lines above the tabs, then
// runs the list or the proposal form; the list walks client_player_contracts and gives a shown
// contract its heading, terms, action buttons and, if it is the evaluated one, its assessment
// rows. These functions share politics_panel_state. Accept, reject and break go through
// politics_submit_contract_command, which raises pending and so disables those buttons, while
// Evaluate and the assessment clicks change local state and send nothing.
void contracts_label(std::string_view text) { ui_label(text, HUD_WHITE, 0, UITextAlignment::LEFT, false); }

// Framed, white, never selected; a disabled one is drawn but never clicks.
bool contracts_button(std::string_view name, bool enabled) {
  return ui_button(name, {}, true, enabled, HUD_WHITE, false, false, false);
}


// UNKNOWN has no case of its own and gets its text from the default, as does a value outside the
// enum.
std::string_view contracts_assessment_name(CONTRACT_TERM_ASSESSMENT assessment) {
  switch (assessment) {
    case CONTRACT_TERM_ASSESSMENT::SATISFIED: return "Satisfied";
    case CONTRACT_TERM_ASSESSMENT::BREACHED: return "Breached";
    case CONTRACT_TERM_ASSESSMENT::NOT_APPLICABLE: return "N/A";
    default: return "Unknown";
  }
}

// Repeated clicks cycle Unknown, Satisfied, Breached, N/A and back to Unknown. The default is what
// closes the cycle: it takes NOT_APPLICABLE, and a stray value, back to UNKNOWN.
CONTRACT_TERM_ASSESSMENT contracts_next_assessment(CONTRACT_TERM_ASSESSMENT assessment) {
  switch (assessment) {
    case CONTRACT_TERM_ASSESSMENT::UNKNOWN: return CONTRACT_TERM_ASSESSMENT::SATISFIED;
    case CONTRACT_TERM_ASSESSMENT::SATISFIED: return CONTRACT_TERM_ASSESSMENT::BREACHED;
    case CONTRACT_TERM_ASSESSMENT::BREACHED: return CONTRACT_TERM_ASSESSMENT::NOT_APPLICABLE;
    default: return CONTRACT_TERM_ASSESSMENT::UNKNOWN;
  }
}

// The status decides which buttons exist, so a contract that is neither ACTIVE nor PENDING gets
// none. The contract id in the button keys keeps the same button on two contracts apart.
void contracts_action_buttons(const PlayerContract& contract, u64 local_id) {
  PoliticsPanelState& state = politics_panel_state;
  const u64 id = static_cast<u64>(contract.id);
  if (contract.status == CONTRACT_STATUS::ACTIVE) {
    if (contracts_button(hud_text("Break###politics-break-%", id), !state.pending)) {
      politics_submit_contract_command(make_break_player_contract_command(id));
    }
    // Stays enabled while a command is pending, as does Evaluate: neither sends anything from
    // here, they prepare the form or the assessment rows.
    if (contracts_button(hud_text("Renegotiate###politics-renegotiate-%", id), true)) {
      politics_begin_renegotiation(&contract);
    }
    if (contracts_button(hud_text("Evaluate###politics-evaluate-%", id), true)) {
      state.evaluated_contract_id = id;
      // The assessments are indexed by term slot and one array serves whichever contract is
      // evaluated, so they must be cleared here. Otherwise a breach marked on slot 0 of contract 7
      // would appear on slot 0 of contract 9. Pressing Evaluate again on the same contract also
      // starts it over.
      std::fill(std::begin(state.assessments), std::end(state.assessments), CONTRACT_TERM_ASSESSMENT::UNKNOWN);
    }
  } else if (contract.status == CONTRACT_STATUS::PENDING) {
    // The proposer gets Withdraw and no Accept; the other side gets Accept and Reject. Withdraw
    // and Reject send the same command, with the label as the one difference.
    const bool own = static_cast<u64>(contract.proposed_by) == local_id;
    if (!own && contracts_button(hud_text("Accept###politics-accept-%", id), !state.pending)) {
      politics_submit_contract_command(make_accept_player_contract_command(id));
    }
    if (contracts_button(hud_text("%###politics-reject-%", own ? "Withdraw" : "Reject", id), !state.pending)) {
      politics_submit_contract_command(make_reject_player_contract_command(id));
    }
  }
}

}  // namespace

std::string_view politics_action_result_text() {
  const PoliticsPanelState& state = politics_panel_state;
  // last_action matters just for OK. Any other result, NONE included, takes its text from the
  // result itself, whatever the action was.
  if (state.last_result != PLAYER_CONTRACT_ACTION_RESULT::OK) return player_contract_action_result_message(state.last_result);
  switch (state.last_action) {
    case GameCommandType::PROPOSE_PLAYER_CONTRACT: return "Contract proposal sent.";
    case GameCommandType::ACCEPT_PLAYER_CONTRACT: return "Contract accepted.";
    case GameCommandType::REJECT_PLAYER_CONTRACT: return "Contract proposal closed.";
    case GameCommandType::BREAK_PLAYER_CONTRACT: return "Contract broken.";
    default: return "Contract action completed.";
  }
}

void politics_submit_contract_command(const GameCommand& command) {
  PoliticsPanelState& state = politics_panel_state;
  if (state.pending) return;
  // Raising pending and clearing the old result together swaps the previous result line for the
  // waiting line. After a successful submit this function leaves pending set, so later calls
  // return at the check above until it is cleared elsewhere.
  state.pending = true;
  state.last_result = PLAYER_CONTRACT_ACTION_RESULT::NONE;
  if (!submit_game_command(&command)) {
    // Nothing was sent, so no reply will come to release the buttons; pending has to drop here or
    // contract commands would stay blocked. The contract id is set to 0 so that the failure isn't
    // tied to an earlier contract.
    state.pending = false;
    state.last_action = command.type;
    state.last_result_contract_id = 0;
    state.last_result = PLAYER_CONTRACT_ACTION_RESULT::REQUEST_NOT_QUEUED;
  }
}

void politics_contract_evaluation_ui(const PlayerContract& contract) {
  PoliticsPanelState& state = politics_panel_state;
  const u64 id = static_cast<u64>(contract.id);
  // The list calls this for each contract it shows, and this check lets the rows appear under one
  // of them.
  if (id != state.evaluated_contract_id) return;
  ui_heading("Evaluate my compliance###politics-evaluation-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  contracts_label("Record observations only; this does not enforce terms or change the contract.###politics-evaluation-help");
  // The same count drives the rows and the evaluation below, so unused slots are neither drawn nor
  // passed on as unknown terms.
  const s64 slots = player_contract_used_terms(contract);
  for (s64 t = 0; t < slots; t++) {
    // Puts the term and its button side by side. The layout is a shared setting and goes back to
    // TTB after the row, not to its earlier value, so the caller is expected to be stacking top to
    // bottom.
    ui_style_layout = UILayout::LTR;
    ui_begin_container(hud_text("politics-evaluation-row-%-%", id, t), CONTAINER_NONE, 0);
    contracts_label(hud_text("%###politics-evaluation-term-%-%", player_contract_term_summary(contract.terms[t]), id, t));
    // A reference into the panel state, so a click is kept for the next frame. The button text was
    // built before the click and changes a frame later, while the evaluation below already reads
    // the new value.
    CONTRACT_TERM_ASSESSMENT& assessment = state.assessments[t];
    if (contracts_button(hud_text("%###politics-evaluation-assessment-%-%", contracts_assessment_name(assessment), id, t),
                         true)) {
      assessment = contracts_next_assessment(assessment);
    }
    ui_end_container();
    ui_style_layout = UILayout::TTB;
  }
  const PlayerContractEvaluation evaluation =
      evaluate_player_contract(&contract, client_session.localplayer_id, state.assessments, slots);
  // Leaves the rows in place and draws no verdict when the evaluation doesn't succeed.
  if (evaluation.result != CONTRACT_EVALUATION_RESULT::OK) return;
  // A breach takes precedence over unknown terms: with 1 breached and 2 unknown the line reads "In
  // breach: 1 term(s)." The three texts share one key, so a frame must draw at most one of them.
  if (evaluation.in_breach) {
    contracts_label(hud_text("In breach: % term(s).###politics-evaluation-result", evaluation.breached_term_count));
  } else if (evaluation.unknown_term_count < 1) {
    contracts_label("No breach recorded.###politics-evaluation-result");
  } else {
    contracts_label(hud_text("No recorded breach; % term(s) remain unknown.###politics-evaluation-result",
                             evaluation.unknown_term_count));
  }
}

void politics_contract_list_ui() {
  const u64 local_id = client_session.localplayer_id;
  bool shown = false;
  for (const auto& entry : client_player_contracts) {
    const PlayerContract& contract = entry.value;
    const u64 liege = static_cast<u64>(contract.liege_id);
    const u64 vassal = static_cast<u64>(contract.vassal_id);
    // A local id of 0 counts as no player. Without that test, a contract with a party id of 0
    // would match it and be listed.
    if (local_id == 0 || (liege != local_id && vassal != local_id)) continue;
    shown = true;
    const u64 id = static_cast<u64>(contract.id);
    const bool is_liege = liege == local_id;
    // The heading names the other party but gives the local player's own role: for local player 5
    // in a contract with liege 5 and vassal 8, it shows player 8's name and "Liege".
    const u64 counterparty = is_liege ? vassal : liege;
    contracts_label(hud_text("###politics-contract-space-%", id));
    ui_heading(hud_text("% — % (%)###politics-contract-header-%", player_directory_display_name(counterparty),
                        is_liege ? "Liege" : "Vassal", player_contract_status_name(contract.status), id),
               HUD_WHITE, 0, UITextAlignment::LEFT, false);
    // An expiry day of 0 or less leaves out the whole line, the activation day included.
    if (contract.expires_game_day > 0) {
      contracts_label(hud_text("  Active day %; expires day %###politics-contract-dates-%", contract.activated_game_day,
                               contract.expires_game_day, id));
    }
    const s64 slots = player_contract_used_terms(contract);
    for (s64 t = 0; t < slots; t++) {
      contracts_label(hud_text("  %###politics-contract-%-term-%", player_contract_term_summary(contract.terms[t]), id, t));
    }
    ui_style_layout = UILayout::LTR;
    ui_begin_container(hud_text("politics-contract-actions-%", id), CONTAINER_NONE, 0);
    contracts_action_buttons(contract, local_id);
    ui_end_container();
    ui_style_layout = UILayout::TTB;
    politics_contract_evaluation_ui(contract);
  }
  // Covers both an empty store and one whose contracts all belong to others, which a count of the
  // store would miss.
  if (!shown) contracts_label("No contracts.###politics-contracts-empty");
}

void politics_contracts_ui() {
  const PoliticsPanelState& state = politics_panel_state;
  if (state.pending) contracts_label("Waiting for the server...###politics-contract-pending");
  if (state.last_result != PLAYER_CONTRACT_ACTION_RESULT::NONE) contracts_label(politics_action_result_text());
  static constexpr std::string_view TABS[] = {"Contracts", "Propose"};
  // Index 0 is "Contracts", following the order of TABS; any other index draws the proposal form.
  // Reordering TABS means changing this test too.
  if (ui_begin_tabs("politics-tabs", TABS) == 0) {
    politics_contract_list_ui();
  } else {
    politics_proposal_ui();
  }
  ui_end_tabs();
}
