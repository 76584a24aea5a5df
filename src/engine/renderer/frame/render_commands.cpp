// The frame's render command list, its companions and the per-frame renderer state.
#include "engine/renderer/frame/render_commands.h"

#include <algorithm>
#include <cmath>

#include "engine/radix_sort.h"

RenderFrameState render_frame_state;
std::vector<RenderCommand> render_commands;
u16 render_command_sequence = 0;
std::vector<FogPassRecord> fog_pass_table;
std::vector<MainVertex> immediate_vertices;
ClipRect render_clip;
Frame_Draw_Stats frame_draw_stats;
Render_Target_State render_target_state;

namespace {

s32 at_least_one(s32 v) { return v < 2 ? 1 : v; }
// NaN counts as not positive too: a scale the window code could not read must not spread.
f32 positive_or_one(f32 v) { return v > 0 ? v : 1.0f; }

// The sort's entries, their second buffer and the permuted copy keep their storage from frame
// to frame.
struct Sort_Entry {
  u64 key;
  u32 index;
};
std::vector<Sort_Entry> sort_entries;
std::vector<Sort_Entry> sort_scratch;
std::vector<RenderCommand> sorted_commands;

// Stable, so equal keys keep the entries' order; most key bytes are shared (a frame uses a few
// layers and a narrow band of depths), and those cost only their count.
void radix_sort_entries(std::vector<Sort_Entry>& entries, std::vector<Sort_Entry>& scratch) {
  scratch.resize(entries.size());
  const Sort_Entry* sorted = radix_sort_by_key(entries.data(), scratch.data(), static_cast<s64>(entries.size()),
                                               [](const Sort_Entry& e) { return e.key; });
  if (sorted != entries.data()) entries.swap(scratch);
}

f32 snap(f32 p, f32 zoom) {
  const f32 v = p * zoom;
  const f32 r = v >= 0 ? std::floor(v + 0.5f) : -std::floor(0.5f - v);
  return r / zoom;
}

}  // namespace

const char* render_command_kind_name(u8 kind) {
  switch (kind) {
    case 1: return "Fog";
    case 2: return "TexturedQuad";
    case 3: return "RenderTargetQuad";
    case 4: return "Panel";
    case 5: return "ColoredQuad";
    case 6: return "Line";
    case 7: return "Text";
    case 8: return "Chunk";
    case 9: return "GpuText";
    case 11: return "RadianceCascade";
    case 12: return "RadianceResolve";
    default: return "None";
  }
}

void renderer_set_frame_state(SDL_Window* window, s32 width, s32 height, f32 display_scale, f32 ui_scale,
                              vec2 mouse_world, vec3 camera_position, f32 zoom, f64 time, f32 day_phase,
                              u64 frame_number) {
  RenderFrameState& s = render_frame_state;
  s.window = window;
  s.width = at_least_one(width);
  s.height = at_least_one(height);
  s.display_scale = positive_or_one(display_scale);
  s.ui_scale = positive_or_one(ui_scale);
  s.mouse_world = mouse_world;
  s.camera_position = camera_position;
  s.zoom = zoom == 0 ? 1.0f : zoom;
  s.time = time;
  s.day_phase = day_phase;
  s.frame_number = frame_number;
}

void renderer_set_viewport(s32 width, s32 height, f32 display_scale, f32 ui_scale) {
  RenderFrameState& s = render_frame_state;
  s.width = at_least_one(width);
  s.height = at_least_one(height);
  s.display_scale = positive_or_one(display_scale);
  s.ui_scale = positive_or_one(ui_scale);
}

f32 renderer_effective_ui_scale() {
  return positive_or_one(render_frame_state.display_scale) * positive_or_one(render_frame_state.ui_scale);
}

u64 render_frame_epoch = 1;

void begin_frame() {
  render_frame_epoch++;
  render_commands.clear();
  fog_pass_table.clear();
  immediate_vertices.clear();
  render_command_sequence = 0;
  frame_draw_stats = {};
}

void set_default_render_target(RenderTarget* target, u8 keep) {
  Render_Target_State& s = render_target_state;
  s.default_target = s.current_target = target;
  s.default_keep = s.current_keep = keep;
  s.view_scale = 1.0f;
}

void append_render_command(RenderCommand& command) {
  command.sequence = render_command_sequence++;
  command.clip = render_clip;
  command.target = render_target_state.current_target;
  command.keep = render_target_state.current_keep;
  command.view_scale = render_target_state.view_scale;
  render_commands.push_back(command);
}

void renderer_sort_commands() {
  const size_t n = render_commands.size();
  if (n < 2) return;
  sort_entries.resize(n);
  for (size_t i = 0; i < n; i++) {
    const RenderCommand& c = render_commands[i];
    // Layer in the top 16 bits, the depth offset into [0, 2^48) below it. Equal orders keep the
    // append index rather than the u16 sequence: past 65536 commands the sequence wraps, and a
    // wrapped command would sort ahead of what was appended before it (UI under its own
    // background). Up to 65536 commands the index is the sequence, so the order is the same.
    const u64 layer = static_cast<u64>(c.order.layer) << 48;
    const u64 depth = (static_cast<u64>(static_cast<s64>(c.order.depth)) << 16) + (u64{1} << 47);
    sort_entries[i] = {layer | (depth & ((u64{1} << 48) - 1)), static_cast<u32>(i)};
  }
  radix_sort_entries(sort_entries, sort_scratch);
  sorted_commands.resize(n);
  for (size_t i = 0; i < n; i++) sorted_commands[i] = render_commands[sort_entries[i].index];
  render_commands.swap(sorted_commands);
}

vec3 renderer_snapped_camera_position() {
  const RenderFrameState& s = render_frame_state;
  return {snap(s.camera_position.x, s.zoom), snap(s.camera_position.y, s.zoom), s.camera_position.z};
}

mat4 renderer_snapped_camera_matrix_y_up() {
  const vec3 eye = renderer_snapped_camera_position();
  return look_at_metal(eye, eye + vec3{0, 0, -1}, vec3{0, 1, 0});
}

u8 imgui_srgb_u8_to_target(u8 channel) {
  const f64 c = channel / 255.0;
  const f64 linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return static_cast<u8>(std::floor(linear * 255.0 + 0.5));
}

u32 imgui_col32_srgb(u8 r, u8 g, u8 b, u8 a) {
  return u32{imgui_srgb_u8_to_target(r)} | u32{imgui_srgb_u8_to_target(g)} << 8 |
         u32{imgui_srgb_u8_to_target(b)} << 16 | u32{a} << 24;
}
