// The world-state inspector (see world_state_inspector.h).
#include "presentation/developer_tools/world_state_inspector.h"

void debug_world_state_panel() {}
