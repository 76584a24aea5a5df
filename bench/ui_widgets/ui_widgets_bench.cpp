// One UI frame of the client's toolkit with its widgets beside Dear ImGui doing the same, in the
// same run.
//
// The toolkit: a window holding a scrolling container with a table of 1,000 rows × 4 columns
// (three text cells and one button cell per row, a header and a highlighted column) and a
// scrolling container of 200 buttons, declared, laid out (ui_end_frame) and drawn into the frame's
// command list (render_ui for the roots, windows and tooltips); no encoding in the timed frame, no
// GPU work. Its text is measured with the client's font: the renderer comes up as the client
// brings it up (the window on the display named by DISPLAY, renderer_init with GPU text on
// Debian's copy of the font linked into a temporary game root), so that every measurement shapes
// the text with HarfBuzz. Skipped without DISPLAY.
//
// Dear ImGui 1.86: BeginTable with 4 columns, a header row and 1,000 rows (three texts and a
// Button each) scrolling inside the window, and 200 Buttons in a child window, NewFrame to Render,
// no GPU (a context without a renderer back end, its font atlas built once).
//
// Counters: ui_us and imgui_us per frame, x_imgui = ui_us / imgui_us (target: at most 3); the
// toolkit's frame in its parts, declare_us, end_frame_us and draw_us; shapings, the text
// measurements per frame that shaped their text (the others were kept from earlier frames),
// beside first_frame_shapings; commands, the frame's render commands; and draw_groups, the
// groups the encoder makes of them (on its recording back end, once after the run), beside
// draw_cap, the 4,096 draws the uniform ring allows a frame; gpu_text_KiB, the text vertices of
// that frame, beside the encoder's limit for them; frame_dropped, 1 when a frame limit dropped
// the frame's draws.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/recording_backend.h"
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
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_widgets.h"
#include "imgui.h"
#include "ui_core/ui_bench_context.h"

namespace {


constexpr s32 WIDTH = 1280, HEIGHT = 720;
constexpr s32 ROWS = 1000, BUTTONS = 200;
constexpr f32 TABLE_HEIGHT = 450, BUTTONS_HEIGHT = 150;
constexpr vec4 TEXT{1, 1, 1, 1};

using ui_bench::first_error;
using ui_bench::shapings;

struct Widgets_Bench {
  ui_bench::Context context{"quorls-ui-widgets-", "quorls ui widgets bench", WIDTH, HEIGHT,
                            {UI_SKIN_WINDOW, UI_SKIN_PANEL_BORDER, UI_SKIN_PANEL}};
  const std::string& error = context.error;
  // Per row: three texts and the button's name, each unique ("##" keeps the label).
  std::vector<std::string> items, prices, volumes, row_buttons, buttons;

  Widgets_Bench() {
    const char* goods[] = {"Logs", "Planks", "Iron ore", "Bread", "Salt", "Wax", "Wool", "Stone"};
    for (s32 i = 0; i < ROWS; i++) {
      const std::string n = std::to_string(i);
      items.push_back(std::string(goods[i % 8]) + " lot " + n);
      prices.push_back(std::to_string(3 + i % 17) + " gold##p" + n);
      volumes.push_back(std::to_string(10 * (i % 23) + 5) + "##v" + n);
      row_buttons.push_back("Buy##b" + n);
    }
    for (s32 i = 0; i < BUTTONS; i++) buttons.push_back("Order " + std::to_string(i));
  }

  // The frame's three parts, timed apart: declarations, ui_end_frame, drawing.
  f64 declare_seconds = 0, end_seconds = 0, draw_seconds = 0;
  u64 clicks = 0;

