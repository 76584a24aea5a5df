#pragma once
// The loan and politics windows' client-wide state: the call handlers write their result
// fields, the windows their forms. The loan form is never reset; the politics state starts over
// with politics_reset_ui_state.
// The HUD's request times and was-open flags live here too, so that the presence handlers can
// start them over.
// State: main thread only.
#include "generated/records.h"

extern LoanPanelState loan_panel_state;
extern PoliticsPanelState politics_panel_state;
extern HudPanelRequests hud_panel_requests;

// Every field of politics_panel_state back to its value at start (the client world reset).
void politics_reset_ui_state();
// A contract result that can no longer arrive (the connection to the server is gone, or the
// local player's login was applied anew) must not keep every contract button disabled: the
// command in flight is forgotten, with no result shown for it.
void politics_forget_pending_command();
