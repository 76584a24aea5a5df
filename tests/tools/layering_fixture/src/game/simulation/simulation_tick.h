#pragma once
// The simulation may include the game model, but not the server program.
#include "game/world/terrain.h"
#include "targets/server/runtime.h"
