// Includes of its own layer and the layers below it are fine, however they are spelled.
#include "terrain.h"
#include "../block/block_kinds.h"
#include "game/world/terrain.h"
#include "generated/records.h"
#include "imgui.h"
#include <vector>
