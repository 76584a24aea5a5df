// Chunk generation throughput. The baseline is the per-tile terrain function over a chunk's
// 1024 tiles; generate_chunk runs on one thread and on eight threads (items = chunks, so the
// eight-thread rate over the one-thread rate is the scaling of the generation workers).
#include <benchmark/benchmark.h>

#include <memory>

#include "game/terrain.h"

namespace {

chunk_key bench_key(s64 i) { return make_chunk_key(i % 97 - 48, i / 97 % 89 - 44); }

void BM_TerrainPerTileBaseline(benchmark::State& state) {
  s64 i = 0;
  TILE_TYPE tiles[CHUNK_TILE_COUNT];
  for (auto _ : state) {
    chunk_key key = bench_key(i++);
    for (s64 t = 0; t < CHUNK_TILE_COUNT; ++t) {
      tiles[t] = procedural_terrain_type(chunk_tile_to_world_tile(key, make_local_tile(t % 32, t / 32), 0));
    }
    benchmark::DoNotOptimize(tiles);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("chunks");
}

void BM_GenerateChunk(benchmark::State& state) {
  auto chunk = std::make_unique<Chunk>();
  s64 i = state.thread_index() * 100003;
  for (auto _ : state) {
    generate_chunk_work work{chunk.get(), bench_key(i++), 0, nullptr};
    generate_chunk(&work);
    benchmark::DoNotOptimize(chunk->tiles);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("chunks");
}

BENCHMARK(BM_TerrainPerTileBaseline)->UseRealTime();
BENCHMARK(BM_GenerateChunk)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
