// The client's game frame on the display beside an empty frame presented the same way, in the
// same run, at 1280 × 720 and 1920 × 1080.
//
// The renderer comes up as the client brings it up (window on the display named by DISPLAY, the
// graphics context with the lighting's start values for its device class, the frame encoder and
// the render-target ports, renderer_init at the game resolution) on a game root that links the repository's data/ folder, whose assets, default
// objects and cloud noise the client loads as it does at start-up. The world: the camera's 10 × 10
// chunk window of procedural terrain built into render data as the chunk workers build it, every
// chunk presented, a tree or bush on one grass tile in seven, and 600 creatures (half quorls, a
// quarter cows, a quarter pigs) spread over the view at the default zoom, each with its kind's
// built-in presentation. A game frame is the client's own: build_render_commands in state PLAYING
// (game view, the world into the cascades' scene, fog of war, the cascades' inputs, cascades and
// resolve, the blit to the swap chain) and the submission. An empty frame prepares the surfaces,
// begins a frame with no commands and submits it: the swap chain cleared and presented.
//
// Each size draws a few frames of both kinds untimed, then alternates blocks of empty and game
// frames. Counters: fps and empty_fps (frames over the blocks' wall time), x_empty (fps over
// empty_fps; target at least 0.5), p50_ms and p99_ms of the game frame's wall intervals
// (empty_p50_ms, empty_p99_ms likewise), cpu_cores and empty_cpu_cores (the process's user and
// system time over wall time, the driver's rasteriser threads included), creatures (on screen),
// draws (the encoder's draw groups) and passes (changes of target among them). Target at
// 1280 × 720 on a quiet 8-core machine: at least 30 fps. Any error logged fails the case.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/assets/catalog/asset_catalog.h"
#include "engine/bench_display.h"
#include "engine/font_game_root.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/startup.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "game/object/default_objects.h"
#include "game/presentation/object_presentation.h"
#include "game/world/terrain.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/cloud_noise.h"
#include "presentation/world_view/terrain_cells.h"
#include "presentation/world_view/world_view.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s32 SCREEN_WIDTH = 1920, SCREEN_HEIGHT = 1080;
constexpr s32 CREATURES = 600;
constexpr s32 BLOCK_SPACING = 7;  // one grass tile in seven holds a tree or a bush
constexpr s32 WARM_UP_FRAMES = 4;
constexpr s32 BLOCK_FRAMES = 10;
constexpr s32 BLOCKS = 4;  // of each kind: 40 measured frames each

void discard_line(std::string_view, bool) {}
std::string first_error;
void keep_errors(std::string_view line, u32, bool to_standard_error) {
  if (to_standard_error && first_error.empty()) first_error = std::string(line);
}

