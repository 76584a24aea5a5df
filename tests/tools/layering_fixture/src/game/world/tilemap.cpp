// Sideways and downward includes are fine.
#include "game/world/terrain.h"
#include "generated/records.h"
#include <vector>
