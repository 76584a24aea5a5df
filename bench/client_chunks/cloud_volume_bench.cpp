// The cloud noise volume's generation, each figure beside a baseline in the same run.
//
// Volume: the whole 128³ volume (2,097,152 samples) generated on 8 workers, one z slice a job,
// beside the same volume generated on this thread alone. x_threaded is the single thread's time
// over the workers' (target: at least 5). Every iteration compares the two volumes byte for byte
// and stops the benchmark with an error when they differ.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/thread_group.h"
#include "presentation/world_view/cloud_noise.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s32 WORKERS = 8;

f64 seconds_since(Clock::time_point start) { return std::chrono::duration<f64>(Clock::now() - start).count(); }

void BM_Cloud_Volume(benchmark::State& state) {
  std::vector<u8> threaded(CLOUD_NOISE_BYTES, 0);
  std::vector<u8> single(CLOUD_NOISE_BYTES, 0);
  f64 threaded_seconds = 0;
  f64 single_seconds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    generate_cloud_noise_volume(threaded.data(), WORKERS);
    threaded_seconds += seconds_since(start);

    start = Clock::now();
    generate_cloud_noise_volume(single.data(), 1);
    single_seconds += seconds_since(start);

    benchmark::DoNotOptimize(threaded.data());
    benchmark::DoNotOptimize(single.data());
    if (std::memcmp(threaded.data(), single.data(), threaded.size()) != 0) {
      state.SkipWithError("the threaded volume differs from the single-threaded one");
      return;
    }
    // The next iteration must write every byte again.
    std::memset(threaded.data(), 0, threaded.size());
    std::memset(single.data(), 0, single.size());
  }
  const f64 n = f64(state.iterations());
  state.counters["threaded_ms"] = threaded_seconds / n * 1e3;
  state.counters["single_ms"] = single_seconds / n * 1e3;
  state.counters["x_threaded"] = single_seconds / threaded_seconds;
  state.counters["workers"] = WORKERS;
  state.counters["processors"] = processor_count();
  state.SetLabel("target x_threaded >= 5, bytes identical");
}
BENCHMARK(BM_Cloud_Volume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
