#pragma once
// sRGB to linear conversion of colour constants. Pure functions, safe from any thread.
#include "engine/base.h"
#include "engine/math.h"

f32 srgb_to_linear(f32 c);
// Red, green and blue converted; alpha copied.
vec4 srgb_to_linear(vec4 colour);
