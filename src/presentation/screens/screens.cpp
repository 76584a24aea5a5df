// The screens' installation (see screens.h).
#include "presentation/screens/screens.h"

#include "targets/shared/graphical_foundation/client_hooks.h"

void install_screens() {}
