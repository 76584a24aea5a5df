// The loan and politics windows' state (see panel_states.h).
#include "targets/client/stores/panel_states.h"

LoanPanelState loan_panel_state{};
PoliticsPanelState politics_panel_state{};
HudPanelRequests hud_panel_requests{};

void politics_reset_ui_state() { politics_panel_state = PoliticsPanelState{}; }

void politics_forget_pending_command() { politics_panel_state.pending = false; }
