#pragma once
// The UI toolkit knows nothing of the game: not its block kinds, not its tools.
#include "engine/renderer/sprite/sprite.h"
#include "game/block/block_kinds.h"
