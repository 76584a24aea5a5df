#pragma once
// The renderer's front end: set-up after the graphics context (the shader manager, the back end's
// core, the offscreen view slots and the engine's render targets, each a timed start-up step),
// teardown before the graphics context goes, and the entries other code reaches the back end by
// (Dear ImGui's set-up and frame start, text measuring).
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"

// A measured line of text, in pixels; descent is positive below the baseline.
struct GpuTextMetrics {
  f32 width = 0;
  f32 ascent = 0;
  f32 descent = 0;
  f32 line_gap = 0;
  f32 line_height = 0;
};

// What the renderer takes from elsewhere: the game resolution the client shell knows. Without it
// no engine render targets are made.
struct Renderer_Ports {
  vec2 (*game_resolution)() = nullptr;
};
QUORLS_PORT_SLOTS(Renderer_Ports, game_resolution);
extern Renderer_Ports renderer_ports;

// False in the wrong start-up phase, without graphics, or when the core could not be made (then
// everything made so far is released again). True at once while the renderer is up.
bool renderer_init();
// Only while the renderer is up: the core, then the shader manager.
void renderer_deinit();
// Dear ImGui's renderer back end on the graphics context, set up with the client's values.
bool renderer_imgui_init();
// GPU text's measuring (`dx_gpu_text_measure_pixels`).
GpuTextMetrics gpu_text_measure_pixels(std::string_view text, f32 pixel_size);
