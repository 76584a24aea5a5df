#pragma once
// The loan and politics windows' client-wide state: the call handlers write their result
// fields, the windows their forms. Reset by assigning LoanPanelState{} / PoliticsPanelState{}.
// State: main thread only.
#include "generated/records.h"

extern LoanPanelState loan_panel_state;
extern PoliticsPanelState politics_panel_state;
