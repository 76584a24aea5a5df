#pragma once
// The frame's render commands: everything the client draws apart from Dear ImGui is first one
// fixed-size record in one list, appended while the frame is built and sorted and encoded at
// submission. Beside the list: its sequence counter, the fog pass table, the immediate
// vertices, the current clip rectangle, the render-target state every command records, and the
// per-frame renderer state (viewport, scales, camera, zoom, clock, day phase).
// State: main thread only; nothing here survives into the next frame except the frame state.
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/math/matrix.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/clip_rect.h"
#include "engine/renderer/vertices.h"

struct RenderTarget;
struct SDL_Window;
struct Texture;

// Commands draw in increasing layer (its low 16 bits), then depth, then append order.
struct RenderOrder {
  u32 layer = 0;
  s32 depth = 0;
  friend bool operator==(const RenderOrder&, const RenderOrder&) = default;
};
// The y-sorted marker: producers that take an order replace it, each by its own rule.
constexpr RenderOrder RENDER_ORDER_Y_SORTED{1, 2147483647};
inline bool is_y_sorted_marker(RenderOrder order) { return order == RENDER_ORDER_Y_SORTED; }

// The kinds 1 to 12 are also the encoder's pipeline ids.
enum class RenderCommandKind : u8 {
  Fog = 1,
  TexturedQuad = 2,
  RenderTargetQuad = 3,
  Panel = 4,
  ColoredQuad = 5,
  Line = 6,
  Text = 7,  // never produced; keeps its number
  Chunk = 8,
  GpuText = 9,
  Immediate = 10,
  RadianceCascade = 11,
  RadianceResolve = 12,
};
// The name of 1 to 9, 11 and 12; "None" for 10 and any other value (log lines about pipelines).
const char* render_command_kind_name(u8 kind);

// WORLD: world pixels through the camera; SCREEN: pixels of the target, origin top left, y down.
// 3 and 4 are accepted as world and screen but never produced.
enum CommandSpace : u8 { COMMAND_SPACE_WORLD = 1, COMMAND_SPACE_SCREEN = 2 };
inline bool is_world_space(u8 space) { return space == 1 || space == 3; }
inline bool is_screen_space(u8 space) { return space == 2 || space == 4; }

enum ImmediatePrimitive : u8 { IMMEDIATE_TRIANGLES = 0, IMMEDIATE_LINES = 1 };

// Payloads, one per kind; positions and sizes are f32 pixels of the command's space, colours
// linear RGBA.
struct Fog_Payload {
  s32 fog_pass = 0;  // index into the frame's fog pass table
};
struct TexturedQuad_Payload {
  vec2 position, size;  // top-left corner
  f32 rotation;         // radians about the centre
  vec4 colour;
  const Texture* texture;
  vec2 uv0, uv1;
  u8 space;
};
struct RenderTargetQuad_Payload {
  vec2 position, size;
  vec4 colour;
  RenderTarget* source;  // sampled as a texture
  vec2 uv0, uv1;
  u8 space;
  u8 pipeline_selector;  // 0: the blending pipeline; otherwise the opaque one
};
struct Panel_Payload {  // always screen space
  vec2 position, size;
  vec4 tint;
  texture_sheet_id sheet_id;
  texture_cell_id cell_id;
  s32 ninepatchtextureinset;  // texels
  s32 ninepatchedgesize;      // pixels
};
struct ColoredQuad_Payload {  // always screen space
  vec2 position, size;
  vec4 colour;
};
struct Line_Payload {
  vec2 from, to;
  vec4 colour;
  u8 space;
};
// When `quads_callback` is set, the encoder draws the view it returns for the three arguments
// instead of `quads`.
using Chunk_Quads_Callback = Chunk_Quads (*)(u64 arg0, u64 arg1, u8 arg2);
struct Chunk_Payload {
  Chunk_Quads quads;
  u64 quads_arg0, quads_arg1;
  u8 quads_arg2;
  Chunk_Quads_Callback quads_callback;
  f32 alpha;
  texture_sheet_id sheet_id;  // the terrain atlas
  u8 space;
};
struct GpuText_Payload {
  std::string_view text;  // the caller's bytes, valid until the frame is encoded
  vec2 position;          // baseline left
  f32 pixel_size;
  vec4 colour;
  u8 space;
};
struct Immediate_Payload {
  s64 first, count;        // a slice of the frame's immediate vertices
  const Texture* texture;  // null: the white texture
  u8 primitive;            // ImmediatePrimitive
  u8 space;
};
struct RadianceCascade_Payload {  // the header's target must be set
  RenderTarget* field;            // the light-field level sampled
  RenderTarget* upper;            // the cascade above; null for the top cascade
  s32 cascade;
};
struct RadianceResolve_Payload {
  RenderTarget* scene;
  RenderTarget* cascade0;
};

