#pragma once
// The frame's input events folded, once per frame, into the client's input state (frame_input):
// held pan keys and buttons, the cursor in game-view pixels and in the world, the frame's motion
// and last typed character. On the way: the debug switches (on a key's release), Escape (the chat
// or the game menu), the debug spawn key, the wheel zoom and window size changes for the
// graphics layer. A press outside the game view is marked consumed so no world gesture starts
// from it; a release always clears its button, wherever the cursor is.
// State: main thread only; the switches and the spawn key's state live for the whole run.
#include "engine/base.h"
#include "engine/math.h"

// F1: the debug menu and windows, and the game view in its own window.
extern bool debug_ui_visible;
// F2: the UI toolkit outlines its nodes' margin, frame and padding.
extern bool ui_debug_frames_switch;
// F3 flips the debug overlay (coordinate_overlay_enabled), F9 the inset frame-time graph
// (frame_graph_inset); both are the shell's.

extern bool spawn_key_held;
extern f32 spawn_repeat_timer;  // seconds since the last spawn while the key is held
constexpr f32 SPAWN_REPEAT_SECONDS = 0.05f;

// Window units to game-view pixels through the pixel density and the presentation viewport;
// (0, 0) while the presentation has no area (a minimised window).
vec2 window_to_game_view(vec2 window_point);
// Relative motion the same way, without the offset.
vec2 window_motion_to_game_view(vec2 window_motion);
bool inside_game_view(vec2 game_view_point);
// The toolkit's text input had the keyboard in the last UI pass.
bool text_input_focused();

// The client's input step, after the events were pumped.
void fold_input_state();
// The cursor read from the window system into frame_input (mouse and mouse_in_world); nothing
// without a window.
void refresh_virtual_mouse_position();
// Window metrics read again; the graphics layer told of a new pixel size.
void process_window_metrics_changed();
// One spawn request at the tile under the cursor, with its log line.
void debug_spawn_quorl_at_cursor();
// The held spawn key's repeat, once a game update with the frame time.
void debug_tick_spawn_quorl(f64 dt);

// The shell's input slots and the toolkit's world port on frame_input and the camera.
void install_input_fold();
