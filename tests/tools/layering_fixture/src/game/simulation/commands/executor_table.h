#pragma once
#include "game/world/terrain.h"
