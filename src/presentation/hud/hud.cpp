// The HUD (see hud.h).
#include "presentation/hud/hud.h"

#include "targets/shared/graphical_foundation/client_hooks.h"

void game_ui() {}

void install_hud() {}
