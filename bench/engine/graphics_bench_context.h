#pragma once
// The graphics context as the client brings it up (window on the display named by DISPLAY,
// device, swap chain, frame buffers and the white texture), once per benchmark run, with the
// validation layer and the test switches off. Without DISPLAY the benchmarks that ask for it are
// skipped.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <string>

#include "engine/bench_display.h"
#include "engine/graphics/vulkan/context.h"

namespace {

// The window and the context on it, with the renderer's frame buffers and white texture, for
// the whole run; `error` says why there is none.
struct Graphics_Bench {
  SDL_Window* window = nullptr;
  std::string error;

  Graphics_Bench() {
    if (!bench_display_ready(&error)) return;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      error = std::string("SDL video: ") + SDL_GetError();
      return;
    }
    window = SDL_CreateWindow("quorls bench", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 800, 600,
                              SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    if (!window) {
      error = std::string("SDL window: ") + SDL_GetError();
      return;
    }
    if (!graphics_init(window)) {
      error = "graphics_init failed";
      return;
    }
    if (!dx_create_white_texture() || !dx_create_frames() || !dx_create_offscreen_rtv_heap()) {
      error = "the renderer's frame buffers could not be created";
      return;
    }
    renderer_initialized = true;
  }

  ~Graphics_Bench() {
    if (graphics_initialized) {
      graphics_wait_idle();
      dx_destroy_renderer_core();
      renderer_initialized = false;
      graphics_deinit();
    }
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

// The shared context, or null once the benchmark is marked skipped.
Graphics_Bench* graphics_bench(benchmark::State& state) {
  static Graphics_Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return nullptr;
  }
  return &bench;
}

}  // namespace
