// The tick's own overhead on an empty world beside the bare cost of its fifteen phase
// timings, and the unit phase with synthetic unit jobs on 1 worker (the baseline) and more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <source_location>

#include "engine/log/log.h"
#include "engine/metrics.h"
#include "game/world/chunk.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_workers.h"

namespace {

// One tick per call: the accumulator keeps one step, each frame adds another.
void BM_EmptyWorldTick(benchmark::State& state) {
  game_simulation.simulation_accumulator = simulation_fixed_step();
  for (auto _ : state) update_simulation(simulation_fixed_step());
  state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(BM_EmptyWorldTick);

// Baseline: the fifteen metric samples a tick records, and nothing else.
void BM_Baseline_FifteenPhaseTimings(benchmark::State& state) {
  for (auto _ : state) {
    for (s32 i = 0; i < 15; i++) {
      Timed_Section section{std::source_location::current(), "baseline", "baseline_phase"};
    }
  }
  state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(BM_Baseline_FifteenPhaseTimings);

void spin_for(std::chrono::microseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// The synthetic job's cost, spun on the job's worker before the unit's real job.
std::chrono::microseconds job_cost{0};
Thread_Continue_Status synthetic_job(Thread_Group* group, Thread_Group_Worker* worker, void* work) {
  spin_for(job_cost);
  return simulate_simulation_unit_async(group, worker, work);
}
void start_synthetic_workers(s32 workers, std::chrono::microseconds cost) {
  job_cost = cost;
  init_simulation_units_with_workers(workers, synthetic_job, "Simulation units");
}

// `units` units side by side, one cow each.
void make_units(s64 units) {
  reset_tilemap_simulation_unit_storage();
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  for (s64 i = 0; i < units; i++) {
    SimulationUnit* unit = create_simulation_unit(0, 1, {-1 + 2 * i, -1}, 2, true);
    Cow cow;
    cow.entity.id = entity_id{u64(i + 1)};
    cow.entity.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add(unit->entities, cow);
    register_entity_in_simulation_unit(u64(i + 1), unit);
  }
}

// Range 0: workers (1 is the baseline); 32 units of 200 us each.
void BM_UnitPhase_32x200us(benchmark::State& state) {
  start_synthetic_workers(static_cast<s32>(state.range(0)), std::chrono::microseconds(200));
  make_units(32);
  for (auto _ : state) run_simulation_units_tick(static_cast<f32>(simulation_fixed_step()));
  shutdown_simulation_units();
  reset_tilemap_simulation_unit_storage();
  state.counters["workers"] = static_cast<f64>(state.range(0));
}
BENCHMARK(BM_UnitPhase_32x200us)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight units with 5 ms jobs: 40 ms in a row on one worker; on eight, about one job's time.
void BM_UnitPhase_8x5ms(benchmark::State& state) {
  start_synthetic_workers(static_cast<s32>(state.range(0)), std::chrono::milliseconds(5));
  make_units(8);
  for (auto _ : state) run_simulation_units_tick(static_cast<f32>(simulation_fixed_step()));
  shutdown_simulation_units();
  reset_tilemap_simulation_unit_storage();
  state.counters["workers"] = static_cast<f64>(state.range(0));
}
BENCHMARK(BM_UnitPhase_8x5ms)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
