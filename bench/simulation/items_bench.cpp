// Item moves in one simulation unit holding 10,000 stacks: a stack goes from the ground to a
// cow and back, with the pool check after every mutation (the server's default) and without it
// (the baseline a bulk load runs at), so the check's O(stacks) cost per move shows beside it.
#include <benchmark/benchmark.h>

#include "game/world/chunk.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

namespace {

constexpr s64 STACKS = 10000;
constexpr u64 COW = 5;

SimulationUnit* make_world() {
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_item_storage_target();
  install_simulation_unit_world_ports();
  SimulationUnit* unit = create_simulation_unit(0, 1, {0, 0}, 1, true);
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  chunk->generation_state = ChunkGenerationState::READY;
  assign_chunk_to_simulation_unit(chunk, unit);
  Cow cow;
  cow.entity.id = entity_id{COW};
  cow.entity.p = world_pos{{16, 16}};
  entity_storage_add(unit->entities, cow);
  register_entity_in_simulation_unit(COW, unit);
  set_item_pool_validation(false);  // the set-up itself is a bulk load
  for (s64 i = 0; i < STACKS; ++i) {
    ItemStack stack;
    init_stack(&stack, u64(i + 1), &type_info_Log, 1, 7);
    ItemSlot slot;
    slot.owner = make_simulation_unit_owner(unit->id);
    slot.pos = make_world_tile(i % 32, (i / 32) % 32);
    if (!item_pool_add(unit->id, stack, slot)) std::abort();
  }
  set_item_pool_validation(true);
  if (!validate_item_pool(unit->id)) std::abort();
  return unit;
}

void moves(benchmark::State& state, bool validate) {
  SimulationUnit* unit = make_world();
  set_item_pool_validation(validate);
  u64 id = 1;
  for (auto _ : state) {
    if (!move_item_between_owners(id, make_entity_owner(COW), make_world_tile(1, 1)) ||
        !move_item_between_owners(id, make_simulation_unit_owner(unit->id), make_world_tile(2, 2))) {
      state.SkipWithError("move refused");
      break;
    }
    id = id % STACKS + 1;
  }
  state.SetItemsProcessed(static_cast<s64>(state.iterations()) * 2);
  set_item_pool_validation(true);
  reset_tilemap_simulation_unit_storage();
  reset_tilemap_chunk_storage();
}

void BM_ItemMoves_CheckedAfterEachMove(benchmark::State& state) { moves(state, true); }
void BM_ItemMoves_Baseline_Unchecked(benchmark::State& state) { moves(state, false); }
BENCHMARK(BM_ItemMoves_CheckedAfterEachMove);
BENCHMARK(BM_ItemMoves_Baseline_Unchecked);

}  // namespace

BENCHMARK_MAIN();
