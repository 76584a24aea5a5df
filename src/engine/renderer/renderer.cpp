// The renderer's front end. Each start-up step is timed under renderer_init, so the start-up
// report shows where the time went; a failed core step still records its time.
// State: main thread only.
#include "engine/renderer/renderer.h"

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader.h"
#include "engine/startup.h"

// Brings the renderer up in a fixed order: shader manager, back-end core, offscreen view heap,
// then the engine's targets. Only the first two are undone on failure or at deinit here.
// renderer_initialized makes a repeated init or deinit harmless.
Renderer_Ports renderer_ports;
QUORLS_REGISTER_PORT(Renderer_Ports, renderer_ports);

bool renderer_init() {
  // Tested before the already-up check, so a call in any other phase returns false even while the
  // renderer is up.
  const Startup_Phase phase = startup_phase.load();
  if (phase != Startup_Phase::INITIALIZING && phase != Startup_Phase::RUNNING) {
    log_error(Log_Subsystem::RENDERER, "D3D12 renderer initialization is only valid during INITIALIZING or RUNNING.");
    return false;
  }
  if (renderer_initialized) return true;
  if (!graphics_initialized) {
    log_error(Log_Subsystem::RENDERER, "D3D12 renderer initialization requires graphics initialization first.");
    return false;
  }
  {
    timed("D3D12 Init Shader Manager");
    init_shader_manager();
  }
  bool core = false;
  {
    timed("D3D12 Init Core");
    core = d3d12_renderer_init();
  }
  if (!core) {
    // Runs after a failed init too, so the core's teardown must cope with a partly built core.
    d3d12_renderer_deinit();
    deinit_shader_manager();
    return false;
  }
  bool offscreen = false;
  {
    timed("D3D12 Init Offscreen RTV Heap");
    offscreen = dx_create_offscreen_rtv_heap();
  }
  if (offscreen) {
    timed("D3D12 Init Render Targets");
    // Without the port the size is 0 by 0, and create_engine_render_targets returns without making
    // anything. Fractions are cut off by the casts: 1279.9 becomes 1279.
    const vec2 size = renderer_ports.game_resolution ? renderer_ports.game_resolution() : vec2{};
    create_engine_render_targets(static_cast<s32>(size.x), static_cast<s32>(size.y));
  } else {
    // Losing the heap is not fatal: the renderer still counts as ready, but without the engine's
    // targets.
    log_warning(Log_Subsystem::RENDERER, "D3D12: failed to create offscreen RTV heap; fog pass disabled.");
  }
  renderer_initialized = true;
  log_info(Log_Subsystem::RENDERER, "D3D12 renderer ready.");
  return true;
}

void renderer_deinit() {
  if (!renderer_initialized) return;
  d3d12_renderer_deinit();
  deinit_shader_manager();
  renderer_initialized = false;
}

GpuTextMetrics gpu_text_measure_pixels(std::string_view text, f32 pixel_size) {
  return dx_gpu_text_measure_pixels(text, pixel_size);
}
