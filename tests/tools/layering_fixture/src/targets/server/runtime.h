#pragma once
// The server may include the simulation, but not the client's shell.
#include "game/simulation/simulation_tick.h"
#include "targets/shared/graphical_foundation/client_main.h"
