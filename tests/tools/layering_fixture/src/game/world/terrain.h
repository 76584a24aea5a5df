#pragma once
// The game model may not reach up into the simulation.
#include "engine/base.h"
#include "game/simulation/simulation_tick.h"
