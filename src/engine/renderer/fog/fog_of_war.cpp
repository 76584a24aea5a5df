// The fog of war's settings, noise texture and per-frame pass.
// State: main thread only.
#include "engine/renderer/fog/fog_of_war.h"

#include <algorithm>
#include <cmath>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/colourspace.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/render_target.h"

FogOfWar fog_of_war;
Fog_Of_War_Ports fog_of_war_ports;
QUORLS_REGISTER_PORT(Fog_Of_War_Ports, fog_of_war_ports);

namespace {

constexpr f32 CHUNK_WORLD_PIXELS = 1024;  // 32 tiles of 32 pixels
constexpr s32 CHUNK_TILE_SHIFT = 5;       // tiles to chunks: floor division by 32
constexpr f32 NOISE_EXTENT = 4096;
constexpr f32 REVEAL_BORDER_SCREEN_PIXELS = 60;

vec4 srgb_colour(f32 r, f32 g, f32 b) { return srgb_to_linear(vec4{r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}); }

// Bit i of the mask is chunk i of the window, row by row from (x0, y0). The presented test runs
// only for the chunks the mask can hold: past bit 127 a chunk stays fogged whatever it is, and a
// window of absurd size would otherwise cost a test per chunk of it.
void fill_reveal_mask(const Fog_Chunk_Window& window, s64 width, s64 height, u32 mask[4]) {
  if (width < 1 || height < 1 || !fog_of_war_ports.chunk_is_visually_presented) return;
  // Either side at 128 or more fills the mask; below that the product cannot overflow.
  const s64 last = width >= FOG_REVEAL_MASK_BITS || height >= FOG_REVEAL_MASK_BITS
                       ? FOG_REVEAL_MASK_BITS
                       : std::min<s64>(FOG_REVEAL_MASK_BITS, width * height);
  for (s64 i = 0; i < last; i++) {
    const vec2l chunk = {window.x0 + i % width, window.y0 + i / width};
    if (fog_of_war_ports.chunk_is_visually_presented(chunk, window)) mask[i / 32] |= u32{1} << (i % 32);
  }
}

}  // namespace

void register_fog_of_war_variables(FogOfWar* fog) {
  if (fog && fog_of_war_ports.add_tuning_folder) fog_of_war_ports.add_tuning_folder("FogOfWar", fog);
}

void fog_of_war_init(FogOfWar* fog) {
  if (!fog) return;
  fog->lightcol = srgb_colour(255, 248, 235);
  fog->bgcol = srgb_colour(135, 206, 235);
  fog->volcol = {1, 1, 1, 1};
  regenerate_fog_noise(&fog->noise);
}

bool regenerate_fog_noise(Texture* texture) {
  if (!texture) return false;
  // The old image and its slot go before the record is replaced by a fresh one.
  destroy_texture(texture);
  *texture = Texture{};
  texture->width = texture->height = texture->depth = FOG_NOISE_SIZE;
  texture->channels = 1;
  texture->regenerate = regenerate_fog_noise;
  // A program without cloud noise has no fog; that is not an upload failure to report.
  if (!fog_of_war_ports.cloud_noise_volume) return false;
  dx_upload_texture_3d(FOG_NOISE_SIZE, FOG_NOISE_SIZE, FOG_NOISE_SIZE, fog_of_war_ports.cloud_noise_volume(), texture);
  return texture->uploaded;
}

