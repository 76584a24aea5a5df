// The toolkit's world port, filled from the client's input events until the world view folds
// them itself.
// State: main thread only.
#include "targets/shared/graphical_foundation/client_ui.h"

#include "engine/input/input_events.h"
#include "engine/ui/ui_ports.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

Client_UI_Input client_ui_input;

namespace {

// These four readers copy from client_ui_input at the time the toolkit calls them, so a frame's UI
// sees that frame's pointer only if fold_client_ui_input ran before it.
vec2 ui_mouse_from_client() { return client_ui_input.mouse; }
vec2 ui_mouse_delta_from_client() { return client_ui_input.mouse_delta; }
bool ui_left_held_from_client() { return client_ui_input.left_held; }
bool ui_right_held_from_client() { return client_ui_input.right_held; }

// The camera's position lies at the canvas's centre; zoom is canvas pixels per world pixel.
vec2 ui_screen_to_world_from_camera(vec2 canvas_position) {
  const vec2 camera = CLIENT_HOOK_OR(vec2{}, camera_position);
  f32 zoom = CLIENT_HOOK_OR(1.0f, camera_zoom);
  // A zoom of zero would divide by zero below and a negative one would mirror the point, so both
  // count as 1.
  if (zoom <= 0) zoom = 1;
  const vec2 centre = active_game_canvas() * 0.5f;
  // With a 1920x1080 canvas, zoom 2 and the camera at (100, 50), canvas point (1160, 540) lies 200
  // pixels right of the centre and gives world (200, 50).
  return camera + (canvas_position - centre) / zoom;
}

f32 pixel_density_or_one() { return window_metrics.pixel_density > 0 ? window_metrics.pixel_density : 1.0f; }

// Framebuffer pixels to canvas pixels, per axis (the letterboxed viewport may scale the canvas).
vec2 framebuffer_to_canvas_scale() {
  const Client_Viewport& v = client_viewport;
  // An empty viewport has nothing to divide by, so the scale stays 1 on both axes.
  if (v.size.x <= 0 || v.size.y <= 0) return {1, 1};
  return {v.canvas.x / v.size.x, v.canvas.y / v.size.y};
}

}  // namespace

vec2 window_to_canvas(vec2 window_point) {
  // The viewport offset is in framebuffer pixels, so density applies before it is subtracted and
  // the canvas scale after. With density 2, offset (0, 60) and scale 0.5, window point (100, 80)
  // becomes (200, 100), then canvas (100, 50). Nothing clamps the result: a point outside the
  // viewport lands outside the canvas.
  const vec2 framebuffer = window_point * pixel_density_or_one() - client_viewport.offset;
  const vec2 scale = framebuffer_to_canvas_scale();
  return {framebuffer.x * scale.x, framebuffer.y * scale.y};
}

void install_client_ui_ports() {
  UI_World_Port& port = ui_world_port();
  port.mouse = ui_mouse_from_client;
  port.mouse_delta = ui_mouse_delta_from_client;
  port.mouse_left_held = ui_left_held_from_client;
  port.mouse_right_held = ui_right_held_from_client;
  port.screen_to_world = ui_screen_to_world_from_camera;
}

void fold_client_ui_input() {
  Client_UI_Input& in = client_ui_input;
  // Only the motion starts again each frame; the position and held buttons keep their values
  // through frames without events.
  in.mouse_delta = {0, 0};
  const f32 density = pixel_density_or_one();
  const vec2 scale = framebuffer_to_canvas_scale();
  for (const InputEvent& event : input_events) {
    switch (event.kind) {
      case INPUT_EVENT_KIND::MOUSE_MOTION:
        in.mouse = window_to_canvas(event.position);
        // Motion is a difference between two points, so it takes the density and the scale but not
        // the viewport offset.
        in.mouse_delta = in.mouse_delta + vec2{event.motion.x * density * scale.x, event.motion.y * density * scale.y};
        break;
      case INPUT_EVENT_KIND::BUTTON_DOWN:
      case INPUT_EVENT_KIND::BUTTON_UP: {
        const bool down = event.kind == INPUT_EVENT_KIND::BUTTON_DOWN;
        // A button event also moves the pointer, so a click is placed correctly even without a
        // motion event before it.
        in.mouse = window_to_canvas(event.position);
        if (event.button == MOUSE_BUTTON::LEFT) in.left_held = down;
        if (event.button == MOUSE_BUTTON::RIGHT) in.right_held = down;
        break;
      }
      default: break;
    }
  }
}
