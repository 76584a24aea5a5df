#pragma once
// The client's one orthographic camera: its record, per-frame movement, the view and projection
// matrices, the conversions between world pixels and game-view pixels, and the chunk rectangles
// that drawing, lighting and eviction walk. World +x runs right and +y down; game-view pixels
// have (0, 0) at the top-left of the game image. The view size is the game resolution
// (client_viewport.canvas, each side at least 1).
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/math/matrix.h"
#include "game/world/chunk.h"

struct Camera {
  vec3 pos{0, 0, 0};       // world pixels shown at the centre of the game view; z stays 0
  vec3 velocity{0, 0, 0};  // world pixels per second; z stays 0
  f32 zoom = 1;            // game-view pixels per world pixel, 0.1 .. 10
  f32 acceleration = 8000;  // world px/s² at full key input
  f32 drag = 11;            // velocity damping per second
};
extern Camera camera;

constexpr f32 CAMERA_ZOOM_MIN = 0.1f;
constexpr f32 CAMERA_ZOOM_MAX = 10.0f;
constexpr f32 CAMERA_ZOOM_STEP = 0.03125f;
constexpr s64 CAMERA_CHUNK_WINDOW_SIDE = 10;

// Both corners inclusive.
struct Chunk_Rect {
  vec2l min;
  vec2l max;
};

// pos (0, 0, 0), zoom 1; the velocity is left alone.
void init_camera();
// Keys pan with acceleration and drag (diagonals not faster), the middle button drags the view.
// Reads the folded input (frame_input) and refreshes its mouse world position.
void update_camera(f64 dt);
// The server's position (login reply, camera snapshot): pos = (x, y, 0), velocity 0, zoom kept.
void place_camera(vec2 position);
vec2 camera_position();
f32 camera_zoom();

// One mouse-wheel event: zoom ± 3.125 % by the sign of `wheel` (0 changes nothing), clamped to
// 0.1 .. 10, about the view centre (pos stays); then the mouse world position is recomputed.
// The input folding calls it for each wheel event over the game view while PLAYING.
void camera_apply_wheel_step(f32 wheel);

// The game view's size in pixels, each side at least 1.
vec2 camera_viewport_size();

// View matrices: eye pos looking toward −z; y-up (the renderer's form) and the other-handed one.
mat4 get_camera_matrix();
mat4 get_camera_matrix_metal();
mat4 get_camera_matrix_vk();
// Orthographic, ±w / (2 zoom) by ±h / (2 zoom), world +y landing at the bottom of the view.
mat4 get_camera_projection();

vec2 world_to_screen(vec2 p);
vec2 screen_to_world(vec2 s);

// The tiles (and chunks) of a level of detail that the view touches, floored.
Chunk_Rect camera_bounding_tiles(s64 lod);
Chunk_Rect camera_bounding_chunks(s64 lod);
// A fixed 10 × 10 chunk window around the camera.
Chunk_Rect camera_chunk_window();
// The bounding chunks at LOD 0 clipped to the chunk window.
Chunk_Rect bounding_box_to_render();
// Inside the rectangle (inclusive) and present in the tilemap.
bool chunk_is_rendered(chunk_key key, Chunk_Rect rect);

