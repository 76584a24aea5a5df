// The stockpile hauling phase, one tick, over a settled world of 16 one-chunk units: 10,000
// loose stacks, 200 stockpiles of 7 x 7 tiles for 50 players and 1,000 pending hauls. Every
// stockpile tile holds its owner's logs or is the target of a pending haul; 1,000 stacks are
// reserved by those hauls and 200 stacks of berries wait outside with nowhere to go. The
// indexed phase the server runs is timed beside the straightforward reference phase (every
// tile test scanning the unit's slots and all haul tasks) in the same run; both queue nothing.
// A second pair times a busy tick in which 400 stacks are queued. A plain pass reading every
// slot's stack shows the floor that any phase looking at every loose stack pays.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "game/world/chunk.h"
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/model/task_manager.h"
#include "game/simulation/stockpile_hauling_reference.h"
#include "game/simulation/stockpile_world.h"

namespace {

constexpr s32 PLAYERS = 50;
constexpr s32 STOCKPILES = 200;
constexpr s32 SIDE = 7;
constexpr s32 HAULS_PER_STOCKPILE = 5;  // 1,000 pending hauls
constexpr s32 WAITING_STACKS = 200;
// In the busy world each waiting stack of logs joins logs in its owner's stockpile, and the
// berries take the one free tile of each stockpile.
constexpr s64 BUSY_TICK_HAULS = STOCKPILES + WAITING_STACKS;

world_tile stockpile_corner(s32 k) {
  const s32 chunk = k / 16, cell = k % 16;
  return make_world_tile((chunk % 4) * 32 + (cell % 4) * 8, (chunk / 4) * 32 + (cell / 4) * 8);
}

// Tiles of the chunks no stockpile uses (chunks 13 to 15), in order.
world_tile spare_tile(s32 i) {
  const s32 chunk = 13 + i / 1024, cell = i % 1024;
  return make_world_tile((chunk % 4) * 32 + cell % 32, (chunk / 4) * 32 + cell / 32);
}

void reset_world() {
  authoritative_players.clear();
  deinit_task_manager(&task_manager);
  reset_tilemap_simulation_unit_storage();
  reset_tilemap_chunk_storage();
  free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
  game_simulation.authoritative_host.initialized = false;
}

// `busy`: each stockpile's first haul has not been queued yet, so its first tile is free and
// its stack of logs waits unreserved outside.
void make_world(bool busy) {
  reset_world();
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_item_storage_target();
  install_simulation_unit_world_ports();
  init_task_manager(&task_manager);
  for (s64 y = 0; y < 4; y++) {
    for (s64 x = 0; x < 4; x++) {
      SimulationUnit* unit = create_simulation_unit(0, 1, {x, y}, 1, true);
      Chunk* chunk = init_chunk(make_chunk_key(x, y));
      chunk->generation_state = ChunkGenerationState::READY;
      assign_chunk_to_simulation_unit(chunk, unit);
    }
  }
  for (s32 p = 1; p <= PLAYERS; p++) add_hauling_player(static_cast<u64>(p));
  set_item_pool_validation(false);  // the set-up is a bulk load
  u64 next_stack = 1'000'000;
  s32 spare = 0;
  for (s32 k = 0; k < STOCKPILES; k++) {
    const u64 owner = static_cast<u64>(k % PLAYERS + 1);
    const world_tile corner = stockpile_corner(k);
    const u64 id = 100'000 + static_cast<u64>(k);
    if (!add_stored_stockpile(id, owner, corner, make_world_tile(corner.x + SIDE, corner.y + SIDE))) std::abort();
    for (s32 i = 0; i < SIDE * SIDE; i++) {
      const world_tile tile = make_world_tile(corner.x + i % SIDE, corner.y + i / SIDE);
      if (i >= HAULS_PER_STOCKPILE) {
        if (!add_loose_stack(next_stack++, owner, &type_info_Log, 3, tile)) std::abort();
        continue;
      }
      // The hauled stack lies outside, reserved; in the busy world the first of them is not.
      const bool waiting = busy && i == 0;
      ItemStack* hauled = add_loose_stack(next_stack++, owner, &type_info_Log, 2, spare_tile(spare++),
                                          waiting ? ITEM_STATE::NONE : ITEM_STATE::RESERVED);
      if (!hauled) std::abort();
      if (!waiting && !stockpile_add_haul_task_unpublished(hauled->id, id, tile, owner)) std::abort();
    }
  }
  for (s32 i = 0; i < WAITING_STACKS; i++) {
    const u64 owner = static_cast<u64>(i % PLAYERS + 1);
    if (!add_loose_stack(next_stack++, owner, &type_info_Berry, 1, spare_tile(spare++))) std::abort();
  }
  set_item_pool_validation(true);
}

// Takes back what a busy tick queued: the new hauls leave storage, their stacks lose the
// reservation, and the journals are emptied.
void undo_busy_tick(const std::vector<Queued_Haul>& before) {
  for (const Queued_Haul& haul : queued_hauls()) {
    bool old = false;
    for (const Queued_Haul& b : before) old = old || b.task == haul.task;
    if (old) continue;
    if (ItemStack* stack = get_item_raw(haul.stack)) stack->state = stack->state & ~ITEM_STATE::RESERVED;
    remove_task_from_storage(*task_manager.tasks, haul.task);
  }
  for_each_simulation_unit([](SimulationUnit& unit) { free_committed_change_journal(&unit.committed_changes); });
  free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
}

void settled(benchmark::State& state, s64 (*phase)()) {
  make_world(false);
  for (auto _ : state) {
    if (phase() != 0) {
      state.SkipWithError("a settled world queued a haul");
      break;
    }
  }
  reset_world();
}

void busy(benchmark::State& state, s64 (*phase)()) {
  make_world(true);
  const std::vector<Queued_Haul> before = queued_hauls();
  bool same_every_time = true;
  for (auto _ : state) {
    const s64 queued = phase();
    state.PauseTiming();
    same_every_time = same_every_time && queued == BUSY_TICK_HAULS;
    undo_busy_tick(before);
    state.ResumeTiming();
  }
  if (!same_every_time) state.SkipWithError("the busy tick queued another number of hauls");
  reset_world();
}

// The floor of any phase that looks at every loose stack: one pass reading each slot's stack.
s64 read_every_world_stack() {
  s64 live = 0;
  for (SimulationUnit& unit : unit_tables.units) {
    for (const ItemSlot& slot : unit.world_item_slots.slots) {
      const ItemStack* stack = slot_get_stack(&slot);
      live += stack && stack->count > 0;
    }
  }
  benchmark::DoNotOptimize(live);
  return 0;
}

void BM_HaulingPhase_Settled_Indexed(benchmark::State& state) { settled(state, schedule_stockpile_hauling); }
void BM_HaulingPhase_Settled_Baseline_Reference(benchmark::State& state) {
  settled(state, schedule_stockpile_hauling_reference);
}
void BM_HaulingPhase_Busy_Indexed(benchmark::State& state) { busy(state, schedule_stockpile_hauling); }
void BM_HaulingPhase_Busy_Baseline_Reference(benchmark::State& state) {
  busy(state, schedule_stockpile_hauling_reference);
}
void BM_WorldSlotPass_Baseline(benchmark::State& state) { settled(state, read_every_world_stack); }
BENCHMARK(BM_WorldSlotPass_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HaulingPhase_Settled_Indexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HaulingPhase_Settled_Baseline_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HaulingPhase_Busy_Indexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HaulingPhase_Busy_Baseline_Reference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
