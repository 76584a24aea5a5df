#pragma once
// The developer tools of the windowed client: the debug menu bar and its windows (F1), the log
// console, the tuning variables file, the world-state inspector and the entity editor. They fill
// the shell's slots (draw_debug_ui, the console's, load_vars_file, init_coordinate_diagnostics)
// through install_developer_tools, which the program calls before the shell starts.
// State: main thread only.

void install_developer_tools();
