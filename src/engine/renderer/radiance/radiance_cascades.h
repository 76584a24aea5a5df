#pragma once
// Radiance-cascade lighting: its settings, the nine render targets it needs, the readiness test
// and the probe placement the draw uniforms read.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/render_target.h"  // render_target_valid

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
