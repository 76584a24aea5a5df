// The interaction's installation (see interaction.h).
#include "presentation/interaction/interaction.h"

#include "presentation/interaction/input_fold.h"
#include "presentation/interaction/selection.h"
#include "presentation/interaction/world_hover.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

void install_interaction() {
  // The input fold also fills the toolkit's world port, the selected tool among it.
  install_input_fold();
  client_hooks.update_selection_input = update_selection_input;
  client_hooks.draw_world_hover_tooltip = draw_world_hover_tooltip;
}
