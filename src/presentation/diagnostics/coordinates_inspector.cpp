// The coordinates inspector (see coordinates_inspector.h).
#include "presentation/diagnostics/coordinates_inspector.h"

void coordinate_diagnostics_panel() {}
