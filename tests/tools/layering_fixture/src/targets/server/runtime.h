#pragma once
// The server may include everything below it.
#include "game/simulation/simulation_tick.h"
