// The "[RC]" lines through the frame's render_radiance_cascades calls: the default and the full
// state at the first frame, a line and the full state when the user switches the cascades, a
// line of counts every 120 frames while they are on (with a warning while they are not running),
// and the full state's shader fallbacks and registry listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/shader_fallback.h"
#include "radiance_fixture.h"
#include "support/log_capture.h"

namespace radiance_log_tests {

using Radiance_Log = radiance_testing::Radiance_State;

// The full state with the settings at their start values and no targets.
std::vector<std::string> full_state(bool enabled) {
  // The counts are those of rc_counters filled with 1 to 8, so callers have to set that before
  // logging. Culled, dropped and draws (3, 4 and 5) have no place in this listing. The registry
  // line has to stay last, because the fallback test inserts its lines just before it.
  return {
      "[Info] [Renderer] --- Radiance cascades state ---\n",
      enabled ? "[Info] [Renderer]   enabled=true  ready=false  reason='rc_scene target missing or zero-sized'\n"
              : "[Info] [Renderer]   enabled=false  ready=false  reason='disabled (rc_settings.enabled = false)'\n",
      "[Info] [Renderer]   intensity=1.5  emitter_gain=1  sky=(1, 1, 1)  follow_world_clock=true\n",
      "[Info] [Renderer]   pipelines: cascade=false  resolve=false\n",
      "[Info] [Renderer]   last frame: emitters=1 occluders=2 downsamples=6 cascades=7 resolves=8\n",
      "[Info] [Renderer] Managed render targets: 0 of 32.\n",
  };
}

// The first list is taken by value, so the appending works on a copy of its own.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The interval is measured from frame 0, not from the first logged frame: frame 120 gets a line
// although only 117 frames have passed since frame 3. Later lines count from the last periodic
// one, so 239 is silent and 240 is not.
TEST_F(Radiance_Log, TheLinesFollowTheFirstFrameTheUsersSwitchesAndEvery120thFrame) {
  // Eight different values, so two counters swapped in the line would show up.
  const std::string counts =
      "emitters=1 occluders=2 (culled 3, dropped 4, 5 draws) downsamples=6 cascades=7 resolves=8 gpu_frame_ms=0\n";
  const std::string periodic = "[Info] [Renderer] [RC] ready=false " + counts;
  const std::string warning = "[Warning] [Renderer] [RC]   not running: rc_scene target missing or zero-sized\n";
  struct Step {
    const char* name;
    u64 frame;
    bool enabled;
    std::vector<std::string> lines;
  };
  // The steps share the log's memory and only work in this order. Frame 501 is 261 past the last
  // count but prints just the switch and the full state; the overdue count follows at 502, so
  // switching on does not restart the interval. At frame 7 the unsigned difference 7 - 502 wraps
  // to a huge number, well over 120, and a line appears at once instead of after hundreds of
  // silent frames.
  const Step steps[] = {
      {"first frame", 3, true,
       joined({"[Info] [Renderer] [RC] Radiance cascades ON by default on this backend. Toggle: Debug menu -> Tuning "
               "-> Environment -> Global Illumination.\n"},
              full_state(true))},
      {"next frame", 4, true, {}},
      {"119 frames after the start", 119, true, {}},
      {"120 frames after the start", 120, true, {periodic, warning}},
      {"119 frames after that", 239, true, {}},
      {"120 frames after that", 240, true, {periodic, warning}},
      {"switched off", 241, false, joined({"[Info] [Renderer] [RC] DISABLED by user.\n"}, full_state(false))},
      {"off for long", 500, false, {}},
      {"switched on", 501, true, joined({"[Info] [Renderer] [RC] ENABLED by user.\n"}, full_state(true))},
      {"on again, long after the last count", 502, true, {periodic, warning}},
      {"frame numbers begin anew (compared unsigned)", 7, true, {periodic, warning}},
  };
  Captured_Log log(NORMAL, false);
  for (const Step& s : steps) {
    // Cleared before each call, so a step sees only its own lines and an empty list really means
    // silence.
    log.clear();
    rc_settings.enabled = s.enabled;
    render_frame_state.frame_number = s.frame;
    rc_counters = {1, 2, 3, 4, 5, 6, 7, 8};  // as the world view and the last frame left them
    render_radiance_cascades();
    EXPECT_EQ(log.texts(), s.lines) << s.name;
  }
}

// The counters are zero before the second call, so the 5 downsamples, 6 cascades and 1 resolve in
// the line were counted during that call, before it logged. The 6 matches the default
// cascade_count.
TEST_F(Radiance_Log, ARunningFrameLogsItsCountsWithoutAWarning) {
  install_complete_targets();
  Captured_Log log(NORMAL, false);
  // Starting at frame 0 uses up the first-frame lines, and 120 is then the earliest frame that
  // gets a periodic one.
  render_frame_state.frame_number = 0;
  render_radiance_cascades();  // the first frame's lines
  log.clear();
  render_frame_state.frame_number = 120;
  rc_counters = Rc_Counters{};
  render_radiance_cascades();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[Info] [Renderer] [RC] ready=true emitters=0 occluders=0 (culled 0, dropped 0, 0 "
                             "draws) downsamples=5 cascades=6 resolves=1 gpu_frame_ms=0\n"}));
}

TEST_F(Radiance_Log, TheFullStateListsTheRecordedShaderFallbacksBeforeTheRegistry) {
  // The recorded fallbacks are global and not part of the fixture's saved state, so they are
  // cleared before the test and again once the state is logged.
  clear_shader_fallback_diagnostics();
  // The last argument says whether the fallback compiled: true is listed as compiled, false as
  // failed.
  record_shader_fallback("D3D12 pso_radiance_cascade", "pso_radiance_cascade", true);
  record_shader_fallback("D3D12 pso_radiance_resolve", "pso_radiance_resolve", false);
  rc_counters = {1, 2, 3, 4, 5, 6, 7, 8};
  Captured_Log log(NORMAL, false);
  rc_log_state();
  clear_shader_fallback_diagnostics();
  std::vector<std::string> expected = full_state(true);
  // Inserting at end() - 1 puts the three lines after the counts and ahead of the registry line.
  expected.insert(expected.end() - 1,
                  {"[Warning] [Renderer]   shader fallbacks recorded (a fallback here means no GI, by design):\n",
                   "[Warning] [Renderer]     D3D12 pso_radiance_cascade: pso_radiance_cascade fallback compiled\n",
                   "[Warning] [Renderer]     D3D12 pso_radiance_resolve: pso_radiance_resolve fallback failed\n"});
  EXPECT_EQ(log.texts(), expected);
}

}  // namespace radiance_log_tests
