// The Politics window's proposal form (see contracts_panel.h).
#include "presentation/economy_panels/contracts_panel.h"


#include "engine/array.h"
#include "engine/format.h"
#include "engine/memory.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/game_commands.h"
#include "game/domain/player_contract_terms.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace {

// Draws the contract proposal form and turns its choices into a command. Counterparty, role,
// duration and tribute live in politics_panel_state, while the note stays in its text input and is
// read back by this name, which drawing and sending must share. politics_begin_renegotiation fills
// the same state from an active contract; from then on a nonzero renegotiating_contract_id fixes
// counterparty and role in the form and travels with the command.
constexpr std::string_view PROPOSAL_NOTE_INPUT = "politics-proposal-note";
constexpr f32 PROPOSAL_NOTE_MIN_WIDTH = 300;
constexpr f32 PROPOSAL_NOTE_MAX_WIDTH = 420;
constexpr f32 PROPOSAL_SLIDER_WIDTH = 180;
constexpr f32 PROPOSAL_SLIDER_HEIGHT = 20;

void proposal_label(std::string_view text) { ui_label(text, HUD_WHITE, 0, UITextAlignment::LEFT, false); }

bool proposal_button(std::string_view name, bool enabled, bool selected) {
  return ui_button(name, {}, true, enabled, HUD_WHITE, selected, false, false);
}

// What the two values hold depends on the kind: days and 0 for a duration, percent and 100 for a
// tribute, and 0 twice for a note, which is only text.
PlayerContractTerm proposal_term(CONTRACT_TERM_KIND kind, s64 value_a, s64 value_b, std::string_view text) {
  PlayerContractTerm term{};
  term.kind = kind;
  term.value_a = value_a;
  term.value_b = value_b;
  player_contract_set_term_text(term, text);
  return term;
}

}  // namespace

void politics_submit_proposal() {
  const PoliticsPanelState& state = politics_panel_state;
  const u64 local_id = client_session.localplayer_id;
  // The form disables its button in these cases, but other callers can reach this function
  // directly. Id 0 means that no counterparty is chosen.
  if (state.counterparty_id == 0 || state.counterparty_id == local_id) return;

  // Room for one duration, one tribute and one note; a further kind needs a larger array. The
  // duration is always present, so 30 days with 10 percent and no note gives a count of 2.
  PlayerContractTerm terms[3];
  s64 count = 0;
  terms[count++] = proposal_term(CONTRACT_TERM_KIND::DURATION, state.duration_days, 0,
                                 tprint("% days", state.duration_days));
  if (state.tribute_percent > 0) {
    terms[count++] = proposal_term(CONTRACT_TERM_KIND::TRIBUTE, state.tribute_percent, 100,
                                   tprint("% percent tribute", state.tribute_percent));
  }
  const std::string_view note = ui_text_input_value(PROPOSAL_NOTE_INPUT);
  if (!note.empty()) terms[count++] = proposal_term(CONTRACT_TERM_KIND::NOTE, 0, 0, note);

  // The local player takes one side and the counterparty the other.
  const u64 liege = state.propose_as_liege ? local_id : state.counterparty_id;
  const u64 vassal = state.propose_as_liege ? state.counterparty_id : local_id;
  // Only the filled part of the array is passed. The contract id is 0 for a new proposal.
  politics_submit_contract_command(make_propose_player_contract_command(
      liege, vassal, std::span<const PlayerContractTerm>(terms, size_t(count)), state.renegotiating_contract_id));
}

void politics_begin_renegotiation(const PlayerContract* contract) {
  // For any other contract the form keeps its current contents.
  if (!contract || contract->status != CONTRACT_STATUS::ACTIVE) return;
  PoliticsPanelState& state = politics_panel_state;
  const u64 local_id = client_session.localplayer_id;
  // A local player who is not the liege is taken to be the vassal, so the contract must be one
  // they are party to.
  const bool is_liege = static_cast<u64>(contract->liege_id) == local_id;
  state.counterparty_id = static_cast<u64>(is_liege ? contract->vassal_id : contract->liege_id);
  state.propose_as_liege = is_liege;
  state.renegotiating_contract_id = static_cast<u64>(contract->id);

  const s64 duration = player_contract_duration_days(contract);
  // Without a positive duration the slider keeps its earlier value, whereas a contract without a
  // tribute term sets the tribute to 0 below.
  if (duration > 0) state.duration_days = duration;
  s64 tribute = 0;
  // The first tribute term counts; its value_a is the percentage, as politics_submit_proposal
  // stores it.
  for (s64 t = 0; t < player_contract_used_terms(*contract); t++) {
    if (contract->terms[t].kind != CONTRACT_TERM_KIND::TRIBUTE) continue;
    tribute = contract->terms[t].value_a;
    break;
  }
  state.tribute_percent = tribute;
}

