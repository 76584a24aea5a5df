#pragma once
// When the effective UI scale (display scale × UI scale) changes, the state nodes carry from
// frame to frame (window places and sizes, scroll offsets, last-frame rectangles) is rescaled at
// once, so windows keep their place and proportions; STABLE windows keep their centre at the
// same fraction of the viewport.
// State: main thread only; called between UI frames.
#include "engine/base.h"
#include "engine/math.h"

// A viewport with a side ≤ 0 stands for the current one; a change of less than a thousandth does
// nothing.
void ui_rescale_for_effective_scale(f32 old_scale, f32 new_scale, vec2 old_viewport, vec2 new_viewport);
