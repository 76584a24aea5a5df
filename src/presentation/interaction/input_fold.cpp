// The input folding (see input_fold.h).
#include "presentation/interaction/input_fold.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

#include "engine/graphics/vulkan/context.h"
#include "engine/input/input_events.h"
#include "engine/log/log.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "presentation/interaction/selection.h"
#include "presentation/screens/chat_window.h"
#include "presentation/screens/game_menu.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/game_view.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

// Folds the frame's queued events, in order of arrival, into the held flags, cursor and motion of
// frame_input, which the toolkit then reads through the small port functions. Window changes are
// handled before the events, because converting a cursor position needs the current pixel density.
// Each mouse event places the cursor first, and the checks after it use that position. The spawn
// key's held flag and timer are shared by the key handlers, which start and stop the repeat, and
// by the tick, which runs it.
bool debug_ui_visible = false;
bool ui_debug_frames_switch = false;
bool spawn_key_held = false;
f32 spawn_repeat_timer = 0;

namespace {

constexpr f32 TILE_PIXELS = 32;

bool playing() { return game_state == GAME_STATE::PLAYING; }

// A button added to the enum needs a case here, because fold_event writes through the result
// directly.
bool* button_flag(MOUSE_BUTTON button) {
  switch (button) {
    case MOUSE_BUTTON::LEFT: return &frame_input.mouse_left;
    case MOUSE_BUTTON::MIDDLE: return &frame_input.mouse_middle;
    case MOUSE_BUTTON::RIGHT: return &frame_input.mouse_right;
  }
  return nullptr;
}

// Null means the key does not pan; both callers test for it.
bool* pan_flag(GAME_KEY key) {
  switch (key) {
    case GAME_KEY::UP: return &frame_input.up;
    case GAME_KEY::LEFT: return &frame_input.left;
    case GAME_KEY::DOWN: return &frame_input.down;
    case GAME_KEY::RIGHT: return &frame_input.right;
    default: return nullptr;
  }
}

// The world position is derived from the game-view position set just before it, so the order
// matters. The event keeps its own copy because a later event of the same frame overwrites
// frame_input.mouse.
void place_cursor(InputEvent& event) {
  frame_input.mouse = window_to_game_view({event.x, event.y});
  frame_input.mouse_in_world = screen_to_world(frame_input.mouse);
  event.canvas = frame_input.mouse;
  event.placed = true;
}

void fold_key_down(const InputEvent& event) {
  // Keys typed into a text field neither pan the camera nor spawn.
  if (!playing() || text_input_focused()) return;
  if (bool* flag = pan_flag(event.key)) {
    *flag = true;
  } else if (event.key == GAME_KEY::SPAWN && !spawn_key_held) {
    // The press spawns at once; the key's repeats are left to the tick.
    spawn_key_held = true;
    // The repeat starts from zero, so the next spawn waits until the tick has gathered a full 0.05
    // s.
    spawn_repeat_timer = 0;
    debug_spawn_quorl_at_cursor();
  }
}

void fold_key_up(InputEvent& event) {
  // The switches flip on release, which gives one flip per press: a held key can repeat its down
  // event but comes up once. They work outside PLAYING too.
  switch (event.key) {
    case GAME_KEY::DEBUG_UI: debug_ui_visible = !debug_ui_visible; break;
    case GAME_KEY::UI_DEBUG_FRAMES: ui_debug_frames_switch = !ui_debug_frames_switch; break;
    case GAME_KEY::DEBUG_OVERLAY: coordinate_overlay_enabled = !coordinate_overlay_enabled; break;
    case GAME_KEY::INSET_GRAPH: frame_graph_inset = !frame_graph_inset; break;
    case GAME_KEY::ESCAPE:
      // The chat takes its Escape first, so closing it never opens the menu as well.
      if (playing() && chat_window_state.chat_captures_input) {
        chat_ui_close();
        event.consumed = true;
      } else {
        handle_game_menu_escape();
      }
      break;
    default: break;
  }
  if (!playing()) return;
  // Unlike the press, the release does not test for text focus, so a key let go after a text field
  // took the keyboard still stops its pan.
  if (bool* flag = pan_flag(event.key)) *flag = false;
  if (event.key == GAME_KEY::SPAWN) {
    spawn_key_held = false;
    spawn_repeat_timer = 0;
  }
}

void fold_wheel(InputEvent& event) {
  // Placed before the tests below, which must judge the cursor where this event happened.
  place_cursor(event);
  if (!inside_game_view(frame_input.mouse) || !playing() || ui_captures_mouse_wheel(frame_input.mouse)) return;
  // One step per event, whatever the amount; the step recomputes the mouse's world position.
  camera_apply_wheel_step(event.wheel);
}

void fold_event(InputEvent& event) {
  switch (event.kind) {
    case INPUT_EVENT_KIND::KEY_DOWN: fold_key_down(event); break;
    case INPUT_EVENT_KIND::KEY_UP: fold_key_up(event); break;
    case INPUT_EVENT_KIND::BUTTON_DOWN:
      place_cursor(event);
      if (inside_game_view(frame_input.mouse)) {
        *button_flag(event.button) = true;
      } else {
        event.consumed = true;
      }
      break;
    case INPUT_EVENT_KIND::BUTTON_UP:
      place_cursor(event);
      *button_flag(event.button) = false;
      break;
    case INPUT_EVENT_KIND::MOUSE_MOTION:
      place_cursor(event);
      // Motions add up over the events: two of 3 and 4 game-view pixels give 7.
      frame_input.mouse_delta = frame_input.mouse_delta + window_motion_to_game_view({event.dx, event.dy});
      break;
    case INPUT_EVENT_KIND::MOUSE_WHEEL: fold_wheel(event); break;
    // The last character wins: "a" then "b" in one frame leaves "b".
    case INPUT_EVENT_KIND::TEXT: frame_input.last_char = event.codepoint; break;
    // Already handled by fold_input_state before the loop.
    case INPUT_EVENT_KIND::WINDOW_CHANGED: break;
  }
}

// A density of zero or less counts as 1; otherwise a zero would send every window point to the
// same game-view position.
f32 pixel_density() { return window_metrics.pixel_density > 0 ? window_metrics.pixel_density : 1.0f; }

// The toolkit's world port.
vec2 port_mouse() { return frame_input.mouse; }
vec2 port_mouse_delta() { return frame_input.mouse_delta; }
bool port_left_held() { return frame_input.mouse_left; }
bool port_right_held() { return frame_input.mouse_right; }
UI_Selected_Tool port_selected_tool() { return selected_tool; }
bool port_debug_frames() { return ui_debug_frames_switch; }
bool debug_interface_shown() { return debug_ui_visible; }

}  // namespace

