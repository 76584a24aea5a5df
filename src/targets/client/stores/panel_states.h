#pragma once
// The loan and politics windows' client-wide state: the call handlers write their result
// fields, the windows their forms. Reset by assigning LoanPanelState{} / PoliticsPanelState{}.
// The HUD's request times and was-open flags live here too, so that the presence handlers can
// start them over.
// State: main thread only.
#include "generated/records.h"

extern LoanPanelState loan_panel_state;
extern PoliticsPanelState politics_panel_state;
extern HudPanelRequests hud_panel_requests;
