#pragma once
// The HUD's Trade window body: the player's open bids and asks and trade history from the
// presented trade summary.
// State: main thread only.
#include "engine/base.h"
