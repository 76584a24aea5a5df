#pragma once
// What the toolkit takes from elsewhere. The world view owns the mouse (in UI canvas pixels),
// its motion, the held buttons, the screen-to-world conversion, the world tool chosen in the HUD
// and the UI debug switch; until it is built the client's shell fills these from its own input
// events. Text is measured and drawn through a port of its own, so that tests measure with a
// fixed advance and see the text draws in the command list without a GPU.
// State: installed at start-up (tests: per case), main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "engine/renderer/renderer.h"
#include "generated/records.h"

// The world tool chosen in the HUD.
enum class UI_ACTION : u8 {
  NONE = 0,
  BUILD = 1,  // with a block kind
  PLACECART = 2,
  TRADERUN = 3,
  CUTTREE = 4,
  MINEORE = 5,
  HUNT = 6,
  STOCKPILE = 7,
  SOW = 8,
  REAP = 9,
  GATHER = 10,
};
struct UI_Selected_Tool {
  UI_ACTION action = UI_ACTION::NONE;
  BLOCK_TYPE block_type = BLOCK_TYPE::NONE;           // the block BUILD places
  WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;  // with BUILD of a workshop
};

// Every slot has a default: no mouse movement at the origin, no buttons held, world = canvas,
// no tool, debug outlines off.
struct UI_World_Port {
  vec2 (*mouse)() = nullptr;        // UI canvas pixels
  vec2 (*mouse_delta)() = nullptr;  // this frame's motion, canvas pixels
  bool (*mouse_left_held)() = nullptr;
  bool (*mouse_right_held)() = nullptr;
  vec2 (*screen_to_world)(vec2 canvas_position) = nullptr;
  UI_Selected_Tool (*selected_tool)() = nullptr;
  bool (*debug_frames)() = nullptr;  // nodes draw their margin, frame and padding outlines
};
QUORLS_PORT_SLOTS(UI_World_Port, mouse, mouse_delta, mouse_left_held, mouse_right_held, screen_to_world, selected_tool,
                  debug_frames);
UI_World_Port& ui_world_port();

// Defaults: GPU text's measuring, and GPU text drawn from its top-left corner in screen space,
// without shadow, at the y-sorted marker.
struct UI_Text_Port {
  GpuTextMetrics (*measure_pixels)(std::string_view text, f32 pixel_size) = nullptr;
  void (*draw_top_left)(f32 points, std::string_view text, vec2 position, vec4 colour) = nullptr;
};
QUORLS_PORT_SLOTS(UI_Text_Port, measure_pixels, draw_top_left);
// Empty is GPU text itself; tests put a fixed measure here.
QUORLS_PORT_OPTIONAL(UI_Text_Port, measure_pixels, draw_top_left);
UI_Text_Port& ui_text_port();

// The port's answers, defaults applied.
vec2 ui_port_mouse();
vec2 ui_port_mouse_delta();
bool ui_port_mouse_left_held();
bool ui_port_mouse_right_held();
vec2 ui_port_screen_to_world(vec2 canvas_position);
UI_Selected_Tool ui_port_selected_tool();
bool ui_debug_frames_on();
// Through the port, with the sizes of texts measured in recent frames kept (the same results).
GpuTextMetrics ui_measure_text_pixels(std::string_view text, f32 pixel_size);
// Drops every kept text size (shutdown, tests).
void ui_forget_text_measures();
// Changes whenever what a measurement depends on besides the text and size changes (the
// measurer, GPU text coming up); never 0.
u64 ui_text_measure_generation();
void ui_draw_text_top_left(f32 points, std::string_view text, vec2 position, vec4 colour);
