// The constant block of each draw group: projections, the panel's nine-slice sizes, the fog's
// parameters and the radiance-cascade passes' probe and interval layout.
// State: none of its own; reads the frame state and the radiance-cascade settings (main thread).
#include "engine/graphics/encode/uniforms.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// 2^exponent in f32 (exact for every exponent the passes use).
f32 power_of_two(s32 exponent) { return std::ldexp(1.0f, exponent); }

// The field level and the march_steps uniform both use this value, so the level chosen always
// matches the step count sent.
s32 clamped_march_steps() { return std::clamp(rc_settings.march_steps, 1, 64); }

// The lookups never come back empty: a missing sheet resolves to a stand-in sheet over its
// category's fallback texture, a missing texture to a 1 x 1 stand-in. Neither has a nine-slice
// layout to measure, so both count as missing.
bool is_stand_in_texture(const Texture* texture) {
  constexpr std::string_view FALLBACK_TEXTURES[] = {
      MISSING_TEXTURE,         MISSING_TEXTURE_UI,  MISSING_TEXTURE_SPRITE, MISSING_TEXTURE_TERRAIN,
      MISSING_TEXTURE_FONT,    MISSING_TEXTURE_ART, MISSING_TEXTURE_DATA,
  };
  // The null test has to come first, as the name is read below.
  if (!texture || texture->source_unavailable) return true;
  return std::find(std::begin(FALLBACK_TEXTURES), std::end(FALLBACK_TEXTURES), texture->name) !=
         std::end(FALLBACK_TEXTURES);
}

// Plain row-by-column product a · b. Vectors are columns here, translation sitting in the last
// column, so b is applied first. The zeroed product is needed because the terms are added up in
// place.
mat4 multiply(const mat4& a, const mat4& b) {
  mat4 product{};
  for (s32 r = 0; r < 4; r++) {
    for (s32 c = 0; c < 4; c++) {
      for (s32 i = 0; i < 4; i++) product.m[r][c] += a.m[r][i] * b.m[i][c];
    }
  }
  return product;
}

}  // namespace

// At 800 x 600, x = 800 gives 2 − 1 = 1 and y = 600 gives −2 + 1 = −1, the bottom right corner. A
// z of 0 lands on depth 0.5, and a larger z on a smaller depth. Width and height must not be zero.
mat4 dx_screen_projection(s32 width, s32 height) {
  return {{{2.0f / f32(width), 0, 0, -1}, {0, -2.0f / f32(height), 0, 1}, {0, 0, -0.5f, 0.5f}, {0, 0, 0, 1}}};
}