void politics_proposal_ui() {
  PoliticsPanelState& state = politics_panel_state;
  const u64 local_id = client_session.localplayer_id;
  const bool renegotiating = state.renegotiating_contract_id != 0;

  if (renegotiating) proposal_label(hud_text("Renegotiating contract #%###politics-renegotiating", state.renegotiating_contract_id));
  ui_heading("Counterparty###politics-counterparty-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);

  // Rebuilt each frame in temporary memory, so only the chosen id may be kept in the state.
  const Array<PlayerDirectoryEntry> counterparties = collect_contract_counterparties(local_id, temporary_allocator());
  bool counterparty_listed = false;
  for (const PlayerDirectoryEntry& entry : counterparties) {
    const u64 id = static_cast<u64>(entry.id);
    // The button call has to stay left of the && so that the rows are drawn during a renegotiation
    // too, where only their press is ignored.
    if (proposal_button(hud_text("% — %###politics-counterparty-%", player_directory_display_name(id),
                                 entry.online ? "online" : "offline", id),
                        true, id == state.counterparty_id) &&
        !renegotiating) {
      state.counterparty_id = id;
    }
    // Tested after the press, so a player picked in this frame counts at once. A chosen player who
    // is absent from the list leaves sending disabled.
    if (id == state.counterparty_id) counterparty_listed = true;
  }
  if (counterparties.count == 0) proposal_label("No other players are available.###politics-no-counterparties");

  ui_style_layout = UILayout::LTR;
  ui_begin_container("politics-proposal-role", CONTAINER_NONE, 0);
  proposal_label("Relationship ");
  // Both role buttons work on one flag, so one of them is always the selected one.
  if (proposal_button("I am liege###politics-role-liege", !renegotiating, state.propose_as_liege)) {
    state.propose_as_liege = true;
  }
  if (proposal_button("I am vassal###politics-role-vassal", !renegotiating, !state.propose_as_liege)) {
    state.propose_as_liege = false;
  }
  ui_end_container();

  ui_begin_container("politics-proposal-duration", CONTAINER_NONE, 0);
  proposal_label("Duration ");
  ui_slider("politics-duration-slider", state.duration_days, 1, 365, PROPOSAL_SLIDER_WIDTH, PROPOSAL_SLIDER_HEIGHT);
  proposal_label(hud_text("% days###politics-duration-value", state.duration_days));
  ui_end_container();

  ui_begin_container("politics-proposal-tribute", CONTAINER_NONE, 0);
  proposal_label("Tribute ");
  // Unlike the duration, which starts at 1, this may be 0, and politics_submit_proposal then adds
  // no tribute term.
  ui_slider("politics-tribute-slider", state.tribute_percent, 0, 100, PROPOSAL_SLIDER_WIDTH, PROPOSAL_SLIDER_HEIGHT);
  proposal_label(hud_text("% percent###politics-tribute-value", state.tribute_percent));
  ui_end_container();

  ui_style_layout = UILayout::TTB;
  proposal_label("Note###politics-proposal-note-label");
  ui_text_input(PROPOSAL_NOTE_INPUT, false, false, PROPOSAL_NOTE_MIN_WIDTH, PROPOSAL_NOTE_MAX_WIDTH, false);

  // A pending command blocks another send.
  const bool can_send = !state.pending && counterparty_listed && state.counterparty_id != 0 &&
                        state.counterparty_id != local_id;
  if (proposal_button(hud_text("%###politics-proposal-submit", renegotiating ? "Send renegotiation" : "Send proposal"),
                      can_send, false)) {
    politics_submit_proposal();
  }
  if (renegotiating && proposal_button("Cancel renegotiation###politics-renegotiation-cancel", true, false)) {
    // Clears the id alone: counterparty, role, duration and tribute stay filled in, and the next
    // send is a new proposal.
    state.renegotiating_contract_id = 0;
  }
}
