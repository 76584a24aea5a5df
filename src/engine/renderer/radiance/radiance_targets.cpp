// The nine radiance-cascade render targets in the render-target registry: their sizes for a game
// resolution, their creation, the resize when the game resolution changes, and the handles kept
// to them.
// State: main thread only.
#include <algorithm>
#include <cmath>

#include "engine/format.h"
#include "engine/renderer/radiance/radiance_cascades.h"

namespace {

// The field covers 1.35 times the view at half its resolution.
s32 field_side(s32 game_side) { return s32(std::trunc(f64(game_side) * 1.35 * 0.5)); }
// A cascade texel covers cascade_texel_pixels game pixels along a side (2: half the resolution).
s32 cascade_side(s32 game_side) {
  const s32 texel = std::max(1, render_target_detail.cascade_texel_pixels);
  return std::max(1, s32(std::trunc(f64(game_side) / f64(2 * texel))) * 2);
}

// The nine handles in request order: the scene, the fields from level 0, the cascades.
constexpr s32 RC_TARGET_COUNT = 1 + RC_FIELD_LEVELS + RC_CASCADE_TARGETS;
void handles_in_order(RenderTarget** out[RC_TARGET_COUNT]) {
  out[0] = &rc_targets.scene;
  for (s32 i = 0; i < RC_FIELD_LEVELS; i++) out[1 + i] = &rc_targets.fields[i];
  for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) out[1 + RC_FIELD_LEVELS + j] = &rc_targets.cascades[j];
}

struct Rc_Target_Plan {
  std::string name;
  RenderTargetFormat format;
  RenderTargetSize size;
};
// Name, format and size of each of the nine, in request order.
void plan_targets(s32 width, s32 height, Rc_Target_Plan out[RC_TARGET_COUNT]) {
  out[0] = {"rc_scene", RenderTargetFormat::SRGBA8, rc_scene_size(width, height)};
  for (s32 i = 0; i < RC_FIELD_LEVELS; i++) {
    out[1 + i] = {tprint("rc_field_%", i), RenderTargetFormat::RGBA8, rc_field_size(i, width, height)};
  }
  for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) {
    out[1 + RC_FIELD_LEVELS + j] = {tprint("rc_cascade_%", j), RenderTargetFormat::RGBA16F,
                                    rc_cascade_size(width, height)};
  }
}

}  // namespace

RenderTargetSize rc_scene_size(s32 width, s32 height) { return {width, height}; }

RenderTargetSize rc_field_size(s32 level, s32 width, s32 height) {
  return {std::max(1, field_side(width) >> level), std::max(1, field_side(height) >> level)};
}

RenderTargetSize rc_cascade_size(s32 width, s32 height) { return {cascade_side(width), cascade_side(height)}; }

void create_radiance_cascade_render_targets(s32 width, s32 height) {
  if (width <= 0 || height <= 0) return;
  Rc_Target_Plan plan[RC_TARGET_COUNT];
  plan_targets(width, height, plan);
  RenderTarget** handles[RC_TARGET_COUNT];
  handles_in_order(handles);
  for (s32 k = 0; k < RC_TARGET_COUNT; k++) {
    *handles[k] = request_render_target(
        {plan[k].name, plan[k].format, RenderTargetSizing::EXPLICIT, plan[k].size.width, plan[k].size.height});
  }
}

bool radiance_cascade_render_targets_accept_explicit_size() {
  if (!find_managed_render_target("rc_scene")) return false;
  RenderTarget** handles[RC_TARGET_COUNT];
  handles_in_order(handles);
  for (RenderTarget** handle : handles) {
    const ManagedRenderTarget* entry = managed_render_target_entry(*handle);
    if (!entry || entry->desc.sizing != RenderTargetSizing::EXPLICIT) return false;
  }
  return true;
}

bool resize_radiance_cascade_render_targets(s32 width, s32 height) {
  if (width <= 0 || height <= 0 || !radiance_cascade_render_targets_accept_explicit_size()) return false;
  Rc_Target_Plan plan[RC_TARGET_COUNT];
  plan_targets(width, height, plan);
  RenderTarget** handles[RC_TARGET_COUNT];
  handles_in_order(handles);
  bool all = true;
  for (s32 k = 0; k < RC_TARGET_COUNT; k++) {
    all = request_managed_render_target_size(*handles[k], plan[k].size.width, plan[k].size.height) && all;
  }
  return all;
}

void clear_radiance_cascade_handles() { rc_targets = Rc_Targets{}; }

void install_radiance_cascade_render_target_ports() {
  render_target_ports.create_radiance_cascade_render_targets = create_radiance_cascade_render_targets;
  render_target_ports.radiance_cascade_render_targets_accept_explicit_size =
      radiance_cascade_render_targets_accept_explicit_size;
  render_target_ports.resize_radiance_cascade_render_targets = resize_radiance_cascade_render_targets;
}
