// The clear pass and the registry's ports into this layer.
// State: main thread only.
#include "engine/renderer/frame/render_target_passes.h"

#include "engine/graphics/encode/immediate.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"

// Queues a full-target quad as a clear and connects the registry to this layer. The clear names
// its target explicitly, so it does not depend on the current one.
void clear_render_target_pass(RenderTarget* target, RenderOrder order, vec4 colour) {
  if (!render_target_valid(target)) return;
  im_push_quad({0, 0}, {static_cast<f32>(target->width), static_cast<f32>(target->height)}, {0, 0}, {1, 1}, colour,
               nullptr, COMMAND_SPACE_SCREEN, order, target, 0);
}

void install_render_target_ports() {
  render_target_ports.clear_radiance_cascade_handles = clear_radiance_cascade_handles;
  // Null selects the swap chain, and keep 1 stops its pass from clearing it on begin.
  render_target_ports.reset_default_render_target = [] { set_default_render_target(nullptr, 1); };
}
