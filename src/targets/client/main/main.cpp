// The client program: everything but the process entry lives in the shell's library and the
// parts above it, so the tests drive the same start-up, frame loop and shutdown.
#include "presentation/developer_tools/developer_tools.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/hud/hud.h"
#include "presentation/interaction/interaction.h"
#include "presentation/screens/screens.h"
#include "presentation/world_view/world_view.h"
#include "pre_flight/pre_flight.h"
#include "targets/shared/graphical_foundation/client_startup.h"

int main(int argc, char** argv) {
  install_world_view();
  install_screens();
  install_interaction();
  install_game_frame();
  install_hud();
  install_developer_tools();
  install_pre_flight();
  return client_main(argc, argv);
}
