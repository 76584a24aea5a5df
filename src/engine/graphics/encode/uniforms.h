#pragma once
// The constant blocks the frame encoder writes for each draw group, byte for byte as the shaders
// declare them. Pure functions of their arguments, the frame state, the radiance-cascade
// settings and their readiness; no GPU state.
#include <cstddef>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/math/matrix.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/gpu_text/gpu_text.h"

// Pipelines 2, 3, 5, 6 and 8.
struct Uniforms {
  mat4 model;
  mat4 view;
  mat4 proj;
  f32 day_phase;
  f32 day_night_mix;
  f32 fade_alpha;
  f32 _pad0;
};
static_assert(sizeof(Uniforms) == 208);
static_assert(offsetof(Uniforms, model) == 0 && offsetof(Uniforms, view) == 64 && offsetof(Uniforms, proj) == 128);
static_assert(offsetof(Uniforms, day_phase) == 192 && offsetof(Uniforms, day_night_mix) == 196);
static_assert(offsetof(Uniforms, fade_alpha) == 200 && offsetof(Uniforms, _pad0) == 204);

struct Panel_Uniforms {
  mat4 model;
  mat4 view;
  mat4 proj;
  s32 texturewidth;
  s32 textureheight;
  s32 ninepatchtextureinset;
  s32 ninepatchedgesize;
  vec2 size;
  vec2 _pad1;
};
static_assert(sizeof(Panel_Uniforms) == 224);
static_assert(offsetof(Panel_Uniforms, model) == 0 && offsetof(Panel_Uniforms, view) == 64);
static_assert(offsetof(Panel_Uniforms, proj) == 128 && offsetof(Panel_Uniforms, texturewidth) == 192);
static_assert(offsetof(Panel_Uniforms, textureheight) == 196 && offsetof(Panel_Uniforms, ninepatchtextureinset) == 200);
static_assert(offsetof(Panel_Uniforms, ninepatchedgesize) == 204 && offsetof(Panel_Uniforms, size) == 208);
static_assert(offsetof(Panel_Uniforms, _pad1) == 216);

struct Fog_Uniforms {
  mat4 view;
  mat4 proj;
  f32 time, scale, coverage, opacity, edge_softness, chunk_reveal_inset, light_strength, drift_speed;
  f32 inv_chunk_size, inv_zoom, perspective, reveal_border, cloud_depth, camera_height;
  f32 _reserved0[6];
  vec2 camera;
  vec2 _reserved1;
  vec2 noise_extent;
  vec2 mouse;
  vec2 window_origin;
  vec2 window_size;
  u32 reveal_mask[4];
  vec4 lightcol, bgcol, volcol;
};
static_assert(sizeof(Fog_Uniforms) == 320);
static_assert(offsetof(Fog_Uniforms, view) == 0 && offsetof(Fog_Uniforms, proj) == 64);
static_assert(offsetof(Fog_Uniforms, time) == 128 && offsetof(Fog_Uniforms, scale) == 132);
static_assert(offsetof(Fog_Uniforms, coverage) == 136 && offsetof(Fog_Uniforms, opacity) == 140);
static_assert(offsetof(Fog_Uniforms, edge_softness) == 144 && offsetof(Fog_Uniforms, chunk_reveal_inset) == 148);
static_assert(offsetof(Fog_Uniforms, light_strength) == 152 && offsetof(Fog_Uniforms, drift_speed) == 156);
static_assert(offsetof(Fog_Uniforms, inv_chunk_size) == 160 && offsetof(Fog_Uniforms, inv_zoom) == 164);
static_assert(offsetof(Fog_Uniforms, perspective) == 168 && offsetof(Fog_Uniforms, reveal_border) == 172);
static_assert(offsetof(Fog_Uniforms, cloud_depth) == 176 && offsetof(Fog_Uniforms, camera_height) == 180);
static_assert(offsetof(Fog_Uniforms, _reserved0) == 184 && offsetof(Fog_Uniforms, camera) == 208);
static_assert(offsetof(Fog_Uniforms, _reserved1) == 216 && offsetof(Fog_Uniforms, noise_extent) == 224);
static_assert(offsetof(Fog_Uniforms, mouse) == 232 && offsetof(Fog_Uniforms, window_origin) == 240);
static_assert(offsetof(Fog_Uniforms, window_size) == 248 && offsetof(Fog_Uniforms, reveal_mask) == 256);
static_assert(offsetof(Fog_Uniforms, lightcol) == 272 && offsetof(Fog_Uniforms, bgcol) == 288);
static_assert(offsetof(Fog_Uniforms, volcol) == 304);

