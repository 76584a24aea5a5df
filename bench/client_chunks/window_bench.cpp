// The 10 x 10 chunk window from nothing to READY (tiles and render data of 100 chunks) through
// the client's chunk lifecycle on the shell's two job groups, with 8 + 8 workers beside 1 + 1
// workers in the same run. Each pass starts from an empty tilemap: prepare_chunk for every chunk
// of the window, then the frame's collection until all 100 are READY. x_speedup is the 1 + 1
// time over the 8 + 8 time; ms_8plus8_prepare the main thread's share that no worker count
// shortens (creating the 100 chunks and their 225 KB render-data records).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "engine/quiet_log.h"
#include "engine/log/log.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view.h"
#include "targets/client/network/client_network.h"
#include "client_chunks/terrain_sheet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s64 WINDOW_SIDE = 10;

bool window_ready() {
  for (s64 y = 0; y < WINDOW_SIDE; y++) {
    for (s64 x = 0; x < WINDOW_SIDE; x++) {
      const chunk_key key = make_chunk_key(x - 5, y - 5);
      const Chunk* chunk = get_chunk(key);
      const ChunkRenderData* data = get_chunk_render_data(key);
      if (!chunk || chunk->generation_state != ChunkGenerationState::READY || !data ||
          data->generation_state != ChunkRenderGenerationState::READY) {
        return false;
      }
    }
  }
  return true;
}

struct Bring_Up {
  f64 seconds = 0;          // first preparation to last collection
  f64 prepare_seconds = 0;  // of which the main thread's preparation of the 100 chunks
};

// One bring-up of the window with `threads` workers in each group.
Bring_Up bring_up_window(s32 threads) {
  init_tilemap();
  start_chunk_generation(threads);
  const Clock::time_point start = Clock::now();
  for (s64 y = 0; y < WINDOW_SIDE; y++) {
    for (s64 x = 0; x < WINDOW_SIDE; x++) prepare_chunk(make_chunk_key(x - 5, y - 5), true);
  }
  const f64 prepared = std::chrono::duration<f64>(Clock::now() - start).count();
  // The client collects once a frame; collecting in a busy loop would take a core from the workers.
  for (;;) {
    complete_chunk_jobs();
    if (window_ready()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const f64 seconds = std::chrono::duration<f64>(Clock::now() - start).count();
  stop_chunk_generation();
  reset_tilemap_chunk_storage();
  return {seconds, prepared};
}

void BM_ClientChunks_WindowToReady(benchmark::State& state) {
  Quiet_Log quiet;
  init_texture_manager();
  register_terrain_sheet();
  install_world_view();
  game_state = GAME_STATE::MAINMENU;  // nothing is subscribed
  f64 single = 0, eight = 0, prepare = 0;
  for (auto _ : state) {
    single += bring_up_window(1).seconds;
    const Bring_Up run = bring_up_window(8);
    eight += run.seconds;
    prepare += run.prepare_seconds;
  }
  const f64 n = f64(state.iterations());
  state.counters["ms_1plus1"] = single / n * 1e3;
  state.counters["ms_8plus8"] = eight / n * 1e3;
  state.counters["ms_8plus8_prepare"] = prepare / n * 1e3;
  state.counters["x_speedup"] = single / eight;
  state.counters["hardware_threads"] = f64(std::thread::hardware_concurrency());
  deinit_texture_sheets();
  deinit_texture_manager();
}
BENCHMARK(BM_ClientChunks_WindowToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
