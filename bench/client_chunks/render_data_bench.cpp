// One chunk's render-data build beside a memcpy of the bytes it writes, in the same run.
//
// Build: generate_chunk_render_data on one record, all six LODs (1365 quads, 8190 vertices,
// 229,320 bytes), over a chunk of real generated terrain with shores, against a "dual-terrain"
// sheet holding every base cell and all three variants, so each cell costs the hash and the
// name lookups a loaded game pays. Beside it, memcpy of the record's 229,320 quad bytes into a
// buffer written once beforehand. x_memcpy is the build's time over the copy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/quiet_log.h"
#include "engine/log/log.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/world/terrain.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/terrain_cells.h"
#include "client_chunks/terrain_sheet.h"

namespace {

using Clock = std::chrono::steady_clock;
f64 seconds_since(Clock::time_point start) { return std::chrono::duration<f64>(Clock::now() - start).count(); }

void BM_ClientChunks_RenderDataBuild(benchmark::State& state) {
  Quiet_Log quiet;
  init_texture_manager();
  init_tilemap();
  reset_chunk_render_cache();
  register_terrain_sheet();
  prepare_terrain_visual_cells();

  // A chunk away from the dry centre, where water and grass meet.
  Chunk* chunk = init_chunk(make_chunk_key(9, -6));
  generate_chunk_work tiles{chunk, chunk->key, chunk->generation_serial, nullptr};
  generate_chunk(&tiles);
  ChunkRenderData* data = init_chunk_render_data(chunk->key);
  std::memcpy(data->lod0, chunk->tiles, sizeof(data->lod0));
  data->generation_state = ChunkRenderGenerationState::GENERATING;
  generate_chunk_render_work work{data, chunk->key, chunk->generation_serial, data->generation_serial,
                                  chunk->terrain_revision};
  s64 kinds[3] = {0, 0, 0};
  for (TILE_TYPE tile : chunk->tiles) kinds[u8(tile) % 3]++;

  // The quads of all six LODs, contiguous in the record.
  const u8* quad_bytes = reinterpret_cast<const u8*>(data->quads0);
  const size_t bytes = size_t(reinterpret_cast<const u8*>(data->quads5 + 1) - quad_bytes);
  std::vector<u8> destination(bytes, 0);
  f64 build_seconds = 0, copy_seconds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    generate_chunk_render_data(&work);
    benchmark::DoNotOptimize(data->quads5);
    build_seconds += seconds_since(start);
    start = Clock::now();
    std::memcpy(destination.data(), quad_bytes, bytes);
    benchmark::DoNotOptimize(destination.data());
    copy_seconds += seconds_since(start);
  }
  const f64 n = f64(state.iterations());
  state.counters["build_us"] = build_seconds / n * 1e6;
  state.counters["memcpy_us"] = copy_seconds / n * 1e6;
  state.counters["x_memcpy"] = build_seconds / copy_seconds;
  state.counters["bytes"] = f64(bytes);
  state.counters["water_tiles"] = f64(kinds[1]);
  state.counters["grass_tiles"] = f64(kinds[2]);

  data->generation_state = ChunkRenderGenerationState::EMPTY;
  reset_chunk_render_cache();
  reset_tilemap_chunk_storage();
  deinit_texture_sheets();
  deinit_texture_manager();
}
BENCHMARK(BM_ClientChunks_RenderDataBuild)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