f64 cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return f64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         f64(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every file of the repository's data/ linked into the root's own data folder, so that what the
// client writes there (a default object, the cloud-noise cache) stays out of the repository.
bool link_data(const std::string& root, std::string* error) {
  namespace fs = std::filesystem;
  const fs::path source = QUORLS_BENCH_DATA_DIR;
  const fs::path target = fs::path(root) / "data";
  std::error_code failed;
  for (auto it = fs::recursive_directory_iterator(source, failed); !failed && it != fs::recursive_directory_iterator();
       it.increment(failed)) {
    const fs::path to = target / fs::relative(it->path(), source);
    if (it->is_directory()) {
      fs::create_directories(to, failed);
    } else {
      fs::create_directories(to.parent_path(), failed);
      if (!failed) fs::create_symlink(it->path(), to, failed);
    }
  }
  if (failed) *error = "the game data could not be linked from " + source.string() + ": " + failed.message();
  return !failed;
}

// The client up on the display with the world in view, for the whole run.
struct Game_Frame_Bench {
  SDL_Window* window = nullptr;
  std::string root, error;
  bool renderer_up = false;
  Startup_Phase saved_phase = Startup_Phase::START;
  Log_Async_Sink saved_async_sink = log_async_sink;
  Log_Sync_Sink saved_sync_sink = log_sync_sink;
  s64 creatures_on_screen = 0;

  Game_Frame_Bench() {
    if (!bench_display_ready(&error)) return;
    log_async_sink = keep_errors;
    log_sync_sink = discard_line;
    if (!make_font_game_root("quorls-game-frame-", &root, &error) || !link_data(root, &error)) return;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      error = std::string("SDL video: ") + SDL_GetError();
      return;
    }
    window = SDL_CreateWindow("quorls game frame bench", 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT,
                              SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    if (!window) {
      error = std::string("SDL window: ") + SDL_GetError();
      return;
    }
    if (!graphics_init(window)) {
      error = "graphics_init failed: " + first_error;
      return;
    }
    rc_settings = rc_settings_for_device(dx.cpu_device);
    if (dx.swapchain_width != SCREEN_WIDTH || dx.swapchain_height != SCREEN_HEIGHT) {
      error = "the swap chain is " + std::to_string(dx.swapchain_width) + " x " + std::to_string(dx.swapchain_height) +
              ", not 1920 x 1080: the display's screen must hold the window";
      return;
    }
    // The client's order: the ports and the encoder, the renderer, the subsystems, the assets.
    saved_phase = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    display_state.current.game_resolution = {SCREEN_WIDTH, SCREEN_HEIGHT};
    set_viewport_presentation({0, 0}, {f32(SCREEN_WIDTH), f32(SCREEN_HEIGHT)});
    renderer_ports.game_resolution = active_game_canvas;
    install_world_view();
    install_game_frame();
    install_frame_encoder();
    install_render_target_ports();
    install_radiance_cascade_render_target_ports();
    if (!renderer_init()) {
      error = "renderer_init failed: " + first_error;
      return;
    }
    renderer_up = true;
    init_camera();
    init_texture_manager();
    init_tilemap();
    install_animation_asset_ports();
    asset_catalog_load();
    install_object_presentation();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    generate_cloud_noise_texture();
    fog_of_war_init(&fog_of_war);
    prepare_terrain_visual_cells();
    build_world();
    if (!fog_of_war.noise.uploaded) error = "the fog's noise texture did not upload";
    if (error.empty() && !first_error.empty()) error = "set-up logged an error: " + first_error;
  }

  ~Game_Frame_Bench() {
    if (graphics_initialized) graphics_wait_idle();
    begin_frame();
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    reset_chunk_render_cache();
    fog_of_war_deinit(&fog_of_war);
    deinit_animations();
    reset_cdo_registries_for_testing();
    deinit_texture_sheets();
    deinit_texture_manager();
    if (renderer_up) renderer_deinit();
    dx_set_frame_encoder({});
    render_target_ports = Render_Target_Ports{};
    renderer_ports = Renderer_Ports{};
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

  // The chunk window round the camera at the origin, its render data built as a worker builds it
  // and presented; blocks on grass; the creatures over the view.
  void build_world() {
    place_camera({0, 0});
    frame_clock.simulated = 100;  // every chunk long since faded in
    const Chunk_Rect window_chunks = camera_chunk_window();
    u64 next_id = 1;
    for (s64 cy = window_chunks.min.y; cy <= window_chunks.max.y; cy++) {
      for (s64 cx = window_chunks.min.x; cx <= window_chunks.max.x; cx++) {
        Chunk* chunk = init_chunk(make_chunk_key(cx, cy));
        for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
          chunk->tiles[i] = procedural_terrain_type(world_tile{cx * 32 + i % 32, cy * 32 + i / 32});
        }
        ChunkRenderData* data = init_chunk_render_data(chunk->key);
        std::memcpy(data->lod0, chunk->tiles, sizeof(data->lod0));
        data->generation_state = ChunkRenderGenerationState::GENERATING;
        data->chunk_generation_serial = chunk->generation_serial;
        generate_chunk_render_work work{data, chunk->key, chunk->generation_serial, data->generation_serial,
                                        chunk->terrain_revision};
        generate_chunk_render_data(&work);
        data->generation_state = ChunkRenderGenerationState::READY;
        data->built_terrain_revision = chunk->terrain_revision;
        data->quads_serial = take_quads_serial();
        data->visual_alpha = 1;
        chunk->generation_state = ChunkGenerationState::READY;
        chunk->fog_reveal_start = 0;
        for (s64 i = 0; i < CHUNK_TILE_COUNT; i += BLOCK_SPACING) {
          if (chunk->tiles[i] != TILE_TYPE::GRASS) continue;
          const vec2l pos{cx * 32 + i % 32, cy * 32 + i / 32};
          if ((i / BLOCK_SPACING) % 2 == 0) {
            Tree tree{};
            tree.block.id = next_id++;
            tree.block.pos = pos;
            init_presentation(tree);
            insert_block_into_world_storage(chunk, tree);
          } else {
            Bush bush{};
            bush.block.id = next_id++;
            bush.block.pos = pos;
            init_presentation(bush);
            insert_block_into_world_storage(chunk, bush);
          }
        }
      }
    }
    // A fixed scatter over the 1920 × 1080 view at the default zoom.
    const vec2 view = camera_viewport_size();
    u64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](f32 extent) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (f32((state >> 33) % 100000) / 100000.0f - 0.5f) * extent;
    };
    for (s32 i = 0; i < CREATURES; i++) {
      const vec2 p{next(view.x - 64), next(view.y - 64)};
      const entity_id id{next_id++};
      if (i % 4 < 2) {
        Quorl quorl{};
        quorl.entity.id = id;
        quorl.entity.p = world_pos{p};
        init_presentation(quorl);
        entity_storage_add(client_entity_storage, quorl);
      } else if (i % 4 == 2) {
        Cow cow{};
        cow.entity.id = id;
        cow.entity.p = world_pos{p};
        init_presentation(cow);
        entity_storage_add(client_entity_storage, cow);
      } else {
        Pig pig{};
        pig.entity.id = id;
        pig.entity.p = world_pos{p};
        init_presentation(pig);
        entity_storage_add(client_entity_storage, pig);
      }
      if (std::abs(p.x) * 2 < view.x && std::abs(p.y) * 2 < view.y) creatures_on_screen++;
    }
  }

  // The window, the swap chain and the game resolution at `width` × `height`; false with `error`
  // set when the surfaces do not follow within a few frames.
  bool resize(s32 width, s32 height) {
    SDL_SetWindowSize(window, width, height);
    window_metrics.framebuffer_width = width;
    window_metrics.framebuffer_height = height;
    display_state.current.game_resolution = {width, height};
    set_viewport_presentation({0, 0}, {f32(width), f32(height)});
    graphics_handle_resize(width, height);
    renderer_request_game_resolution(width, height);
    for (s32 i = 0; i < 10; i++) {
      if (renderer_prepare_frame_surfaces() == Dx_Surface_Result::READY && dx.swapchain_width == width &&
          dx.swapchain_height == height && renderer_game_resolution().width == width) {
        return true;
      }
      SDL_Delay(20);
    }
    error = "the surfaces did not reach " + std::to_string(width) + " x " + std::to_string(height);
    return false;
  }

  // One frame of either kind; false when it was not drawn.
  bool frame(bool game) {
    if (renderer_prepare_frame_surfaces() != Dx_Surface_Result::READY) return false;
    frame_number++;
    frame_clock.simulated += 1.0 / 60.0;
    if (game) {
      game_state = GAME_STATE::PLAYING;
      build_render_commands();
    } else {
      const vec2 canvas = active_game_canvas();
      dx_frame_number = frame_number;
      renderer_set_frame_state(window, s32(canvas.x), s32(canvas.y), 1, 1, {0, 0}, {0, 0, 0}, 1,
                               frame_clock.simulated, 0, frame_number);
      begin_frame();
    }
    return renderer_submit_frame() == 0;
  }
};

