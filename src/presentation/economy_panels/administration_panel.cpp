// The Administration window's timetable editor (see administration_panel.h).
#include "presentation/economy_panels/administration_panel.h"

void administration_panel_ui() {}
