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

#include "engine/font_game_root.h"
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

namespace {

using Clock = std::chrono::steady_clock;

constexpr s32 WIDTH = 1280, HEIGHT = 720;
constexpr s32 LINES = 5000;
constexpr f32 LIST_HEIGHT = 500;

u64 shapings = 0;
GpuTextMetrics counted_measure(std::string_view text, f32 pixel_size) {
  shapings++;
  return gpu_text_measure_pixels(text, pixel_size);
}

void discard_line(std::string_view, bool) {}
std::string first_error;
void keep_errors(std::string_view line, u32, bool to_standard_error) {
  if (to_standard_error && first_error.empty()) first_error = std::string(line);
}

struct Ui_Bench {
  std::string error;
  SDL_Window* window = nullptr;
  std::string root;
  Startup_Phase saved_phase = Startup_Phase::START;
  bool renderer_up = false, textures_up = false;
  Log_Async_Sink saved_async_sink = log_async_sink;
  Log_Sync_Sink saved_sync_sink = log_sync_sink;
  std::vector<std::string> lines;
  ImGuiContext* imgui = nullptr;

  Ui_Bench() {
    for (s32 i = 0; i < LINES; i++) {
      lines.push_back("Trade " + std::to_string(i) + ": 14 logs sold at 3 gold each to the river market");
    }
    imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(f32(WIDTH), f32(HEIGHT));
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    if (!std::getenv("DISPLAY")) {
      error = "No DISPLAY: start a virtual display (e.g. Xvfb :97) and run with DISPLAY=:97";
      return;
    }
    unsetenv("QUORLS_D3D12_DEBUG");
    unsetenv("QUORLS_D3D12_GPU_VALIDATION");
    unsetenv("QUORLS_D3D12_DEVICE_LOSS_FRAME");
    log_async_sink = keep_errors;
    log_sync_sink = discard_line;
    if (!make_game_root()) return;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      error = std::string("SDL video: ") + SDL_GetError();
      return;
    }
    window = SDL_CreateWindow("quorls ui bench", 0, 0, 640, 480, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    if (!window) {
      error = std::string("SDL window: ") + SDL_GetError();
      return;
    }
    if (!graphics_init(window)) {
      error = "graphics_init failed: " + first_error;
      return;
    }
    saved_phase = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    install_frame_encoder();
    if (!renderer_init()) {
      error = "renderer_init failed: " + first_error;
      return;
    }
    renderer_up = true;
    if (!dx_gpu_text_ready()) {
      error = "GPU text did not come up";
      return;
    }
    init_texture_manager();
    textures_up = true;
    register_skins();
    renderer_set_frame_state(window, WIDTH, HEIGHT, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    ui_text_port().measure_pixels = counted_measure;
  }

  ~Ui_Bench() {
    ui_reset();
    ui_text_port() = {};
    begin_frame();
    if (graphics_initialized) graphics_wait_idle();
    if (textures_up) {
      deinit_texture_sheets();
      deinit_texture_manager();
    }
    if (renderer_up) renderer_deinit();
    dx_set_frame_encoder({});
    startup_phase = saved_phase;
    if (graphics_initialized) graphics_deinit();
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (!root.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
    log_async_sink = saved_async_sink;
    log_sync_sink = saved_sync_sink;
    if (imgui) ImGui::DestroyContext(imgui);
  }

  bool make_game_root() { return make_font_game_root("quorls-ui-core-", &root, &error); }

  // The window's skin over a plain texture: the panels are appended as in the client.
  void register_skins() {
    Texture texture;
    texture.name = texture.path = "bench_skin";
    texture.width = texture.height = 48;
    texture.channels = 4;
    register_texture(texture);
    TextureCell cell;
    cell.name = string_view_of("0");
    TextureSheet sheet;
    sheet.texture = string_view_of("bench_skin");
    sheet.cells = array_view(&cell, 1);
    for (sheet_cell_id skin : {UI_SKIN_WINDOW, UI_SKIN_PANEL_BORDER}) {
      sheet.name = string_view_of(skin.sheet_id.text);
      register_texture_sheet(sheet);
    }
  }

  // The frame's three parts, timed apart: declarations, ui_end_frame, drawing.
  f64 declare_seconds = 0, end_seconds = 0, draw_seconds = 0;

  void ui_frame() {
    Clock::time_point start = Clock::now();
    ui_new_frame();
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
    Clock::time_point now = Clock::now();
    declare_seconds += std::chrono::duration<f64>(now - start).count();
    start = now;
    ui_end_frame();
    now = Clock::now();
    end_seconds += std::chrono::duration<f64>(now - start).count();
    start = now;
    begin_frame();
    render_ui_roots();
    draw_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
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

f64 seconds_since(Clock::time_point start) { return std::chrono::duration<f64>(Clock::now() - start).count(); }

void BM_UiCore_Frame(benchmark::State& state) {
  static Ui_Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  // A few frames first: the nodes exist and every window has its place, as in a running client.
  // The first frame shapes every text once.
  ui_forget_text_measures();
  const u64 cold = shapings;
  bench.ui_frame();
  const u64 first_frame_shapings = shapings - cold;
  for (s32 i = 0; i < 3; i++) {
    bench.ui_frame();
    bench.imgui_frame();
  }
  f64 ui_seconds = 0, imgui_seconds = 0;
  bench.declare_seconds = bench.end_seconds = bench.draw_seconds = 0;
  u64 shaped = 0, commands = 0;
  for (auto _ : state) {
    const u64 before = shapings;
    Clock::time_point start = Clock::now();
    bench.ui_frame();
    ui_seconds += seconds_since(start);
    shaped += shapings - before;
    commands = render_commands.size();
    start = Clock::now();
    bench.imgui_frame();
    imgui_seconds += seconds_since(start);
  }
  if (!first_error.empty()) state.SkipWithError(("an error was logged: " + first_error).c_str());
  const f64 n = f64(state.iterations());
  state.counters["ui_us"] = ui_seconds / n * 1e6;
  state.counters["imgui_us"] = imgui_seconds / n * 1e6;
  state.counters["x_imgui"] = ui_seconds / imgui_seconds;
  state.counters["declare_us"] = bench.declare_seconds / n * 1e6;
  state.counters["end_frame_us"] = bench.end_seconds / n * 1e6;
  state.counters["draw_us"] = bench.draw_seconds / n * 1e6;
  state.counters["shapings"] = f64(shaped) / n;
  state.counters["first_frame_shapings"] = f64(first_frame_shapings);
  state.counters["commands"] = f64(commands);
  state.SetLabel("target x_imgui <= 3");
}
BENCHMARK(BM_UiCore_Frame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
