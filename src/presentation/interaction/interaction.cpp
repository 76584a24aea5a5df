// The interaction's installation (see interaction.h).
#include "presentation/interaction/interaction.h"

#include "presentation/exchange/exchange_view.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/interaction/selection.h"
#include "presentation/interaction/world_hover.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

void install_interaction() {
  // The input fold also fills the toolkit's world port, the selected tool among it.
  install_input_fold();
  client_hooks.update_selection_input = update_selection_input;
  client_hooks.draw_world_hover_tooltip = draw_world_hover_tooltip;
  client_hooks.set_world_squares = set_world_squares;
  client_world_reset_port.clear_current_ui_action = clear_current_ui_action;
  client_world_reset_port.clear_selection_state = clear_selection_state;
  client_world_reset_port.clear_exchange_view = reset_exchange_view;
}
