#pragma once
// The drawing layer's side of the render-target registry: the clear pass, and the ports through
// which the registry (below this layer) reaches the frame state and the radiance cascades.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"

struct RenderTarget;

// Queues one screen-space immediate quad over the whole of a valid target in the given linear
// colour; nothing for a target that is not valid. The order should sort it before the pass's
// other draws.
void clear_render_target_pass(RenderTarget* target, RenderOrder order, vec4 colour);
// Fills render_target_ports with this layer's functions; the client calls it before the
// renderer's set-up.
void install_render_target_ports();
