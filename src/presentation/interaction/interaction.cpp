// The interaction's installation (see interaction.h).
#include "presentation/interaction/interaction.h"

#include "engine/ui/ui_ports.h"
#include "presentation/interaction/selection.h"
#include "presentation/interaction/world_hover.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

void install_interaction() {
  client_hooks.update_selection_input = update_selection_input;
  client_hooks.draw_world_hover_tooltip = draw_world_hover_tooltip;
  // The toolkit's mouse sprite shows the tool in hand.
  ui_world_port().selected_tool = [] { return selected_tool; };
}
