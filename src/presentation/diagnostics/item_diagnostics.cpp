// The item-render diagnostics (see item_diagnostics.h).
#include "presentation/diagnostics/item_diagnostics.h"
