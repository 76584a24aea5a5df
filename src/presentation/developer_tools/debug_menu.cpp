// The debug menu bar and the developer windows (see debug_menu.h).
#include "presentation/developer_tools/debug_menu.h"

void draw_debug_ui() {}
