// The client without its window sits below the HUD.
#include "targets/client/calls/call_results.h"
#include "presentation/hud/hud.h"
