// The game menu (see game_menu.h).
#include "presentation/screens/game_menu.h"

#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_shell.h"

void game_menu_ui() {}

void open_game_menu() {
  if (game_state != GAME_STATE::PLAYING) return;
  frame_input.up = frame_input.left = frame_input.down = frame_input.right = false;
  game_state = GAME_STATE::GAMEMENU;
}

void handle_game_menu_escape() {
  if (game_state == GAME_STATE::PLAYING) {
    open_game_menu();
  } else if (game_state == GAME_STATE::GAMEMENU) {
    game_state = GAME_STATE::PLAYING;
  }
}
