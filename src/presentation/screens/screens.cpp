// The screens' installation (see screens.h).
#include "presentation/screens/screens.h"

#include "presentation/screens/game_menu.h"
#include "presentation/screens/main_menu.h"
#include "presentation/screens/screen_messages.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

// Only stores function pointers, so nothing is drawn here and a repeated call changes nothing.
void install_screens() {
  client_hooks.game_menu_ui = game_menu_ui;
  client_hooks.mainmenu_ui = mainmenu_ui;
  client_hooks.mainmenu_render = mainmenu_render;
  client_hooks.draw_screen_messages = draw_screen_messages;
  client_hooks.push_screen_message = push_screen_message;
  client_hooks.draw_build_info_overlay = draw_build_info_overlay;
  // The same function as the shell's hook, so messages from either side share one queue and its
  // limit.
  client_session_port.push_screen_message = push_screen_message;
}
