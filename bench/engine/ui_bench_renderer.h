#pragma once
// The renderer brought up as the client brings it up, for benchmarks of the UI toolkit: a hidden
// window on the display named by DISPLAY, the graphics context, renderer_init with GPU text on
// Debian's copy of the client's font (in a temporary game root), the texture manager and the
// frame skins over a plain texture, so that every measurement shapes its text with HarfBuzz and
// every panel is appended as in the client. No GPU work is asked of it afterwards: the frames
// are drawn into the command list only. Log lines are dropped; the first error is kept.
#include <SDL2/SDL.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

inline std::string ui_bench_first_error;

struct Ui_Bench_Renderer {
  static constexpr s32 WIDTH = 1280, HEIGHT = 720;

  std::string error;  // empty once everything is up
  SDL_Window* window = nullptr;
  std::string root;
  Startup_Phase saved_phase = Startup_Phase::START;
  bool renderer_up = false, textures_up = false;
  Log_Async_Sink saved_async_sink = log_async_sink;
  Log_Sync_Sink saved_sync_sink = log_sync_sink;

  // `root_prefix` names the temporary game root.
  explicit Ui_Bench_Renderer(std::string_view root_prefix) {
    if (!std::getenv("DISPLAY")) {
      error = "No DISPLAY: start a virtual display (e.g. Xvfb :97) and run with DISPLAY=:97";
      return;
    }
    unsetenv("QUORLS_D3D12_DEBUG");
    unsetenv("QUORLS_D3D12_GPU_VALIDATION");
    unsetenv("QUORLS_D3D12_DEVICE_LOSS_FRAME");
    log_async_sink = keep_errors;
    log_sync_sink = discard_line;
    if (!make_font_game_root(root_prefix, &root, &error)) return;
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
      error = "graphics_init failed: " + ui_bench_first_error;
      return;
    }
    saved_phase = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    install_frame_encoder();
    if (!renderer_init()) {
      error = "renderer_init failed: " + ui_bench_first_error;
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
  }

  ~Ui_Bench_Renderer() {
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
  }

  Ui_Bench_Renderer(const Ui_Bench_Renderer&) = delete;
  Ui_Bench_Renderer& operator=(const Ui_Bench_Renderer&) = delete;

 private:
  static void discard_line(std::string_view, bool) {}
  static void keep_errors(std::string_view line, u32, bool to_standard_error) {
    if (to_standard_error && ui_bench_first_error.empty()) ui_bench_first_error = std::string(line);
  }

  // The window's skin and the bordered panel's over one plain texture.
  static void register_skins() {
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
};
