#pragma once
// The clip rectangle every draw carries: pixels of its target, origin top left. Disabled means
// the whole target. Plain data.
#include "engine/base.h"

struct ClipRect {
  f32 x = 0, y = 0, width = 0, height = 0;
  u8 enabled = 0;
};
