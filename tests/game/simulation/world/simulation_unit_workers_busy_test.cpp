// A busy world ticked on the worker group: eight units whose quorls cut, mine, haul and walk
// across chunks. Units never share state during the unit phase, so the world after a run must
// not depend on how many workers ran it. The ThreadSanitizer build runs this file too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/object/default_objects.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_fixture.h"
#include "game/simulation/stockpile_world.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/busy_world_fixture.h"
#include "support/game_root_fixture.h"

namespace simulation_unit_workers_busy_test {

constexpr s64 UNITS = 8;
constexpr s64 QUORLS_PER_UNIT = 24;  // six of each kind of work
constexpr s64 CELL = 4;              // tiles of each quorl's own square
constexpr s64 TICKS = 300;

// What the run leaves behind, per quorl in id order: position, state and whether it works.
struct Busy_World {
  std::vector<u64> quorls;
  std::vector<world_tile> starts;
};

class Busy_World_Test : public Busy_World_Fixture {
 protected:
  // Units of 2 x 2 grass chunks, four by two; in each, quorl k stands in cell k with its work
  // beside it: a tree, an ore, a log to haul to the stockpile strip below the cells, or a tree
  // on the far side of the unit to walk to.
  static Busy_World build() {
    clear_world();
    configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
    install_simulation_unit_navigation_ports();
    // Every refreshed summary is taken, so a changed chunk does not stay dirty.
    chunk_navigation_store_port.upsert_chunk_navigation_summary =
        [](chunk_key, const ChunkNavigationSummary&, u64, u64) { return Chunk_Navigation_Store_Result{true, true, {}}; };
    task_store_port.claim_task_assignment = accept_claim;
    init_task_manager(&task_manager);
    game_simulation.authoritative_scheduling_seconds = 100;
    Busy_World w;
    const s64 grid = static_cast<s64>(std::ceil(std::sqrt(static_cast<f64>(QUORLS_PER_UNIT))));
    for (s64 u = 0; u < UNITS; u++) {
      SimulationUnit* unit = make_unit_with_chunks({-1 + 2 * (u % 4), -1 + 2 * (u / 4)}, 2);
      EXPECT_NE(unit, nullptr);
      if (!unit) return w;
      unit->topology_stable_after_tick = ~u64{0};  // no split or merge pressure during the run
      grass_over_unit(unit);
      const u64 owner = static_cast<u64>(u + 1);
      add_hauling_player(owner);
      const s64 ox = unit->min.x * 32, oy = unit->min.y * 32, tiles = unit->size * 32;
      const s64 strip_y = oy + grid * CELL + 1;
      std::vector<u64> stockpiles;
      for (s64 c = 0; c < unit->size; c++) {
        const u64 id = next_id();
        EXPECT_NE(add_stored_stockpile(id, owner, make_world_tile(ox + c * 32, strip_y),
                                       make_world_tile(ox + c * 32 + 32, strip_y + 2)),
                  nullptr);
        stockpiles.push_back(id);
      }
      s64 haulers = 0;
      for (s64 k = 0; k < QUORLS_PER_UNIT; k++) {
        const s64 cx = ox + CELL * (k % grid), cy = oy + CELL * (k / grid);
        const world_tile at = make_world_tile(cx + 1, cy + 1), beside = make_world_tile(cx + 2, cy + 1);
        const u64 quorl = next_id();
        Quorl record;
        init_entity(record.entity, quorl, owner, v2(f32(at.x) * 32 + 16, f32(at.y) * 32 + 16));
        record.entity.entity_type = &type_info_Quorl;
        record.entity.health = 100;
        entity_storage_add(unit->entities, record);
        register_entity_in_simulation_unit(quorl, unit);
        w.quorls.push_back(quorl);
        w.starts.push_back(at);
        switch (k % 4) {
          case 0: add_root<WoodCutTask>(owner, beside)->treeid = block_id{add_block<Tree>(beside)}; break;
          case 1: add_root<MineOreTask>(owner, beside)->oreid = block_id{add_block<IronOre>(beside)}; break;
          case 2: {
            const s64 h = haulers++;
            const world_tile to = make_world_tile(ox + h % tiles, strip_y + h / tiles);
            const u64 stack = next_id();
            EXPECT_NE(add_loose_stack(stack, owner, &type_info_Log, 3, beside, ITEM_STATE::RESERVED), nullptr);
            EXPECT_TRUE(stockpile_add_haul_task_unpublished(stack, stockpiles[size_t((h % tiles) / 32)], to, owner));
            break;
          }
          default: {
            const world_tile far = make_world_tile(ox + tiles - 1 - (beside.x - ox), cy + 3);
            add_root<WoodCutTask>(owner, far)->treeid = block_id{add_block<Tree>(far)};
          }
        }
      }
    }
    refresh_dirty_chunk_navigation_summaries();
    return w;
  }

  static void grass_over_unit(SimulationUnit* unit) {
    for (s64 y = 0; y < unit->size; y++) {
      for (s64 x = 0; x < unit->size; x++) {
        for (TILE_TYPE& t : get_chunk(make_chunk_key(unit->min.x + x, unit->min.y + y))->tiles) t = TILE_TYPE::GRASS;
      }
    }
  }

  // Runs the world on this many workers; returns one line per quorl and the number working.
  static std::string run(s32 workers, s64* working, s64* moved) {
    Busy_World w = build();
    init_simulation_units_with_workers(workers);
    game_simulation.simulation_accumulator = simulation_fixed_step();
    for (s64 t = 0; t < TICKS; t++) update_simulation(simulation_fixed_step());
    std::string digest;
    *working = *moved = 0;
    for (size_t i = 0; i < w.quorls.size(); i++) {
      const Quorl* q = get_quorl_raw(w.quorls[i]);
      if (!q) {
        digest += tprint("% gone\n", w.quorls[i]);
        continue;
      }
      u32 x, y;
      std::memcpy(&x, &q->entity.p.x, 4);
      std::memcpy(&y, &q->entity.p.y, 4);
      digest += tprint("% at %,% state % assigned %\n", w.quorls[i], x, y, s64(q->state), q->assigned);
      *working += q->assigned && q->state >= QUORL_STATE::WALKING;
      *moved += world_tile_equal(world_to_tile(q->entity.p, 0), w.starts[i]) ? 0 : 1;
    }
    digest += tprint("ticks %\n", server_simulation_health.ticks_completed);
    clear_world();
    return digest;
  }
};

TEST_F(Busy_World_Test, EightWorkersLeaveTheWorldOneWorkerLeaves) {
  s64 working_one = 0, moved_one = 0, working_eight = 0, moved_eight = 0;
  const std::string one = run(1, &working_one, &moved_one);
  const std::string eight = run(8, &working_eight, &moved_eight);
  // The run must be busy for the comparison to mean anything: every quorl at work, the walkers
  // and haulers away from their first tile.
  EXPECT_EQ(working_one, UNITS * QUORLS_PER_UNIT);
  EXPECT_GE(moved_one, UNITS * QUORLS_PER_UNIT / 4);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(working_eight, working_one);
  EXPECT_EQ(moved_eight, moved_one);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

}  // namespace simulation_unit_workers_busy_test