  void ui_frame() {
    ui_bench::timed_ui_frame(*this, [&] {
      ui_style_layout = UILayout::TTB;
      ui_style_nine_patch_inset = 4;
      ui_style_padding = 4;
      ui_begin_window("Market", UILayout::TTB, UIWindowSizing::STABLE, {640, TABLE_HEIGHT + BUTTONS_HEIGHT});
      ui_style_nine_patch_inset = 0;
      ui_style_padding = 0;
      ui_begin_container("trades", SCROLL | FIXED_HEIGHT, TABLE_HEIGHT);
      ui_begin_table("trade table");
      ui_table_column("Item", 160, UITableAlignment::LEFT);
      ui_table_column("Price", 90, UITableAlignment::RIGHT);
      ui_table_column("Volume", 90, UITableAlignment::RIGHT);
      ui_table_column("", 60, UITableAlignment::CENTER);
      ui_table_highlight_column(1);
      for (s32 r = 0; r < ROWS; r++) {
        ui_table_next_row();
        ui_table_cell(items[size_t(r)], TEXT);
        ui_table_cell(prices[size_t(r)], TEXT);
        ui_table_cell(volumes[size_t(r)], TEXT);
        ui_table_begin_widget_cell();
        clicks += ui_button(row_buttons[size_t(r)], {}, true, true, TEXT, false, false, false);
        ui_table_end_widget_cell();
      }
      ui_end_table();
      ui_end_container();
      ui_begin_container("orders", SCROLL | FIXED_HEIGHT, BUTTONS_HEIGHT);
      for (const std::string& name : buttons) clicks += ui_button(name, {}, true, true, TEXT, false, false, false);
      ui_end_container();
      ui_end_window();
    });
  }

  void imgui_frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(300, 40), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(660, TABLE_HEIGHT + BUTTONS_HEIGHT + 60), ImGuiCond_Always);
    ImGui::Begin("Market");
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders;
    if (ImGui::BeginTable("trade table", 4, flags, ImVec2(0, TABLE_HEIGHT))) {
      ImGui::TableSetupColumn("Item");
      ImGui::TableSetupColumn("Price");
      ImGui::TableSetupColumn("Volume");
      ImGui::TableSetupColumn("");
      ImGui::TableSetupScrollFreeze(0, 1);
      ImGui::TableHeadersRow();
      for (s32 r = 0; r < ROWS; r++) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(items[size_t(r)].c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(prices[size_t(r)].c_str(), prices[size_t(r)].c_str() + prices[size_t(r)].find('#'));
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(volumes[size_t(r)].c_str(), volumes[size_t(r)].c_str() + volumes[size_t(r)].find('#'));
        ImGui::TableNextColumn();
        clicks += ImGui::Button(row_buttons[size_t(r)].c_str());
      }
      ImGui::EndTable();
    }
    ImGui::BeginChild("orders", ImVec2(0, BUTTONS_HEIGHT), true);
    for (const std::string& name : buttons) clicks += ImGui::Button(name.c_str());
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
};

// The frame's commands encoded once on the recording back end: text is built into quads by GPU
// text but its atlas is not uploaded (there is no command list). The draw groups left after the
// neighbours' merging, and the draws the ring took.
void encode_once(u64* groups, u64* draws, u64* gpu_text_bytes) {
  reset_encoder_recording();
  encoder_recording.keep_calls = false;
  encoder_recording.window_width = WIDTH;
  encoder_recording.window_height = HEIGHT;
  set_encoder_backend(&recording_encoder_backend());
  const Gpu_Text_Encoding saved = gpu_text_encoding;
  gpu_text_encoding.atlas_dirty = [] { return false; };
  dx_encode_frame_commands(VK_NULL_HANDLE, VK_NULL_HANDLE, 0);
  gpu_text_encoding = saved;
  set_encoder_backend(nullptr);
  *groups = frame_batch.groups.size();
  *draws = encoder_recording.draw_calls;
  *gpu_text_bytes = frame_batch.gpu_text.size() * sizeof(HbGpuVertex);
}

void BM_UiWidgets_Frame(benchmark::State& state) {
  static Widgets_Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  ui_bench::run_frames_beside_imgui(state, bench);
  // The encoder's own frame limits may drop the frame's draws; that is a figure here, not a
  // failure of the run.
  bench.ui_frame();
  first_error.clear();
  u64 groups = 0, draws = 0, gpu_text_bytes = 0;
  encode_once(&groups, &draws, &gpu_text_bytes);
  const bool dropped = !first_error.empty();
  first_error.clear();
  state.counters["draw_groups"] = f64(groups);
  state.counters["draws"] = f64(draws);
  state.counters["draw_cap"] = f64(DX_UNIFORM_SLOTS);
  state.counters["gpu_text_KiB"] = f64(gpu_text_bytes) / 1024.0;
  state.counters["gpu_text_limit_KiB"] = f64(GPU_TEXT_VERTEX_LIMIT_BYTES) / 1024.0;
  state.counters["frame_dropped"] = dropped ? 1 : 0;
  state.SetLabel("target x_imgui <= 3; draw_groups <= draw_cap");
}
BENCHMARK(BM_UiWidgets_Frame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
