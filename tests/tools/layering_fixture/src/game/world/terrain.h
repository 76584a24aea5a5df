#pragma once
// The shared game model may reach neither up into the simulation nor into client-only code.
#include "engine/base.h"
#include "game/simulation/simulation_tick.h"
#include "engine/audio/studio.h"
