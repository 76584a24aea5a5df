#pragma once
// The price history tooltip a hovered item cell arms, and the chart axis steps.
// State: main thread only.
#include "engine/base.h"
