// The "[RC]" lines: the default at the first frame, a line when the user switches the cascades
// on or off, a periodic line of the last frame's counts, and the full state on request.
// State: main thread only.
#include "engine/format.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/log/log.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/shader_fallback.h"

// Reports the radiance cascades to the log, keeping in rc_status what earlier calls have reported.
// render_radiance_cascades stores last_ready there and then calls rc_log_state_if_changed, which
// picks one of three reports: first call, toggle or periodic. The first two also print the full
// state through rc_log_state, which reads the settings, counters and pipelines and changes none of
// them.
Rc_Status rc_status;

namespace {

constexpr u64 RC_PERIODIC_FRAMES = 120;

}  // namespace

void rc_log_state() {
  constexpr u32 R = Log_Subsystem::RENDERER;
  const Rc_Settings& s = rc_settings;
  const Rc_Counters& n = rc_counters;
  log_info(R, "--- Radiance cascades state ---");
  log_info(R, "  enabled=%  ready=%  reason='%'", s.enabled, rc_targets_ready(), rc_not_ready_reason());
  log_info(R, "  intensity=%  emitter_gain=%  sky=%  follow_world_clock=%", s.intensity, s.emitter_gain,
           tprint("(%, %, %)", s.sky.x, s.sky.y, s.sky.z), s.follow_world_clock);
  log_info(R, "  pipelines: cascade=%  resolve=%", dx_pipelines.pso_radiance_cascade != VK_NULL_HANDLE,
           dx_pipelines.pso_radiance_resolve != VK_NULL_HANDLE);
  log_info(R, "  last frame: emitters=% occluders=% downsamples=% cascades=% resolves=%", n.emitters, n.occluders,
           n.downsamples, n.cascades, n.resolves);
  // Printed only when at least one fallback is recorded, so a normal dump goes straight on to the
  // target listing.
  if (shader_fallback_count() > 0) {
    log_warning(R, "  shader fallbacks recorded (a fallback here means no GI, by design):");
    for (const std::string& record : shader_fallback_records()) log_warning(R, "    %", record);
  }
  log_managed_render_targets();
}

void rc_log_state_if_changed() {
  constexpr u32 R = Log_Subsystem::RENDERER;
  Rc_Status& status = rc_status;
  const bool enabled = rc_settings.enabled;
  // The first call records the current setting as the baseline, so starting up is not reported as
  // a user toggle.
  if (!status.logged_once) {
    status.logged_once = true;
    status.last_enabled = enabled;
    log_info(R,
             "[RC] Radiance cascades % by default on this backend. Toggle: Debug menu -> Tuning -> Environment -> "
             "Global Illumination.",
             "ON");
    rc_log_state();
    return;
  }
  if (enabled != status.last_enabled) {
    status.last_enabled = enabled;
    log_info(R, "[RC] % by user.", enabled ? "ENABLED" : "DISABLED");
    rc_log_state();
    return;
  }
  const u64 frame = render_frame_state.frame_number;
  // With the last line at frame 240, frame 359 gives 119 and returns, while frame 360 gives 120
  // and logs. Disabled frames leave the mark alone, so after a long pause the periodic line comes
  // on the call after the toggle report.
  if (!enabled || frame - status.last_periodic_frame < RC_PERIODIC_FRAMES) return;
  status.last_periodic_frame = frame;
  const Rc_Counters& n = rc_counters;
  log_info(R,
           "[RC] ready=% emitters=% occluders=% (culled %, dropped %, % draws) downsamples=% cascades=% resolves=% "
           "gpu_frame_ms=%",
           status.last_ready, n.emitters, n.occluders, n.culled, n.dropped, n.draws, n.downsamples, n.cascades,
           n.resolves, gpu_frame_ms);
  if (!status.last_ready) log_warning(R, "[RC]   not running: %", rc_not_ready_reason());
}
