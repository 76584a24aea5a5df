#pragma once
// The log console: the newest 512 log lines routed to the console, shown in the Diagnostics
// window with section filters.
// State: main thread only.
#include <string_view>

#include "engine/base.h"

struct Console {};

// The client's one console, fed by the logger's console sink.
extern Console log_console;

// Draws the panel into the current Dear ImGui window; a child height of 0 fills the rest of it.
void render_console_panel(Console& console, std::string_view title, f32 child_height);
