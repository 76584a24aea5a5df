// The tick's timetable phase with 1,000 quorls of 10 players, each busy with the task its hour
// wants (the settled case the phase meets almost every tick), beside a bare loop that looks each
// quorl up once (the baseline). The eat hour also runs the per-player reconciliation, which
// scans every eat and sleep task once per quorl, to show what the phase's index saves.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/memory.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/domain/players.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/tasks/timetable_reconciliation.h"

namespace {

constexpr s64 PLAYERS = 10;
constexpr s64 QUORLS_PER_PLAYER = 100;
constexpr f64 WORK_HOUR = 11 * 3600.0;
constexpr f64 EAT_HOUR = 12 * 3600.0;

template <typename Kind>
Task* hold(Quorl* quorl) {
  Kind record{};
  init_task(&record.task, &task_manager, static_cast<u64>(quorl->entity.owner_id), 0);
  if constexpr (requires { record.target_quorl_id; }) record.target_quorl_id = quorl->entity.id;
  Kind* task = task_add_root(&task_manager, record);
  if (!task) std::abort();
  task->task.state = TASK_STATE::RUNNING;
  task->task.assigned_quorl_id = quorl->entity.id;
  quorl->taskid = task->task.id;
  quorl->assigned = true;
  return &task->task;
}

// 1,000 quorls in one unit, each holding a task of the kind; every quorl already follows the
// activity of that kind.
template <typename Kind>
void make_world(QUORL_TIMETABLE_ACTIVITY activity) {
  reset_tilemap_simulation_unit_storage();
  reset_tilemap_chunk_storage();
  deinit_task_manager(&task_manager);
  init_task_manager(&task_manager);
  deinit_authoritative_players();
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_item_storage_target();
  install_simulation_unit_world_ports();
  SimulationUnit* unit = create_simulation_unit(0, 1, {0, 0}, 1, true);
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  chunk->generation_state = ChunkGenerationState::READY;
  assign_chunk_to_simulation_unit(chunk, unit);
  u64 id = 1;
  for (s64 p = 1; p <= PLAYERS; p++) {
    authoritative_players.set(static_cast<u64>(p), make_default_player(static_cast<u64>(p)));
    for (s64 i = 0; i < QUORLS_PER_PLAYER; i++, id++) {
      Quorl record;
      init(record, id, static_cast<u64>(p), vec2{static_cast<f32>(id % 32) * 32 + 16, 16});
      record.active_timetable_activity = activity;
      entity_storage_add(unit->entities, record);
      register_entity_in_simulation_unit(id, unit);
      hold<Kind>(get_quorl(id));
    }
  }
}

void BM_Baseline_LookUpEachQuorl(benchmark::State& state) {
  make_world<BuildTask>(QUORL_TIMETABLE_ACTIVITY::WORK);
  for (auto _ : state) {
    u64 busy = 0;
    for (u64 id = 1; id <= PLAYERS * QUORLS_PER_PLAYER; id++) busy += get_quorl(id)->taskid != task_id{0};
    benchmark::DoNotOptimize(busy);
  }
  state.SetItemsProcessed(static_cast<s64>(state.iterations()) * PLAYERS * QUORLS_PER_PLAYER);
}
BENCHMARK(BM_Baseline_LookUpEachQuorl);

void BM_TimetablePhase_WorkHourBuildTasks(benchmark::State& state) {
  make_world<BuildTask>(QUORL_TIMETABLE_ACTIVITY::WORK);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reconcile_all_player_timetables(WORK_HOUR));
    reset_temporary_storage();
  }
  state.SetItemsProcessed(static_cast<s64>(state.iterations()) * PLAYERS * QUORLS_PER_PLAYER);
}
BENCHMARK(BM_TimetablePhase_WorkHourBuildTasks);

void BM_TimetablePhase_EatHourEatTasks(benchmark::State& state) {
  make_world<EatTask>(QUORL_TIMETABLE_ACTIVITY::EAT);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reconcile_all_player_timetables(EAT_HOUR));
    reset_temporary_storage();
  }
  state.SetItemsProcessed(static_cast<s64>(state.iterations()) * PLAYERS * QUORLS_PER_PLAYER);
}
BENCHMARK(BM_TimetablePhase_EatHourEatTasks);

// Each player's reconciliation on its own: every quorl scans all 1,000 eat tasks.
void BM_PerPlayerReconcile_EatHourEatTasks(benchmark::State& state) {
  make_world<EatTask>(QUORL_TIMETABLE_ACTIVITY::EAT);
  for (auto _ : state) {
    s64 n = 0;
    for (u64 p = 1; p <= PLAYERS; p++) n += reconcile_player_timetable(get_player(p), EAT_HOUR);
    benchmark::DoNotOptimize(n);
    reset_temporary_storage();
  }
  state.SetItemsProcessed(static_cast<s64>(state.iterations()) * PLAYERS * QUORLS_PER_PLAYER);
}
BENCHMARK(BM_PerPlayerReconcile_EatHourEatTasks)->Unit(benchmark::kMicrosecond);

}  // namespace
