// Chunk generation throughput. The baseline is the per-tile terrain function over a chunk's
// 1024 tiles; generate_chunk runs on one thread and on eight threads (items = chunks, so the
// eight-thread rate over the one-thread rate is the scaling of the generation workers), tiles
// alone and with the server's population (trees, ore, bushes, animals).
#include <benchmark/benchmark.h>

#include <memory>

#include "game/block/block_storage.h"
#include "game/object/default_objects.h"
#include "game/entity/entity_storage.h"
#include "game/world/population.h"
#include "game/world/terrain.h"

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

void BM_GenerateAndPopulateChunk(benchmark::State& state) {
  auto chunk = std::make_unique<Chunk>();
  EntityStorage entities;
  s64 i = state.thread_index() * 100003;
  Terrain_Generation_Port& port = terrain_generation_port();
  for (auto _ : state) {
    chunk->key = bench_key(i++);
    generate_chunk_work work{chunk.get(), chunk->key, 0, &entities};
    // The port's populate step, called directly so the tiles-only runs stay unpopulated.
    port.populate = nullptr;
    generate_chunk(&work);
    populate_authoritative_generated_chunk(chunk.get(), &entities);
    state.PauseTiming();
    reset_block_storage(chunk->blocks);
    for (u64& occupant : chunk->block_occupants) occupant = 0;
    reset_entity_storage(entities);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("chunks");
}

BENCHMARK(BM_TerrainPerTileBaseline)->UseRealTime();
BENCHMARK(BM_GenerateChunk)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_GenerateAndPopulateChunk)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  // Default objects are read by population; register them once before any worker runs (in the
  // working directory's data/CDO, written from the initialisers when missing).
  register_block_cdos();
  register_entity_cdos();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
