// The log console (see console.h).
#include "presentation/developer_tools/console.h"

Console log_console;

void render_console_panel(Console&, std::string_view, f32) {}
