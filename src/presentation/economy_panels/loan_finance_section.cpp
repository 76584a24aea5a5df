// The Finance window's loans section (see finance_panel.h).
#include "presentation/economy_panels/finance_panel.h"
