// The Politics window's proposal form (see contracts_panel.h).
#include "presentation/economy_panels/contracts_panel.h"
