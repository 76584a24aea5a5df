#pragma once
// Radiance-cascade lighting: its settings, the nine render targets it needs (made in the
// render-target registry and sized by the game resolution), the readiness test and its reasons,
// the frame steps that draw the world into the scene target and light it (field pyramid, cascades
// from the coarsest down, resolve into the game view), the probe placement the draw uniforms read
// and the "[RC]" state lines.
// State: main thread only.
#include <string>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/render_target.h"

struct Rc_Settings {
  bool enabled = true;
  s32 cascade_count = 6;  // clamped to 1..6 where used
  s32 march_steps = 32;   // clamped to 1..64 where used
  f32 intensity = 1.5f;
  vec3 sky = {1, 1, 1};
  f32 emitter_gain = 1.0f;
  bool follow_world_clock = true;
};
extern Rc_Settings rc_settings;
// The start values for the device class: a GPU keeps the record's; a CPU device, which marches
// every ray on the processor, starts with fewer cascades and march steps (the debug panel still
// raises them).
Rc_Settings rc_settings_for_device(bool cpu_device);

constexpr s32 RC_FIELD_LEVELS = 6;
constexpr s32 RC_CASCADE_TARGETS = 2;
// Handles into the render-target registry, set when the targets are made and cleared when the
// registry destroys them; null while they do not exist.
struct Rc_Targets {
  RenderTarget* scene = nullptr;
  RenderTarget* fields[RC_FIELD_LEVELS] = {};
  RenderTarget* cascades[RC_CASCADE_TARGETS] = {};
};
extern Rc_Targets rc_targets;

// Enabled, and every one of the nine targets valid.
bool rc_targets_ready();
// 1.0 for the world spaces (1 and 3) while the cascades are not ready; 0.0 otherwise.
f32 renderer_world_clock_mix(u8 space);
// Framebuffer-pixel offset of a cascade level's first probe from the view's top-left corner:
// probe centres stay on world multiples of the spacing while the camera moves.
vec2 rc_probe_offset_fb(s32 level);
// Framebuffer pixels along a side per cascade texel (render_target_detail, at least 1): 2 on a GPU.
s32 rc_cascade_texel_pixels();

// The field's corners in world pixels: 1.35 times the view, centred on the snapped camera. Both
// (0, 0) at zoom 0.
struct Rc_Field_Bounds {
  vec2 min = {0, 0};
  vec2 max = {0, 0};
};
Rc_Field_Bounds rc_field_world_bounds();

// --- the nine targets, in the render-target registry (all EXPLICIT) ---
// For a game resolution of width × height: "rc_scene" the whole of it; field level i
// max(1, F / 2^i) per side with F(x) = trunc(x × 1.35 × 0.5) (half resolution over 1.35 times
// the view); the two cascades max(1, trunc(x / (2 × rc_cascade_texel_pixels)) × 2) per side
// (max(1, trunc(x × 0.25) × 2) on a GPU).
RenderTargetSize rc_scene_size(s32 width, s32 height);
RenderTargetSize rc_field_size(s32 level, s32 width, s32 height);
RenderTargetSize rc_cascade_size(s32 width, s32 height);
// Requests "rc_scene", "rc_field_0" to "rc_field_5" and "rc_cascade_0" and "rc_cascade_1" and
// keeps the handles; nothing when a side is not positive.
void create_radiance_cascade_render_targets(s32 width, s32 height);
// "rc_scene" exists and each of the nine handles is a registered EXPLICIT target.
bool radiance_cascade_render_targets_accept_explicit_size();
// Asks the registry for the nine sizes of the new game resolution (applied before the next
// frame); true only when all nine were accepted. False without a request when a side is not
// positive or the targets do not accept an explicit size.
bool resize_radiance_cascade_render_targets(s32 width, s32 height);
// Forgets the nine handles (the registry destroyed the targets); install_render_target_ports
// puts it in the registry's teardown port.
void clear_radiance_cascade_handles();
// Fills the registry's ports that make, accept and resize the targets with the functions above;
// the client calls it before the renderer's set-up.
void install_radiance_cascade_render_target_ports();

// --- readiness ---
// The first reason the cascades cannot run: "disabled (rc_settings.enabled = false)",
// "rc_scene target missing or zero-sized", "rc_field_% missing", "rc_cascade_% missing"; empty
// when they are ready.
std::string rc_not_ready_reason();

// --- the frame's steps ---
// The scene target's clear colour: the background, sRGB (71, 171, 169) in linear form.
vec4 rc_scene_clear_colour();
// While ready: clears "rc_scene" and makes it the current target (keep 1, view scale 1), so the
// world is drawn into it. Nothing otherwise.
void rc_begin_scene();
// While ready: the default target (and its keep flag) is current again, view scale 1.
void rc_end_scene();
// The field pyramid, the cascades from the top down and the resolve into the default target,
// counted; then the state lines. Nothing is appended while not ready.
void render_radiance_cascades();
// The registry's clear pass on the target at {0, −1000000}, before everything else of the frame.
void rc_clear_target(RenderTarget* target, vec4 colour);
// One opaque screen-space RenderTargetQuad of the whole source into the whole destination at
// {4, level}; nothing unless both are valid.
void rc_downsample(RenderTarget* source, RenderTarget* destination, s32 level);

// The last frame's counts: the world view's input pass resets all eight each frame and counts the
// first five; the frame steps above count the last three.
struct Rc_Counters {
  u64 emitters = 0, occluders = 0, culled = 0, dropped = 0, draws = 0;
  u64 downsamples = 0, cascades = 0, resolves = 0;
};
extern Rc_Counters rc_counters;

// What the state lines remember between frames.
struct Rc_Status {
  bool last_ready = false;  // of the last render_radiance_cascades
  bool logged_once = false;
  bool last_enabled = false;
  u64 last_periodic_frame = 0;  // frame_number of the last periodic line
};
extern Rc_Status rc_status;

// --- the "[RC]" lines (Renderer section) ---
// The full state: settings, readiness and its reason, the pipelines, the last frame's counts, the
// recorded shader fallbacks and the registry's listing.
void rc_log_state();
// The first call logs the default and the full state; a change of `enabled` logs it and the full
// state; otherwise, while enabled, one line of counts every 120 frames, with a warning and the
// reason while the cascades are not running.
void rc_log_state_if_changed();