void render_fog_of_war(const FogOfWar* fog, bool reveal) {
  if (!fog || !fog->noise.uploaded) return;
  vec2l min_tile = {0, 0}, max_tile = {0, 0};
  if (fog_of_war_ports.camera_bounding_tiles) fog_of_war_ports.camera_bounding_tiles(0, &min_tile, &max_tile);
  const Fog_Chunk_Window window =
      fog_of_war_ports.camera_chunk_window ? fog_of_war_ports.camera_chunk_window() : Fog_Chunk_Window{};
  const s64 width = window.x1 - window.x0 + 1;
  const s64 height = window.y1 - window.y0 + 1;
  const f32 count = std::trunc(f32(width) * f32(height));
  if (count > FOG_REVEAL_MASK_BITS) {
    assert_report(tprint("Fog chunk mask capacity (%) is smaller than the visible load window (%).",
                         FOG_REVEAL_MASK_BITS, count),
                  /*fatal=*/false);
  }
  u32 mask[4] = {};
  if (reveal) fill_reveal_mask(window, width, height, mask);
  if (!render_target_valid(fog_render_target)) return;

  const RenderFrameState& frame = render_frame_state;
  FogPassRecord r{};
  r.camera_chunk_min_x = min_tile.x >> CHUNK_TILE_SHIFT;
  r.camera_chunk_min_y = min_tile.y >> CHUNK_TILE_SHIFT;
  r.camera_chunk_max_x = max_tile.x >> CHUNK_TILE_SHIFT;
  r.camera_chunk_max_y = max_tile.y >> CHUNK_TILE_SHIFT;
  r.window_x0 = window.x0;
  r.window_y0 = window.y0;
  r.window_x1 = window.x1;
  r.window_y1 = window.y1;
  r.chunk_area_x = f32(r.camera_chunk_min_x) * CHUNK_WORLD_PIXELS;
  r.chunk_area_y = f32(r.camera_chunk_min_y) * CHUNK_WORLD_PIXELS;
  r.chunk_area_width = f32(r.camera_chunk_max_x - r.camera_chunk_min_x + 1) * CHUNK_WORLD_PIXELS;
  r.chunk_area_height = f32(r.camera_chunk_max_y - r.camera_chunk_min_y + 1) * CHUNK_WORLD_PIXELS;
  r.inv_chunk_size = 1.0f / CHUNK_WORLD_PIXELS;
  r.scale = fog->scale;
  r.coverage = fog->coverage;
  r.opacity = fog->opacity;
  r.edge_softness = fog->edge_softness;
  r.chunk_reveal_inset = fog->chunk_reveal_inset;
  r.light_strength = fog->light_strength;
  r.drift_speed = fog->drift_speed;
  r.perspective = fog->perspective;
  r.cloud_depth = fog->cloud_depth;
  r.camera_height = fog->camera_height;
  const vec3 camera = renderer_snapped_camera_position();
  r.camera = {camera.x, camera.y};
  r.reserved = {0, 0};
  r.noise_extent = {NOISE_EXTENT, NOISE_EXTENT};
  r.mouse = frame.mouse_world;
  r.reveal_border = reveal ? REVEAL_BORDER_SCREEN_PIXELS / frame.zoom : 0.0f;
  r.window_origin = {f32(window.x0), f32(window.y0)};
  r.window_size = {f32(width), f32(height)};
  std::copy(std::begin(mask), std::end(mask), r.reveal_mask);
  r.lightcol = fog->lightcol;
  r.bgcol = fog->bgcol;
  r.volcol = fog->volcol;
  r.noise = &fog->noise;
  fog_pass_table.push_back(r);

  // The cloud into the fog target, cleared to transparent when its pass begins.
  RenderCommand pass;
  pass.order = {2, 0};
  pass.kind = static_cast<u8>(RenderCommandKind::Fog);
  pass.fog.fog_pass = static_cast<s32>(fog_pass_table.size() - 1);
  append_render_command(pass);
  render_commands.back().target = fog_render_target;
  render_commands.back().keep = 0;
  render_commands.back().view_scale = 0;

  // The fog target stretched over the game view, after the lighting resolve of the same layer.
  RenderCommand composite;
  composite.order = {4, 100000};
  composite.kind = static_cast<u8>(RenderCommandKind::RenderTargetQuad);
  RenderTargetQuad_Payload& q = composite.render_target_quad;
  q.position = {0, 0};
  q.size = {f32(frame.width), f32(frame.height)};
  q.colour = {1, 1, 1, 1};
  q.source = fog_render_target;
  q.uv0 = {0, 0};
  q.uv1 = {1, 1};
  q.space = COMMAND_SPACE_SCREEN;
  q.pipeline_selector = 0;
  append_render_command(composite);
  render_commands.back().target = render_target_state.default_target;
  render_commands.back().keep = render_target_state.default_keep;
  render_commands.back().view_scale = 0;
}

void fog_of_war_deinit(FogOfWar* fog) {
  if (fog) destroy_texture(&fog->noise);
}
