#pragma once
// The windowed client's shell state: the run flag, the window and its metrics, the frame clock,
// the letterboxed viewport and the input-event queue, shared by start-up, the frame loop, the
// platform layer and the panels.
// State: main thread only.
#include <vector>

#include "engine/base.h"
#include "engine/input/input_events.h"
#include "engine/math.h"
// The product name and the preferences folder's organisation (CLIENT_PRODUCT_NAME, ...).
#include "engine/preferences/preferences_folder.h"
#include "generated/records.h"

struct SDL_Window;

// The frame loop runs while this is true.
extern bool running;

// --- the window (window.cpp) ---
extern SDL_Window* window;

struct Window_Metrics {
  s32 framebuffer_width = 1920;
  s32 framebuffer_height = 1080;
  f32 pixel_density = 1;
  u32 display_id = 0;  // SDL's display index + 1; 0 means none
  f32 ui_scale = 1;
  f32 display_scale = 1;
  f32 pending_ui_scale = -1;  // -1: none
};
extern Window_Metrics window_metrics;
// UI scale × display scale.
f32 effective_ui_scale();

// False while the window is hidden, minimised or occluded.
extern bool window_renderable;
extern u64 window_metric_event_count;
extern u64 window_size_event_count;
extern u64 window_restore_event_count;
extern u64 window_fullscreen_event_count;

// The input events (InputEvent, the frame's queue input_events): engine/input/input_events.h.

// The game's folded input state (the record VirtualInput of the game model: the interaction folds
// the events into it; the shell clears the per-frame parts before each pump and reads the
// buttons when filtering events).
extern VirtualInput frame_input;

// --- the frame clock (frame_clock.cpp) ---
struct Frame_Clock {
  u64 last_counter = 0;
  u64 frequency = 0;
  f32 fixed_step = 1.0f / 60.0f;
  f64 elapsed = 0;
  f64 simulated = 0;
  f64 rate = 1.0;
  f64 accumulator = 0;
  f64 dt = 0;
};
extern Frame_Clock frame_clock;
// Finished frames; shown in log lines and passed to the renderer.
extern u64 frame_number;

// --- the viewport where the game canvas lands in the window (frame_loop.cpp) ---
struct Client_Viewport {
  vec2 canvas{1, 1};  // the active game resolution, sides below 2 taken as 1
  vec2 offset{};      // window pixels
  vec2 size{};        // window pixels
};
extern Client_Viewport client_viewport;
// The active game resolution as the canvas: each side below 2 is taken as 1.
vec2 active_game_canvas();
void set_viewport_presentation(vec2 offset, vec2 size);
void set_viewport_to_window();
