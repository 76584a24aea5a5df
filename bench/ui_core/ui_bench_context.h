#pragma once
// What the UI benchmarks share: the renderer brought up as the client brings it up (the window on
// the display named by DISPLAY, renderer_init with GPU text on Debian's copy of the client's font
// linked into a temporary game root), so every measurement shapes its text with HarfBuzz; the
// skins' sheets over a plain texture; the shapings counted; and a Dear ImGui context without a
// renderer back end (its font atlas built once) for the baseline. Without DISPLAY, `error` says
// so and the benchmark is skipped.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/bench_display.h"
#include "engine/font_game_root.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/startup.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "imgui.h"

namespace ui_bench {

// Text measurements that shaped their text; an empty text is a line's metrics alone.
inline u64 shapings = 0;
inline GpuTextMetrics counted_measure(std::string_view text, f32 pixel_size) {
  if (!text.empty()) shapings++;
  return gpu_text_measure_pixels(text, pixel_size);
}

inline void discard_line(std::string_view, bool) {}
inline std::string first_error;
inline void keep_errors(std::string_view line, u32, bool to_standard_error) {
  if (to_standard_error && first_error.empty()) first_error = std::string(line);
}

struct Context {
  std::string error;
  SDL_Window* window = nullptr;
  std::string root;
  Startup_Phase saved_phase = Startup_Phase::START;
  bool renderer_up = false, textures_up = false;
  Log_Async_Sink saved_async_sink = log_async_sink;
  Log_Sync_Sink saved_sync_sink = log_sync_sink;
  ImGuiContext* imgui = nullptr;

  // A frame of `width` × `height`; `skins` are registered as one-cell sheets over a 48 × 48
  // texture, so the panels are appended as in the client.
  Context(std::string_view root_prefix, const char* title, s32 width, s32 height,
          std::initializer_list<sheet_cell_id> skins) {
    imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(f32(width), f32(height));
    unsigned char* pixels = nullptr;
    int atlas_width = 0, atlas_height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);

    if (!bench_display_ready(&error)) return;
    log_async_sink = keep_errors;
    log_sync_sink = discard_line;
    if (!make_font_game_root(root_prefix, &root, &error)) return;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      error = std::string("SDL video: ") + SDL_GetError();
      return;
    }
    window = SDL_CreateWindow(title, 0, 0, 640, 480, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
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
    register_skins(skins);
    renderer_set_frame_state(window, width, height, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    ui_text_port().measure_pixels = counted_measure;
  }

  ~Context() {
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

  static void register_skins(std::initializer_list<sheet_cell_id> skins) {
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
    for (sheet_cell_id skin : skins) {
      sheet.name = string_view_of(skin.sheet_id.text);
      register_texture_sheet(sheet);
    }
  }
};

// One toolkit frame, timed in its parts into the bench's declare_seconds (ui_new_frame and the
// declarations `declare` makes), end_seconds (ui_end_frame) and draw_seconds (render_ui_roots
// into an emptied command list).
template <class Bench, class Declare>
void timed_ui_frame(Bench& bench, Declare&& declare) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  ui_new_frame();
  declare();
  Clock::time_point now = Clock::now();
  bench.declare_seconds += std::chrono::duration<f64>(now - start).count();
  start = now;
  ui_end_frame();
  now = Clock::now();
  bench.end_seconds += std::chrono::duration<f64>(now - start).count();
  start = now;
  begin_frame();
  render_ui_roots();
  bench.draw_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
}

// Runs `bench.ui_frame()` beside `bench.imgui_frame()` for the benchmark's iterations, after a
// few frames that make the nodes and give every window its place, as in a running client (the
// first of them shapes every text once), and sets the figures every UI benchmark prints: ui_us and
// imgui_us per frame, x_imgui, the toolkit's frame in its parts (the bench's declare_seconds,
// end_seconds and draw_seconds), shapings per frame beside first_frame_shapings, and commands.
template <class Bench>
void run_frames_beside_imgui(benchmark::State& state, Bench& bench) {
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<f64>(Clock::now() - start).count();
  };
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
}

}  // namespace ui_bench
