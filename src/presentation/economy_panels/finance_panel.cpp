// The Finance window's body (see finance_panel.h).
#include "presentation/economy_panels/finance_panel.h"

void finance_panel_ui() {}
