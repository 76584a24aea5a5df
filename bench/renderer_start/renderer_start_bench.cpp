// The renderer's start, each figure beside a baseline in the same run.
//
// Every measurement runs in a child process that brings the graphics context up as the client
// does (window on the display named by DISPLAY, device, swap chain) and times one step, so every
// start is a first start: the shader table, the compiler and the caches' memory are fresh.
//
// Cold: renderer_init with cache/shaders emptied first, so every file shader is compiled (and
// the cache written). Warm: renderer_init with the cache the cold start wrote. Floor: what a warm
// start cannot avoid: reading and checking every cache entry and creating the 13 pipelines from
// the code in memory. Targets: warm <= 0.2 x cold (x_cold) and warm <= 2 x floor (x_floor).
//
// The game root holds every shader as a file: the built-in sources written out under the names
// the pipelines ask for. Without DISPLAY the benchmarks are skipped.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/graphics/vulkan/context.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/builtin_shaders.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_cache.h"
#include "engine/startup.h"

namespace {

enum class Start_Kind { COLD, WARM, FLOOR };

struct Shader_Game_Root {
  std::string root;
  Shader_Game_Root() {
    root = (std::filesystem::temp_directory_path() / ("quorls-renderer-start-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(root + "/data/shaders");
    const std::pair<const char*, Builtin_Shader> files[] = {
        {"textured_quad", Builtin_Shader::TEXTURED_QUAD},
        {"render_target_quad_d3d12", Builtin_Shader::RENDER_TARGET_QUAD},
        {"panel", Builtin_Shader::PANEL},
        {"text", Builtin_Shader::TEXT},
        {"fog", Builtin_Shader::FOG},
        {"chunk", Builtin_Shader::CHUNK},
        {"line", Builtin_Shader::LINE},
        {"radiance_cascade", Builtin_Shader::RADIANCE_CASCADE},
        {"radiance_resolve", Builtin_Shader::RADIANCE_RESOLVE},
    };
    for (const auto& [name, which] : files) {
      std::ofstream(root + "/data/shaders/" + name + ".hlsl", std::ios::binary) << builtin_shader_source(which);
    }
  }
  ~Shader_Game_Root() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
};

Shader_Game_Root& game_root() {
  static Shader_Game_Root root;
  return root;
}

void discard_line(std::string_view, u32, bool) {}
void discard_sync_line(std::string_view, bool) {}

// The floor: every cache entry read and checked, then the 13 pipelines created from that code.
bool load_cache_and_create_pipelines() {
  if (!dx_create_root_signature()) return false;
  for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) {
    const Dx_Pipeline_Row& row = dx_pipeline_rows()[i];
    Shader shader;
    shader.module_name = row.shader[0] ? row.shader : row.pipeline;
    shader.vertex_entry = "vertex_main";
    shader.fragment_entry = "fragment_main";
    if (!shader_cache_load(&shader)) return false;
    VkPipeline pipeline = dx_create_pso(row.pipeline, shader, row.layout, row.topology_type, row.blend, row.format);
    if (!pipeline) return false;
    dx_pipelines.*row.slot = pipeline;
  }
  return true;
}

// In a child process: the context up, one timed step, everything released; the seconds it took
// through the pipe, or a negative number when it failed.
[[noreturn]] void run_start(Start_Kind kind, int out) {
  f64 seconds = -1;
  set_game_filesystem_root_for_testing(game_root().root);
  log_async_sink = discard_line;
  log_sync_sink = discard_sync_line;
  unsetenv("QUORLS_D3D12_DEBUG");
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  SDL_Window* window = nullptr;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
    window = SDL_CreateWindow("quorls bench", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 800, 600,
                              SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
  }
  if (window && graphics_init(window)) {
    startup_phase = Startup_Phase::INITIALIZING;
    bool ok = false;
    auto start = std::chrono::steady_clock::now();
    if (kind == Start_Kind::FLOOR) {
      ok = load_cache_and_create_pipelines();
    } else {
      ok = renderer_init();
    }
    f64 took = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    if (ok) seconds = took;
    graphics_wait_idle();
    if (kind == Start_Kind::FLOOR) {
      dx_release_pipelines();
    } else {
      renderer_deinit();
    }
    graphics_deinit();
  }
  if (write(out, &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  _exit(seconds < 0 ? 1 : 0);
}

// Runs one start in a child; its seconds, or a negative number.
f64 start_in_child(Start_Kind kind) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    run_start(kind, pipe_ends[1]);
  }
  close(pipe_ends[1]);
  f64 seconds = -1;
  if (child < 0 || read(pipe_ends[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(pipe_ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return seconds;
}

void empty_cache() {
  std::error_code error;
  std::filesystem::remove_all(game_root().root + "/cache", error);
}

f64 cold_seconds = 0, warm_seconds = 0, floor_seconds = 0;

void run_kind(benchmark::State& state, Start_Kind kind, f64* total) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("No DISPLAY: start a virtual display (e.g. Xvfb :97) and run with DISPLAY=:97");
    return;
  }
  // A warm start and the floor need the entries a cold start writes.
  if (kind != Start_Kind::COLD && start_in_child(Start_Kind::COLD) < 0) {
    state.SkipWithError("the cold start that fills the cache failed");
    return;
  }
  for (auto _ : state) {
    if (kind == Start_Kind::COLD) empty_cache();
    f64 seconds = start_in_child(kind);
    if (seconds < 0) {
      state.SkipWithError("the start failed in its process");
      return;
    }
    state.SetIterationTime(seconds);
    *total += seconds;
  }
  *total /= f64(state.iterations());
}

void BM_RendererStart_Cold(benchmark::State& state) {
  run_kind(state, Start_Kind::COLD, &cold_seconds);
  state.counters["cold_ms"] = cold_seconds * 1e3;
}
void BM_RendererStart_Floor(benchmark::State& state) {
  run_kind(state, Start_Kind::FLOOR, &floor_seconds);
  state.counters["floor_ms"] = floor_seconds * 1e3;
}
void BM_RendererStart_Warm(benchmark::State& state) {
  run_kind(state, Start_Kind::WARM, &warm_seconds);
  state.SetLabel("target x_cold <= 0.2, x_floor <= 2");
  state.counters["warm_ms"] = warm_seconds * 1e3;
  if (cold_seconds > 0) state.counters["x_cold"] = warm_seconds / cold_seconds;
  if (floor_seconds > 0) state.counters["x_floor"] = warm_seconds / floor_seconds;
}
// In this order: the warm figure is printed beside the two measured before it.
BENCHMARK(BM_RendererStart_Cold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RendererStart_Floor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RendererStart_Warm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