struct RenderCommand {
  RenderOrder order;
  u16 sequence = 0;
  u8 kind = 0;  // RenderCommandKind
  ClipRect clip;
  RenderTarget* target = nullptr;  // null: the swap chain
  u8 keep = 0;                     // 0 clears the target when its pass begins
  f32 view_scale = 0;              // widens the world projection; ≤ 0 counts as 1
  union {
    Fog_Payload fog;
    TexturedQuad_Payload textured_quad;
    RenderTargetQuad_Payload render_target_quad;
    Panel_Payload panel;
    ColoredQuad_Payload colored_quad;
    Line_Payload line;
    Chunk_Payload chunk;
    GpuText_Payload gpu_text;
    Immediate_Payload immediate;
    RadianceCascade_Payload radiance_cascade;
    RadianceResolve_Payload radiance_resolve;
  };
  // All zero: the payload fields a kind does not use stay zero.
  RenderCommand() : chunk{} { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};
static_assert(std::is_trivially_copyable_v<RenderCommand>);

// What a Fog command refers to; the fog-of-war producer fills it, the encoder reads it.
struct FogPassRecord {
  s64 camera_chunk_min_x, camera_chunk_min_y, camera_chunk_max_x, camera_chunk_max_y;
  s64 window_x0, window_y0, window_x1, window_y1;  // inclusive
  f32 chunk_area_x, chunk_area_y, chunk_area_width, chunk_area_height;
  f32 inv_chunk_size;
  f32 scale, coverage, opacity, edge_softness, chunk_reveal_inset, light_strength, drift_speed, perspective,
      cloud_depth, camera_height;
  vec2 camera;  // snapped camera x, y
  vec2 reserved;
  vec2 noise_extent;
  vec2 mouse;
  f32 reveal_border;
  vec2 window_origin;
  vec2 window_size;
  u32 reveal_mask[4];  // bit i: chunk i of the window, row by row
  vec4 lightcol, bgcol, volcol;
  const Texture* noise;
};

// The per-frame renderer state, written once per frame before any command is built.
struct RenderFrameState {
  SDL_Window* window = nullptr;
  s32 width = 1, height = 1;  // viewport pixels; below 2 stored as 1
  f32 display_scale = 1, ui_scale = 1;
  vec2 mouse_world = {0, 0};
  vec3 camera_position = {0, 0, 0};
  f32 zoom = 1;  // screen pixels per world pixel
  f64 time = 0;
  f32 day_phase = 0;
  u64 frame_number = 0;
};

extern RenderFrameState render_frame_state;
extern std::vector<RenderCommand> render_commands;
extern u16 render_command_sequence;
extern std::vector<FogPassRecord> fog_pass_table;
extern std::vector<MainVertex> immediate_vertices;
// The current clip rectangle; UI code sets it around what it draws and restores it after.
extern ClipRect render_clip;

// Counters of one frame, zeroed with the command list; read by the encoder's overflow lines.
struct Frame_Draw_Stats {
  u64 terrain_chunks = 0, terrain_verts = 0, terrain_bytes = 0;
  u64 blocks = 0, impostors = 0;
};
extern Frame_Draw_Stats frame_draw_stats;

// The render-target state every appended command records.
struct Render_Target_State {
  RenderTarget* default_target = nullptr;  // null: the swap chain
  u8 default_keep = 0;
  RenderTarget* current_target = nullptr;
  u8 current_keep = 0;
  f32 view_scale = 1;
};
extern Render_Target_State render_target_state;
// The default and current target and keep flag; the view scale back to 1.
void set_default_render_target(RenderTarget* target, u8 keep);

void renderer_set_frame_state(SDL_Window* window, s32 width, s32 height, f32 display_scale, f32 ui_scale,
                              vec2 mouse_world, vec3 camera_position, f32 zoom, f64 time, f32 day_phase,
                              u64 frame_number);
void renderer_set_viewport(s32 width, s32 height, f32 display_scale, f32 ui_scale);
// The effective UI scale of the frame: display scale × UI scale. Lengths the UI is given unscaled
// are multiplied by it.
f32 renderer_effective_ui_scale();
// Empties the command list, the fog pass table and the immediate vertices, restarts the
// sequence counter, zeroes the frame draw statistics and counts the frame in render_frame_epoch.
void begin_frame();
// Counts the frames begun (never 0): what is cached for one frame's commands holds while it stays.
extern u64 render_frame_epoch;

// Fills the header (sequence, clip, target, keep, view scale) from the current state and
// appends; the caller has set order, kind and payload.
void append_render_command(RenderCommand& command);
// Sorts by layer (low 16 bits), depth and append order.
void renderer_sort_commands();

// The camera with x and y snapped to whole screen pixels at the frame's zoom.
vec3 renderer_snapped_camera_position();
// The view matrix of world-space draws: look_at_metal from the snapped camera toward −z, y up.
mat4 renderer_snapped_camera_matrix_y_up();

// The 8-bit linear value of one 8-bit sRGB channel, and Dear ImGui's packed colour of an sRGB
// colour (red in the lowest byte, alpha unchanged).
u8 imgui_srgb_u8_to_target(u8 channel);
u32 imgui_col32_srgb(u8 r, u8 g, u8 b, u8 a);
