#pragma once
// The Politics window's body: the local player's liege and vassal contracts with the actions
// their status allows, a private compliance assessment of an active contract's terms, and the
// proposal form that offers or renegotiates a contract. One contract command is in flight at a
// time. Its state is politics_panel_state (targets/client/stores/panel_states.h).
// State: main thread only.
#include <string_view>

#include "generated/records.h"

// The body inside the HUD's "politics-contracts-scroll" container.
void politics_contracts_ui();
// The "Contracts" tab.
void politics_contract_list_ui();
// The evaluation rows and result of `contract`, drawn only while it is the evaluated one.
void politics_contract_evaluation_ui(const PlayerContract& contract);
// The one way a contract command leaves: dropped while another is pending; a send that cannot
// go out ends at once with REQUEST_NOT_QUEUED.
void politics_submit_contract_command(const GameCommand& command);
// The text for last_result and last_action; empty for NONE.
std::string_view politics_action_result_text();

// The "Propose" tab.
void politics_proposal_ui();
// Builds PROPOSE_PLAYER_CONTRACT from the form (terms DURATION, TRIBUTE when above 0, NOTE when
// not empty, texts cut to 256 bytes) and sends it through politics_submit_contract_command.
// The note is read from the tab's text input, so this runs where the tab declares it.
void politics_submit_proposal();
// Fills the form from an ACTIVE contract and marks it as the one to replace; anything else
// (null included) changes nothing.
void politics_begin_renegotiation(const PlayerContract* contract);
