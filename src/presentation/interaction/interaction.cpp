// The interaction's installation (see interaction.h).
#include "presentation/interaction/interaction.h"

#include "presentation/interaction/input_fold.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

void install_interaction() { install_input_fold(); }