Game_Frame_Bench* game_frame_bench(benchmark::State& state) {
  static Game_Frame_Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return nullptr;
  }
  return &bench;
}

// The wall intervals of one kind's frames and the process's CPU time over them.
struct Kind_Samples {
  std::vector<f64> ms;
  f64 wall_seconds = 0, cpu = 0;

  f64 fps() const { return wall_seconds > 0 ? f64(ms.size()) / wall_seconds : 0; }
  f64 percentile(f64 p) const {
    std::vector<f64> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(p * f64(sorted.size() - 1) + 0.5))];
  }
};

// A block of frames of one kind; false once one was not drawn.
bool run_block(Game_Frame_Bench* bench, bool game, s32 frames, Kind_Samples* samples) {
  const f64 cpu_start = cpu_seconds();
  Clock::time_point last = Clock::now();
  const Clock::time_point start = last;
  for (s32 i = 0; i < frames; i++) {
    if (!bench->frame(game)) return false;
    const Clock::time_point now = Clock::now();
    if (samples) samples->ms.push_back(std::chrono::duration<f64, std::milli>(now - last).count());
    last = now;
  }
  if (samples) {
    samples->wall_seconds += std::chrono::duration<f64>(last - start).count();
    samples->cpu += cpu_seconds() - cpu_start;
  }
  return true;
}

