/*
 * Decodes sRGB by the standard two-part curve, channel by channel.
 */
#include "engine/renderer/colourspace.h"

#include <cmath>

f32 srgb_to_linear(f32 c) {
  // Negatives take this branch too, so pow gets no negative base.
  if (c <= 0.04045f) return c / 12.92f;
  return static_cast<f32>(std::pow((static_cast<f64>(c) + 0.055) / 1.055, 2.4));
}

vec4 srgb_to_linear(vec4 colour) {
  return {srgb_to_linear(colour.x), srgb_to_linear(colour.y), srgb_to_linear(colour.z), colour.w};
}