// The origin stays at the centre of the view: a frame 800 wide at zoom 2 and view scale 1 has a =
// 200, so x from −200 to 200 fills it, and view scale 2 doubles that to 400. The zoom is a divisor
// and must not be zero.
mat4 dx_world_projection(f32 view_scale) {
  const RenderFrameState& frame = render_frame_state;
  const f32 s = view_scale > 0 ? view_scale : 1.0f;
  const f32 a = f32(frame.width) * s * 0.5f / frame.zoom;
  const f32 b = f32(frame.height) * s * 0.5f / frame.zoom;
  return {{{1.0f / a, 0, 0, 0}, {0, -1.0f / b, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
}

// r is the ray length 4^(cascade+1) divided by the steps, that is, the framebuffer pixels one step
// covers. Each level takes twice the step of the one below: cascade 2 with 16 steps gives 64 / 16
// = 4, which is not below 4 but is below 8, so level 1. From 64 up the answer stays 5.
s32 rc_field_level(s32 cascade, s32 steps) {
  const f32 r = power_of_two(2 * (cascade + 1)) / f32(std::max(steps, 1));
  constexpr f32 LEVEL_BOUNDS[] = {4, 8, 16, 32, 64};
  s32 level = 0;
  for (f32 bound : LEVEL_BOUNDS) {
    if (r < bound) return level;
    level++;
  }
  return level;
}

Uniforms dx_make_uniforms(u8 space, s32 width, s32 height, f32 view_scale, f32 alpha) {
  const bool world = space == COMMAND_SPACE_WORLD;
  Uniforms u{};
  u.model = mat4_identity();
  u.view = world ? renderer_snapped_camera_matrix_y_up() : mat4_identity();
  // Width and height matter only in screen space; the world projection takes its size from the
  // frame state.
  u.proj = world ? dx_world_projection(view_scale) : dx_screen_projection(width, height);
  u.day_phase = render_frame_state.day_phase;
  u.day_night_mix = renderer_world_clock_mix(space);
  u.fade_alpha = alpha;
  return u;
}

Panel_Uniforms dx_make_panel_uniforms(const Panel_Payload& panel, s32 width, s32 height) {
  Panel_Uniforms u{};
  u.model = mat4_identity();
  u.view = mat4_identity();
  u.proj = dx_screen_projection(width, height);
  if (const TextureSheet* sheet = get_texture_sheet_or_default(panel.sheet_id)) {
    const Texture* texture = get_texture_or_default({sheet->texture.view()});
    if (!is_stand_in_texture(texture)) {
      u.texturewidth = texture->width;
      u.textureheight = texture->height;
    }
  }
  u.ninepatchtextureinset = panel.ninepatchtextureinset;
  u.ninepatchedgesize = panel.ninepatchedgesize;
  u.size = panel.size;
  return u;
}

Fog_Uniforms dx_make_fog_uniforms(const FogPassRecord& fog) {
  const RenderFrameState& frame = render_frame_state;
  Fog_Uniforms u{};
  u.view = renderer_snapped_camera_matrix_y_up();
  // The fog is projected at view scale 1, whatever scale other world draws use.
  u.proj = dx_world_projection(1.0f);
  u.time = f32(frame.time);
  u.scale = fog.scale;
  u.coverage = fog.coverage;
  u.opacity = fog.opacity;
  u.edge_softness = fog.edge_softness;
  u.chunk_reveal_inset = fog.chunk_reveal_inset;
  u.light_strength = fog.light_strength;
  u.drift_speed = fog.drift_speed;
  u.inv_chunk_size = fog.inv_chunk_size;
  u.inv_zoom = 1.0f / frame.zoom;
  u.perspective = fog.perspective;
  u.reveal_border = fog.reveal_border;
  u.cloud_depth = fog.cloud_depth;
  u.camera_height = fog.camera_height;
  u.camera = fog.camera;
  u._reserved1 = fog.reserved;
  u.noise_extent = fog.noise_extent;
  u.mouse = fog.mouse;
  u.window_origin = fog.window_origin;
  u.window_size = fog.window_size;
  // The destination holds four words and std::copy does not check it, so the record's mask must
  // not grow beyond that on its own.
  std::copy(std::begin(fog.reveal_mask), std::end(fog.reveal_mask), u.reveal_mask);
  u.lightcol = fog.lightcol;
  u.bgcol = fog.bgcol;
  u.volcol = fog.volcol;
  return u;
}

Radiance_Cascade_Uniforms dx_make_radiance_cascade_uniforms(const Cascade_Pass& pass, s32 width, s32 height) {
  const s32 c = pass.cascade;
  const s32 steps = clamped_march_steps();
  const s32 level = rc_field_level(c, steps);
  // Lengths in texels of the sampled field level: cascade c's rays start where the rays of the
  // cascades below it ended (4 + 16 + ... framebuffer pixels) and reach 4^(c+1) further.
  const f32 field_texel = power_of_two(level + 1);
  const f32 probe_spacing = power_of_two(c + 1);
  Radiance_Cascade_Uniforms u{};
  u.proj = dx_screen_projection(width, height);
  u.target_size = {f32(width), f32(height)};
  u.probe_count = {f32(width) / probe_spacing, f32(height) / probe_spacing};
  // (4^c − 1) · 4/3 is the closed form of 4 + 16 + ... + 4^c: 0 for cascade 0, and 15 · 4/3 = 20
  // for cascade 2. With 16 steps cascade 2 samples level 1, whose texel is 4 pixels, so its rays
  // start at 5 texels and run for 64 / 4 = 16.
  u.interval_start = (power_of_two(2 * c) - 1.0f) * 4.0f / 3.0f / field_texel;
  u.interval_length = power_of_two(2 * (c + 1)) / field_texel;
  // Each cascade up doubles both the directions and the probe spacing: 4 directions at 2 pixels, 8
  // at 4, 16 at 8.
  u.direction_count = 4.0f * power_of_two(c);
  u.field_texel = field_texel;
  u.probe_spacing = probe_spacing;
  // A pass with no upper target is the top of the chain.
  u.is_top = pass.upper ? 0.0f : 1.0f;
  u.march_steps = f32(steps);
  u.texel_pixels = f32(rc_cascade_texel_pixels());
  u.probe_offset = rc_probe_offset_fb(c);
  u.upper_probe_offset = rc_probe_offset_fb(c + 1);
  // 17.5% of the frame size on each axis: 140 and 105 for 800 x 600.
  u.field_margin = {f32(render_frame_state.width) * 0.35f * 0.5f, f32(render_frame_state.height) * 0.35f * 0.5f};
  return u;
}

Radiance_Resolve_Uniforms dx_make_radiance_resolve_uniforms(const Resolve_Pass& pass, s32 width, s32 height) {
  // A missing scene counts as 1 x 1, so the sizes sent are never zero for want of a target.
  const vec2 scene = pass.scene ? vec2{f32(pass.scene->width), f32(pass.scene->height)} : vec2{1, 1};
  Radiance_Resolve_Uniforms u{};
  u.proj = dx_screen_projection(width, height);
  u.half_scene_size = scene * 0.5f;
  u.scene_size = scene;
  u.probe_spacing = 2.0f;
  u.gain = rc_settings.intensity * rc_settings.emitter_gain;
  u.texel_pixels = f32(rc_cascade_texel_pixels());
  // In cascade-0 probes, which stand two cascade texels apart.
  u.probe_offset = rc_probe_offset_fb(0) / (2.0f * u.texel_pixels);
  u.sky = rc_settings.sky;
  return u;
}

HbGpuUniforms dx_gpu_text_make_uniforms(bool world_space, vec4 colour, s32 width, s32 height) {
  HbGpuUniforms u{};
  // The text block has a single matrix, so the camera view is folded in here, on the right so that
  // it applies before the projection. In world space width and height reach only the viewport.
  u.matViewProjection = world_space ? multiply(dx_world_projection(1.0f), renderer_snapped_camera_matrix_y_up())
                                    : dx_screen_projection(width, height);
  u.viewport = {static_cast<f32>(width), static_cast<f32>(height)};
  u.gamma = 1.0f;
  u.edgeSharpening = 1.0f;
  u.foreground = colour;
  u.debug = 0.0f;
  return u;
}