// With density 2, offset (0, 60), size 1600x1200 and canvas 800x600, the window point (500, 330)
// becomes pixel (1000, 660), then (1000, 600) without the offset, then (500, 300) on the canvas.
// The result is not clamped: a point outside the viewport lands outside the canvas, which
// inside_game_view relies on.
vec2 window_to_game_view(vec2 window_point) {
  const Client_Viewport& v = client_viewport;
  if (v.size.x <= 0 || v.size.y <= 0) return {0, 0};
  const f32 d = pixel_density();
  return {(window_point.x * d - v.offset.x) * v.canvas.x / v.size.x,
          (window_point.y * d - v.offset.y) * v.canvas.y / v.size.y};
}

// A motion is the difference of two points, so the offset cancels out. With density 2, size 1600
// and canvas 800, a motion of 10 gives 2 * 10 * 800 / 1600 = 10.
vec2 window_motion_to_game_view(vec2 window_motion) {
  const Client_Viewport& v = client_viewport;
  if (v.size.x <= 0 || v.size.y <= 0) return {0, 0};
  const f32 d = pixel_density();
  return {d * window_motion.x * v.canvas.x / v.size.x, d * window_motion.y * v.canvas.y / v.size.y};
}

bool inside_game_view(vec2 p) {
  const vec2 canvas = client_viewport.canvas;
  // The left and top edges belong to the view, the right and bottom ones do not: on a canvas 800
  // wide, x = 0 is inside and x = 800 outside.
  return p.x >= 0 && p.x < canvas.x && p.y >= 0 && p.y < canvas.y;
}

bool text_input_focused() { return ui_text_input_wanted; }

