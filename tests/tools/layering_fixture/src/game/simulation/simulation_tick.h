#pragma once
// The simulation may include the game model, but neither the server program nor the renderer.
#include "game/world/terrain.h"
#include "targets/server/runtime.h"
#include "engine/renderer/renderer.h"
