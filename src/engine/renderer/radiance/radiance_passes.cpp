// The frame's radiance-cascade steps: the world drawn into the scene target, the field pyramid
// built from level 0, the cascades from the coarsest down, each merging the one above, and the
// resolve of the lit scene into the default target.
// State: main thread only (the frame's command list and render-target state).
#include <algorithm>

#include "engine/graphics/encode/uniforms.h"
#include "engine/renderer/colourspace.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/radiance/radiance_cascades.h"

Rc_Counters rc_counters;

namespace {

// Appends the command into `target` (none: the swap chain) over the whole of it, whatever the
// current target, clip and view scale are.
void append_to_target(RenderCommand& command, RenderTarget* target, u8 keep) {
  append_render_command(command);
  RenderCommand& appended = render_commands.back();
  appended.target = target;
  appended.keep = keep;
  appended.view_scale = 0;
  appended.clip = ClipRect{};
}

}  // namespace

vec4 rc_scene_clear_colour() { return srgb_to_linear(vec4{71.0f / 255.0f, 171.0f / 255.0f, 169.0f / 255.0f, 1.0f}); }

void rc_clear_target(RenderTarget* target, vec4 colour) { clear_render_target_pass(target, {0, -1000000}, colour); }

void rc_begin_scene() {
  if (!rc_targets_ready()) return;
  rc_clear_target(rc_targets.scene, rc_scene_clear_colour());
  render_target_state.current_target = rc_targets.scene;
  render_target_state.current_keep = 1;
  render_target_state.view_scale = 1.0f;
}

void rc_end_scene() {
  if (!rc_targets_ready()) return;
  render_target_state.current_target = render_target_state.default_target;
  render_target_state.current_keep = render_target_state.default_keep;
  render_target_state.view_scale = 1.0f;
}

void rc_downsample(RenderTarget* source, RenderTarget* destination, s32 level) {
  if (!render_target_valid(source) || !render_target_valid(destination)) return;
  RenderCommand c;
  c.order = {4, level};
  c.kind = static_cast<u8>(RenderCommandKind::RenderTargetQuad);
  RenderTargetQuad_Payload& q = c.render_target_quad;
  q.position = {0, 0};
  q.size = {f32(destination->width), f32(destination->height)};
  q.colour = {1, 1, 1, 1};
  q.source = source;
  q.uv0 = {0, 0};
  q.uv1 = {1, 1};
  q.space = COMMAND_SPACE_SCREEN;
  q.pipeline_selector = 1;
  append_to_target(c, destination, 2);
}

void render_radiance_cascades() {
  const bool ready = rc_targets_ready();
  rc_status.last_ready = ready;
  if (ready) {
    for (s32 i = 0; i + 1 < RC_FIELD_LEVELS; i++) {
      rc_downsample(rc_targets.fields[i], rc_targets.fields[i + 1], i);
      rc_counters.downsamples++;
    }
    const s32 n = std::clamp(rc_settings.cascade_count, 1, RC_FIELD_LEVELS);
    const s32 top = n - 1;
    const s32 steps = std::clamp(rc_settings.march_steps, 1, 64);
    for (s32 k = top; k >= 0; k--) {
      RenderCommand c;
      c.order = {4, 5 + (top - k)};
      c.kind = static_cast<u8>(RenderCommandKind::RadianceCascade);
      c.radiance_cascade.field = rc_targets.fields[rc_field_level(k, steps)];
      c.radiance_cascade.upper = k == top ? nullptr : rc_targets.cascades[(k + 1) % RC_CASCADE_TARGETS];
      c.radiance_cascade.cascade = k;
      append_to_target(c, rc_targets.cascades[k % RC_CASCADE_TARGETS], 2);
      rc_counters.cascades++;
    }
    RenderCommand resolve;
    resolve.order = {4, n + 5};
    resolve.kind = static_cast<u8>(RenderCommandKind::RadianceResolve);
    resolve.radiance_resolve.scene = rc_targets.scene;
    resolve.radiance_resolve.cascade0 = rc_targets.cascades[0];
    RenderTarget* game_view = render_target_state.default_target;
    append_to_target(resolve, game_view, game_view ? 1 : 0);
    rc_counters.resolves++;
  }
  rc_log_state_if_changed();
}
