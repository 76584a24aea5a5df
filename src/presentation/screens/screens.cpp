// The screens' installation (see screens.h).
#include "presentation/screens/screens.h"

#include "presentation/screens/game_menu.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

void install_screens() { client_hooks.game_menu_ui = game_menu_ui; }
