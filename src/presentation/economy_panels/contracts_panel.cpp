// The Politics window's contracts tab and evaluation panel (see contracts_panel.h).
#include "presentation/economy_panels/contracts_panel.h"

void politics_contracts_ui() {}