// Arguments: the window's width and height.
void BM_GameFrame(benchmark::State& state) {
  Game_Frame_Bench* bench = game_frame_bench(state);
  if (!bench) return;
  const s32 width = s32(state.range(0)), height = s32(state.range(1));
  first_error.clear();
  if (!bench->resize(width, height)) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  for (s32 i = 0; i < WARM_UP_FRAMES; i++) {
    if (!run_block(bench, false, 1, nullptr) || !run_block(bench, true, 1, nullptr)) {
      state.SkipWithError(("a warm-up frame failed: " + first_error).c_str());
      return;
    }
  }
  Kind_Samples empty, game;
  for (auto _ : state) {
    const f64 game_seconds_before = game.wall_seconds;
    if (!run_block(bench, false, BLOCK_FRAMES, &empty) || !run_block(bench, true, BLOCK_FRAMES, &game)) {
      state.SkipWithError(("a frame failed: " + first_error).c_str());
      return;
    }
    state.SetIterationTime(game.wall_seconds - game_seconds_before);
  }
  if (!first_error.empty()) {
    state.SkipWithError(("an error was logged: " + first_error).c_str());
    return;
  }
  // The game frame's own draws and passes: the last frame drawn was one.
  s64 passes = 0;
  const RenderTarget* open = nullptr;
  bool any = false;
  for (const DrawGroup& g : frame_batch.groups) {
    if (!any || g.target != open) passes++;
    open = g.target;
    any = true;
  }
  state.counters["fps"] = game.fps();
  state.counters["empty_fps"] = empty.fps();
  state.counters["x_empty"] = game.fps() / empty.fps();
  state.counters["p50_ms"] = game.percentile(0.5);
  state.counters["p99_ms"] = game.percentile(0.99);
  state.counters["empty_p50_ms"] = empty.percentile(0.5);
  state.counters["empty_p99_ms"] = empty.percentile(0.99);
  state.counters["cpu_cores"] = game.cpu / game.wall_seconds;
  state.counters["empty_cpu_cores"] = empty.cpu / empty.wall_seconds;
  state.counters["creatures"] = f64(bench->creatures_on_screen);
  state.counters["draws"] = f64(frame_batch.groups.size());
  state.counters["passes"] = f64(passes);
  state.SetLabel("target x_empty >= 0.5; fps >= 30 at 1280 x 720 on a quiet 8-core machine");
}

BENCHMARK(BM_GameFrame)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(BLOCKS);

}  // namespace
