#pragma once
// What the client's UI-frame benchmarks share: text measured with a fixed advance (no GPU, no
// font: the figures are the panels' declaring, layout and drawing), and a measured frame timed
// beside a baseline frame in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>

#include "engine/base.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/renderer.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "support/fixed_text_measure.h"

namespace ui_bench {

// One toolkit frame in seconds: ui_new_frame, `declare` (nothing for the empty frame),
// ui_end_frame and the drawing into the frame's command list; the temporary storage is emptied
// after the clock stops.
template <typename Declare>
f64 toolkit_frame_seconds(Declare&& declare) {
  const auto start = std::chrono::steady_clock::now();
  ui_new_frame();
  declare();
  ui_end_frame();
  begin_frame();
  render_ui_roots();
  benchmark::DoNotOptimize(render_commands.data());
  const f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
  reset_temporary_storage();
  return seconds;
}

struct Paired_Frames {
  f64 measured_us = 0;
  f64 baseline_us = 0;
};

// Ten untimed frames of `measured` (sizes measured, nodes made, storage grown), one timed per
// benchmark iteration; then `between` (e.g. emptying the toolkit, so the baseline does not free
// and remake the measured frame's nodes), ten untimed frames of `baseline` and as many timed as
// the measured ones. Each frame callable returns its frame's seconds.
template <typename Measured, typename Between, typename Baseline>
Paired_Frames time_beside_baseline(benchmark::State& state, Measured&& measured, Between&& between,
                                   Baseline&& baseline) {
  for (s32 i = 0; i < 10; i++) measured();
  f64 measured_seconds = 0;
  s64 frames = 0;
  for (auto _ : state) {
    measured_seconds += measured();
    frames++;
  }
  between();
  f64 baseline_seconds = 0;
  for (s64 i = 0; i < frames + 10; i++) {
    const f64 seconds = baseline();
    if (i >= 10) baseline_seconds += seconds;
  }
  if (frames == 0) return {};
  return {measured_seconds / f64(frames) * 1e6, baseline_seconds / f64(frames) * 1e6};
}

}  // namespace ui_bench
