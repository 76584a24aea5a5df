// The developer tools' installation (see developer_tools.h).
#include "presentation/developer_tools/developer_tools.h"

#include "presentation/developer_tools/console.h"
#include "presentation/developer_tools/debug_menu.h"
#include "presentation/developer_tools/tuning_vars.h"
#include "presentation/diagnostics/coordinate_overlay.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

// Plugs the developer tools into the hook slots of the client shell and the fog of war, which
// reach them through these slots. It only assigns, so nothing is initialised or loaded until a
// slot is called.
void install_developer_tools() {
  client_hooks.draw_debug_ui = draw_debug_ui;
  client_hooks.init_coordinate_diagnostics = init_coordinate_diagnostics;
  client_hooks.load_vars_file = load_vars_file;
  // The lambda adapts the signature: it ignores the name and passes on the settings.
  fog_of_war_ports.add_tuning_folder = [](std::string_view, FogOfWar* settings) { add_folder(settings); };
  client_hooks.init_console = init_log_console;
  client_hooks.console_add_log_line = console_route_log_line;
  client_hooks.console_frame_start = console_frame_start;
}
