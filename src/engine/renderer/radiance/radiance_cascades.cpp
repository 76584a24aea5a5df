// Radiance-cascade settings, the handles to their render targets, readiness and its reasons, and
// the placement of the probes and the field in the world.
// State: main thread only.
#include "engine/renderer/radiance/radiance_cascades.h"

#include <algorithm>
#include <cmath>

#include "engine/format.h"
#include "engine/renderer/frame/render_commands.h"

Rc_Settings rc_settings;
Rc_Targets rc_targets;

Rc_Settings rc_settings_for_device(bool cpu_device) {
  Rc_Settings settings;
  if (cpu_device) {
    settings.cascade_count = 4;
    settings.march_steps = 8;
  }
  return settings;
}

s32 rc_cascade_texel_pixels() { return std::max(1, render_target_detail.cascade_texel_pixels); }

std::string rc_not_ready_reason() {
  if (!rc_settings.enabled) return "disabled (rc_settings.enabled = false)";
  if (!render_target_valid(rc_targets.scene)) return "rc_scene target missing or zero-sized";
  for (s32 i = 0; i < RC_FIELD_LEVELS; i++) {
    if (!render_target_valid(rc_targets.fields[i])) return tprint("rc_field_% missing", i);
  }
  for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) {
    if (!render_target_valid(rc_targets.cascades[j])) return tprint("rc_cascade_% missing", j);
  }
  return {};
}

bool rc_targets_ready() {
  if (!rc_settings.enabled || !render_target_valid(rc_targets.scene)) return false;
  for (const RenderTarget* field : rc_targets.fields) {
    if (!render_target_valid(field)) return false;
  }
  for (const RenderTarget* cascade : rc_targets.cascades) {
    if (!render_target_valid(cascade)) return false;
  }
  return true;
}

f32 renderer_world_clock_mix(u8 space) { return is_world_space(space) && !rc_targets_ready() ? 1.0f : 0.0f; }

namespace {

// Distance in framebuffer pixels from the view's edge back to the last probe at or before it:
// probes sit on world multiples of `spacing`.
f32 probe_offset_axis(f32 camera, s32 view_pixels, f32 zoom, f64 spacing, f32 spacing_fb) {
  const f64 edge = f64(camera) - f64(view_pixels) * 0.5 / f64(zoom);
  const f32 offset = f32(-(edge - std::floor(edge / spacing) * spacing) * f64(zoom));
  // An edge on a probe can come out a rounding error short of it, a whole spacing back: that
  // probe is the one on the edge.
  return std::abs(offset) >= spacing_fb ? 0.0f : offset;
}

}  // namespace

vec2 rc_probe_offset_fb(s32 level) {
  const RenderFrameState& frame = render_frame_state;
  if (frame.zoom == 0 || level >= 64) return {0, 0};
  // Cascade 0's probes stand two cascade texels apart; each cascade doubles the spacing.
  const f32 spacing_fb = std::ldexp(2.0f * f32(rc_cascade_texel_pixels()), level);
  const f64 spacing = f64(spacing_fb) / f64(frame.zoom);
  if (spacing == 0) return {0, 0};
  const vec3 camera = renderer_snapped_camera_position();
  return {probe_offset_axis(camera.x, frame.width, frame.zoom, spacing, spacing_fb),
          probe_offset_axis(camera.y, frame.height, frame.zoom, spacing, spacing_fb)};
}

Rc_Field_Bounds rc_field_world_bounds() {
  const RenderFrameState& frame = render_frame_state;
  if (frame.zoom == 0) return {};
  const vec2 half = {f32(frame.width) * 1.35f * 0.5f / frame.zoom, f32(frame.height) * 1.35f * 0.5f / frame.zoom};
  const vec3 camera = renderer_snapped_camera_position();
  return {{camera.x - half.x, camera.y - half.y}, {camera.x + half.x, camera.y + half.y}};
}