void fold_input_state() {
  // However many window changes the frame holds, the metrics are read once.
  const bool window_changed =
      std::any_of(input_events.begin(), input_events.end(),
                  [](const InputEvent& event) { return event.kind == INPUT_EVENT_KIND::WINDOW_CHANGED; });
  if (window_changed) process_window_metrics_changed();
  // Taken by reference because folding marks the events as placed or consumed. A press and release
  // within one frame leave the button flag false, so only the events still show that click.
  for (InputEvent& event : input_events) fold_event(event);
}

void refresh_virtual_mouse_position() {
  if (!window_port.exists()) return;
  int x = 0, y = 0;
  SDL_GetMouseState(&x, &y);
  // Only the position is refreshed; mouse_delta keeps what the motion events added.
  frame_input.mouse = window_to_game_view({static_cast<f32>(x), static_cast<f32>(y)});
  frame_input.mouse_in_world = screen_to_world(frame_input.mouse);
}

void process_window_metrics_changed() {
  const Window_Metrics_Change change = sync_window_metrics();
  // The graphics layer ignores a size it already has.
  if (change.size_changed) graphics_handle_resize(window_metrics.framebuffer_width, window_metrics.framebuffer_height);
}

void debug_spawn_quorl_at_cursor() {
  const vec2 world = frame_input.mouse_in_world;
  // Floor, not a plain cast, keeps tiles left of and above the origin apart: x = -10 gives -0.3125
  // and so tile -1, where truncation would give tile 0.
  const world_tile tile = make_world_tile(static_cast<s64>(std::floor(world.x / TILE_PIXELS)),
                                          static_cast<s64>(std::floor(world.y / TILE_PIXELS)));
  const chunk_key chunk = world_tile_chunk(tile);
  // Whether the chunk is loaded decides only what is logged; the request below goes out either
  // way.
  if (const Chunk* loaded = get_chunk(chunk)) {
    const local_tile local = world_tile_to_chunk_tile(tile, 0);
    log_info(Log_Subsystem::NETWORK,
             "[Client SpawnQuorl] input: mouse_world=%, tile=%, chunk=%, local=%, tile_type=%, generated=%", world,
             static_cast<vec2l>(tile), static_cast<vec2l>(chunk), static_cast<vec2l>(local),
             get_tile_from_chunk(loaded, local), loaded->generation_state == ChunkGenerationState::READY);
  } else {
    log_info(Log_Subsystem::NETWORK, "[Client SpawnQuorl] input: mouse_world=%, tile=%, chunk=% not loaded locally",
             world, static_cast<vec2l>(tile), static_cast<vec2l>(chunk));
  }
  submit_debug_spawn_quorl(static_cast<vec2l>(tile));
}

void debug_tick_spawn_quorl(f64 dt) {
  if (!playing() || !spawn_key_held || text_input_focused()) {
    // Clearing the held flag as well as the timer means that spawning resumes only with another
    // key-down event, not merely when the text field loses focus.
    spawn_key_held = false;
    spawn_repeat_timer = 0;
    return;
  }
  spawn_repeat_timer += static_cast<f32>(dt);
  // A long frame catches up with several spawns, all at the current cursor tile, and the rest
  // carries over: from 0, a dt of 0.12 s gives two spawns and leaves about 0.02 s.
  while (spawn_repeat_timer >= SPAWN_REPEAT_SECONDS) {
    spawn_repeat_timer -= SPAWN_REPEAT_SECONDS;
    debug_spawn_quorl_at_cursor();
  }
}

void install_input_fold() {
  client_hooks.fold_input_state = fold_input_state;
  client_hooks.refresh_virtual_mouse_position = refresh_virtual_mouse_position;
  game_view_ports.debug_interface_shown = debug_interface_shown;
  // Held by reference, so the assignments below fill the toolkit's own port and not a copy.
  UI_World_Port& port = ui_world_port();
  port.mouse = port_mouse;
  port.mouse_delta = port_mouse_delta;
  port.mouse_left_held = port_left_held;
  port.mouse_right_held = port_right_held;
  port.screen_to_world = screen_to_world;
  port.selected_tool = port_selected_tool;
  port.debug_frames = port_debug_frames;
}
