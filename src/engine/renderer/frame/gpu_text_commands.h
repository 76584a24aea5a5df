#pragma once
// GPU text, the front end: text queued as render commands and measured for layout. Sizes are in
// points here and in pixels in the back end (`engine/renderer/gpu_text/gpu_text.h`); a point is
// 96 / 72 pixels at scale 1, the scale being the display scale, times the UI scale in screen
// space.
// State: main thread only (the frame's command list and frame state).
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/renderer.h"

// Pixels for a size in points in a command space.
f32 gpu_text_pixel_size(f32 points, u8 space);
// One GpuText command over the caller's bytes (kept by reference until the frame is encoded);
// nothing for empty text or while GPU text is not set up. The y-sorted marker becomes {5, 0} in
// screen space and {3, 0} otherwise.
void render_gpu_text_command(f32 pixel_size, std::string_view text, vec2 position, vec4 colour, u8 space,
                             RenderOrder order);
// The text at its baseline-left position; with a shadow, first the text in opaque black 3 / 96 of
// the size in points right and down (times the UI and display scales in screen space).
void render_gpu_text_baseline(f32 points, std::string_view text, vec2 position, vec4 colour, u8 space, bool shadow,
                              RenderOrder order);
// The same with the line's top-left corner given: the baseline lies one ascent below it.
void render_gpu_text_top_left(f32 points, std::string_view text, vec2 position, vec4 colour, u8 space, bool shadow,
                              RenderOrder order);
GpuTextMetrics gpu_text_metrics(f32 points, std::string_view text, u8 space);
// (width, line height) in pixels.
vec2 gpu_text_size(f32 points, std::string_view text, u8 space);