struct Radiance_Cascade_Uniforms {
  mat4 proj;
  vec2 target_size;
  vec2 probe_count;
  f32 interval_start;
  f32 interval_length;
  f32 direction_count;
  f32 field_texel;
  f32 probe_spacing;
  f32 is_top;
  f32 march_steps;
  f32 texel_pixels;  // framebuffer pixels along a side per cascade texel
  vec2 probe_offset;
  vec2 upper_probe_offset;
  vec2 field_margin;
  f32 _reserved[2];
};
static_assert(sizeof(Radiance_Cascade_Uniforms) == 144);
static_assert(offsetof(Radiance_Cascade_Uniforms, proj) == 0 && offsetof(Radiance_Cascade_Uniforms, target_size) == 64);
static_assert(offsetof(Radiance_Cascade_Uniforms, probe_count) == 72);
static_assert(offsetof(Radiance_Cascade_Uniforms, interval_start) == 80);
static_assert(offsetof(Radiance_Cascade_Uniforms, interval_length) == 84);
static_assert(offsetof(Radiance_Cascade_Uniforms, direction_count) == 88);
static_assert(offsetof(Radiance_Cascade_Uniforms, field_texel) == 92);
static_assert(offsetof(Radiance_Cascade_Uniforms, probe_spacing) == 96);
static_assert(offsetof(Radiance_Cascade_Uniforms, is_top) == 100);
static_assert(offsetof(Radiance_Cascade_Uniforms, march_steps) == 104);
static_assert(offsetof(Radiance_Cascade_Uniforms, texel_pixels) == 108);
static_assert(offsetof(Radiance_Cascade_Uniforms, probe_offset) == 112);
static_assert(offsetof(Radiance_Cascade_Uniforms, upper_probe_offset) == 120);
static_assert(offsetof(Radiance_Cascade_Uniforms, field_margin) == 128);
static_assert(offsetof(Radiance_Cascade_Uniforms, _reserved) == 136);

struct Radiance_Resolve_Uniforms {
  mat4 proj;
  vec2 half_scene_size;
  vec2 scene_size;
  f32 probe_spacing;
  f32 gain;
  vec2 probe_offset;
  vec3 sky;
  f32 texel_pixels;  // framebuffer pixels along a side per cascade texel
};
static_assert(sizeof(Radiance_Resolve_Uniforms) == 112);
static_assert(offsetof(Radiance_Resolve_Uniforms, proj) == 0);
static_assert(offsetof(Radiance_Resolve_Uniforms, half_scene_size) == 64);
static_assert(offsetof(Radiance_Resolve_Uniforms, scene_size) == 72);
static_assert(offsetof(Radiance_Resolve_Uniforms, probe_spacing) == 80);
static_assert(offsetof(Radiance_Resolve_Uniforms, gain) == 84);
static_assert(offsetof(Radiance_Resolve_Uniforms, probe_offset) == 88);
static_assert(offsetof(Radiance_Resolve_Uniforms, sky) == 96);
static_assert(offsetof(Radiance_Resolve_Uniforms, texel_pixels) == 108);

// What the encoder's groups copy of their cascade and resolve commands.
struct Cascade_Pass {
  RenderTarget* field = nullptr;
  RenderTarget* upper = nullptr;
  s32 cascade = 0;
};
struct Resolve_Pass {
  RenderTarget* scene = nullptr;
  RenderTarget* cascade0 = nullptr;
};

// Rows (2/W, 0, 0, −1), (0, −2/H, 0, 1), (0, 0, −0.5, 0.5), (0, 0, 0, 1): pixel (0, 0) at the
// top left.
mat4 dx_screen_projection(s32 width, s32 height);
// Half extents from the frame state's size and zoom, widened by the view scale (≤ 0 counts as 1).
mat4 dx_world_projection(f32 view_scale);
// The field level a cascade samples at the given march steps (already clamped to 1..64).
s32 rc_field_level(s32 cascade, s32 steps);

Uniforms dx_make_uniforms(u8 space, s32 width, s32 height, f32 view_scale, f32 alpha);
Panel_Uniforms dx_make_panel_uniforms(const Panel_Payload& panel, s32 width, s32 height);
Fog_Uniforms dx_make_fog_uniforms(const FogPassRecord& fog);
Radiance_Cascade_Uniforms dx_make_radiance_cascade_uniforms(const Cascade_Pass& pass, s32 width, s32 height);
Radiance_Resolve_Uniforms dx_make_radiance_resolve_uniforms(const Resolve_Pass& pass, s32 width, s32 height);
// A text draw's block: the screen projection, or in world space the world projection at view
// scale 1 times the snapped camera's view; the viewport (w, h), gamma and edge sharpening 1, the
// colour, debug 0.
HbGpuUniforms dx_gpu_text_make_uniforms(bool world_space, vec4 colour, s32 width, s32 height);
