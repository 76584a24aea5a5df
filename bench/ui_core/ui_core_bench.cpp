// One UI frame of the client's toolkit beside Dear ImGui drawing the same lines, in the same run.
//
// The toolkit: a window holding a scrolling container of 5,000 labels, declared, laid out
// (ui_end_frame) and drawn into the frame's command list (render_ui for the roots, windows and
// tooltips); no encoding, no GPU work. Its text is measured with the client's font: the renderer
// comes up as the client brings it up (the window on the display named by DISPLAY, renderer_init
// with GPU text on Debian's copy of the font linked into a temporary game root), so that every
// measurement shapes the text with HarfBuzz. Skipped without DISPLAY.
//
// Dear ImGui 1.86: the same 5,000 lines in a child window of one window, NewFrame to Render, no
// GPU (a context without a renderer back end, its font atlas built once).
//
// Counters: ui_us and imgui_us per frame, x_imgui = ui_us / imgui_us (target: at most 3); the
// toolkit's frame in its parts, declare_us, end_frame_us (layout, snapshots) and draw_us; and
// shapings, the text measurements per frame that shaped their text (the others were kept from
// earlier frames), beside first_frame_shapings, those of the frame that showed the texts first.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/paths.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/startup.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"
#include "imgui.h"
#include "ui_core/ui_bench_context.h"

namespace {


constexpr s32 WIDTH = 1280, HEIGHT = 720;
constexpr s32 LINES = 5000;
constexpr f32 LIST_HEIGHT = 500;

using ui_bench::first_error;
using ui_bench::shapings;

struct Ui_Bench {
  ui_bench::Context context{"quorls-ui-core-", "quorls ui bench", WIDTH, HEIGHT,
                            {UI_SKIN_WINDOW, UI_SKIN_PANEL_BORDER}};
  const std::string& error = context.error;
  std::vector<std::string> lines;

  Ui_Bench() {
    for (s32 i = 0; i < LINES; i++) {
      lines.push_back("Trade " + std::to_string(i) + ": 14 logs sold at 3 gold each to the river market");
    }
  }

  // The frame's three parts, timed apart: declarations, ui_end_frame, drawing.
  f64 declare_seconds = 0, end_seconds = 0, draw_seconds = 0;

  void ui_frame() {
    ui_bench::timed_ui_frame(*this, [&] {
      ui_style_layout = UILayout::TTB;
      ui_style_nine_patch_inset = 4;
      ui_style_padding = 4;
      ui_begin_window("Trade log", UILayout::TTB, UIWindowSizing::STABLE, {600, LIST_HEIGHT});
      ui_style_nine_patch_inset = 0;
      ui_style_padding = 0;
      ui_begin_container("lines", SCROLL | FIXED_HEIGHT, LIST_HEIGHT);
      for (const std::string& line : lines) ui_label(line, {1, 1, 1, 1}, 0, UITextAlignment::LEFT, false);
      ui_end_container();
      ui_end_window();
    });
  }

  void imgui_frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(300, 80), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(620, LIST_HEIGHT + 60), ImGuiCond_Always);
    ImGui::Begin("Trade log");
    ImGui::BeginChild("lines", ImVec2(600, LIST_HEIGHT), true);
    for (const std::string& line : lines) ImGui::TextUnformatted(line.data(), line.data() + line.size());
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
};

void BM_UiCore_Frame(benchmark::State& state) {
  static Ui_Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  ui_bench::run_frames_beside_imgui(state, bench);
  state.SetLabel("target x_imgui <= 3");
}
BENCHMARK(BM_UiCore_Frame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
