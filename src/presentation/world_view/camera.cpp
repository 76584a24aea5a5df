/*
 * Moves the one camera and derives from it the matrices, the conversions between world and
 * game-view pixels, and the visible tile and chunk rectangles. Input, wheel steps and placement
 * change the shared `camera` record; everything else is computed from it and the canvas size on
 * each call, so a change takes effect at once with nothing to invalidate. The cursor's world
 * position in frame_input is the exception: it is stored, and has to be recomputed when the view
 * changes.
 */
#include "presentation/world_view/camera.h"

#include <algorithm>
#include <cmath>

#include "targets/shared/graphical_foundation/client_shell.h"

Camera camera;

namespace {

// The view is applied first, then the projection; both conversions use this product, which keeps
// them inverse to each other.
mat4 view_projection() { return mat4_multiply(get_camera_projection(), get_camera_matrix()); }

// A bare cast rounds toward zero and would put -0.5 in tile 0 instead of -1.
s64 floor_to_s64(f64 v) { return static_cast<s64>(std::floor(v)); }

}  // namespace

void init_camera() {
  camera.pos = {0, 0, 0};
  camera.zoom = 1.0f;
}

void update_camera(f64 dt) {
  vec3 d{0, 0, 0};
  if (frame_input.left) d.x = -1;
  if (frame_input.right) d.x += 1;
  if (frame_input.up) d.y = -1;
  if (frame_input.down) d.y += 1;
  // Opposite keys cancel to zero, which is not normalised; a diagonal becomes about 0.707 per
  // axis.
  if (d.x != 0 || d.y != 0) d = quorls_normalize(d, vec3{0, 0, 0}, 0);
  const vec3 a = d * camera.acceleration;

  frame_input.mouse_in_world = screen_to_world(frame_input.mouse);

  const f32 step = static_cast<f32>(dt);
  // Drag grows with speed, so held keys level off at acceleration / drag, about 727 world pixels
  // per second with the defaults.
  camera.velocity = camera.velocity + (a - camera.velocity * camera.drag) * step;
  camera.velocity.z = 0;
  camera.pos = camera.pos + camera.velocity * step;
  camera.pos.z = 0;

  // Dragging keeps the world point under the cursor under the cursor.
  if (frame_input.mouse_middle) {
    // At zoom 2, a 10-pixel drag moves the camera 5 world pixels the opposite way.
    camera.pos.x -= frame_input.mouse_delta.x / camera.zoom;
    camera.pos.y -= frame_input.mouse_delta.y / camera.zoom;
  }
}

void place_camera(vec2 position) {
  camera.pos = {position.x, position.y, 0};
  camera.velocity = {0, 0, 0};
}

vec2 camera_position() { return {camera.pos.x, camera.pos.y}; }
f32 camera_zoom() { return camera.zoom; }

void camera_apply_wheel_step(f32 wheel) {
  // Steps are proportional, so up then down from 1 gives about 0.999, not exactly 1.
  if (wheel > 0) camera.zoom = camera.zoom + camera.zoom * CAMERA_ZOOM_STEP;
  else if (wheel < 0) camera.zoom = camera.zoom - camera.zoom * CAMERA_ZOOM_STEP;
  else return;
  camera.zoom = std::clamp(camera.zoom, CAMERA_ZOOM_MIN, CAMERA_ZOOM_MAX);
  frame_input.mouse_in_world = screen_to_world(frame_input.mouse);
}

vec2 camera_viewport_size() {
  // Keeps the divisions by this size away from zero.
  return {std::max(client_viewport.canvas.x, 1.0f), std::max(client_viewport.canvas.y, 1.0f)};
}

mat4 get_camera_matrix() {
  return look_at_metal(camera.pos, camera.pos + vec3{0, 0, -1}, vec3{0, 1, 0});
}
mat4 get_camera_matrix_metal() { return get_camera_matrix(); }
mat4 get_camera_matrix_vk() { return look_at_vk(camera.pos, camera.pos + vec3{0, 0, -1}, vec3{0, -1, 0}); }

mat4 get_camera_projection() {
  const vec2 size = camera_viewport_size();
  // At zoom 2 and width 800 the x factor is 0.005, so 200 world pixels from the centre reach the
  // edge at 1.
  return {{{2 * camera.zoom / size.x, 0, 0, 0}, {0, -2 * camera.zoom / size.y, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
}

vec2 world_to_screen(vec2 p) {
  const vec2 size = camera_viewport_size();
  const vec4 clip = mat4_transform(view_projection(), vec4{p.x, p.y, 0, 1});
  const f32 ndc_x = clip.x / clip.w;
  const f32 ndc_y = clip.y / clip.w;
  return {(ndc_x * 0.5f + 0.5f) * size.x, (1 - ndc_y) * 0.5f * size.y};
}

vec2 screen_to_world(vec2 s) {
  const vec2 size = camera_viewport_size();
  const vec4 ndc{s.x * 2 / size.x - 1, 1 - s.y * 2 / size.y, 0, 1};
  const vec4 world = mat4_transform(mat4_inverse(view_projection()), ndc);
  // No division by w: the projection is orthographic and w stays 1.
  return {world.x, world.y};
}

Chunk_Rect camera_bounding_tiles(s64 lod) {
  const vec2 size = camera_viewport_size();
  const f64 half_x = size.x / (2.0 * camera.zoom);
  const f64 half_y = size.y / (2.0 * camera.zoom);
  const f64 tile = static_cast<f64>(LOD_TILE_PIXELS[std::clamp<s64>(lod, 0, LOD_COUNT - 1)]);
  return {{floor_to_s64((camera.pos.x - half_x) / tile), floor_to_s64((camera.pos.y - half_y) / tile)},
          {floor_to_s64((camera.pos.x + half_x) / tile), floor_to_s64((camera.pos.y + half_y) / tile)}};
}

Chunk_Rect camera_bounding_chunks(s64 lod) {
  const Chunk_Rect tiles = camera_bounding_tiles(lod);
  // The shift rounds down for negative tiles too: -1 >> 5 is -1, while -1 / 32 would be 0.
  return {{tiles.min.x >> 5, tiles.min.y >> 5}, {tiles.max.x >> 5, tiles.max.y >> 5}};
}

Chunk_Rect camera_chunk_window() {
  // A chunk is 1024 world pixels wide; the half rounds to the nearest boundary, so x = 0 gives
  // chunks -5..4 and x = 512 gives -4..5.
  const s64 first_x = floor_to_s64(camera.pos.x / 1024.0 - 5 + 0.5);
  const s64 first_y = floor_to_s64(camera.pos.y / 1024.0 - 5 + 0.5);
  const s64 last = CAMERA_CHUNK_WINDOW_SIDE - 1;
  return {{first_x, first_y}, {first_x + last, first_y + last}};
}

Chunk_Rect bounding_box_to_render() {
  const Chunk_Rect view = camera_bounding_chunks(0);
  const Chunk_Rect window = camera_chunk_window();
  // Both rectangles contain the camera's own chunk, so the overlap is not empty.
  return {{std::max(view.min.x, window.min.x), std::max(view.min.y, window.min.y)},
          {std::min(view.max.x, window.max.x), std::min(view.max.y, window.max.y)}};
}

bool chunk_is_rendered(chunk_key key, Chunk_Rect rect) {
  if (key.x < rect.min.x || key.x > rect.max.x || key.y < rect.min.y || key.y > rect.max.y) return false;
  return get_chunk(key) != nullptr;
}
