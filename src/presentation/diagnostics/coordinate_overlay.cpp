// The coordinate diagnostics overlay (see coordinate_overlay.h).
#include "presentation/diagnostics/coordinate_overlay.h"

void init_coordinate_diagnostics() {}
void coordinate_diagnostics_render() {}
