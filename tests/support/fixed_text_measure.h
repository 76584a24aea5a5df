#pragma once
// A text measure that needs no font, for the UI tests and the UI benchmarks: half the pixel size
// per byte; a line is the pixel size (ascent 0.8, descent 0.2).
#include <string_view>

#include "engine/renderer/renderer.h"

inline GpuTextMetrics fixed_advance_measure(std::string_view text, f32 pixel_size) {
  GpuTextMetrics m;
  m.ascent = 0.8f * pixel_size;
  m.descent = 0.2f * pixel_size;
  m.line_height = pixel_size;
  m.width = 0.5f * pixel_size * static_cast<f32>(text.size());
  return m;
}
