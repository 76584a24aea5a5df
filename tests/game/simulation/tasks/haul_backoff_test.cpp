// A loose stack whose only stockpile is walled in, ticked in full: its haul fails each time a
// quorl carries it to the wall, and is queued again only after a growing wait; once the wall
// comes down the stack reaches the stockpile within seconds.
#include <gtest/gtest.h>

#include <set>

#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/navigation/navigation_cache.h"
#include "game/object/default_objects.h"
#include "game/simulation/busy_world_fixture.h"
#include "game/simulation/stockpile_world.h"
#include "game/simulation/tasks/haul_backoff.h"

namespace stockpile_haul_backoff_test {

constexpr u64 OWNER = 1;
const world_tile PILE = make_world_tile(20, 20);

class Stockpile_Haul_Backoff_Test : public Busy_World_Fixture {
 protected:
  void SetUp() override {
    Busy_World_Fixture::SetUp();
    clear_world();
    configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
    install_simulation_unit_navigation_ports();
    chunk_navigation_store_port.upsert_chunk_navigation_summary =
        [](chunk_key, const ChunkNavigationSummary&, u64, u64) { return Chunk_Navigation_Store_Result{true, true, {}}; };
    task_store_port.claim_task_assignment = accept_claim;
    init_task_manager(&task_manager);
    game_simulation.authoritative_scheduling_seconds = 100;
    SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
    ASSERT_NE(unit, nullptr);
    unit->topology_stable_after_tick = ~u64{0};
    for (s64 y = 0; y < 2; y++) {
      for (s64 x = 0; x < 2; x++) {
        for (TILE_TYPE& t : get_chunk(make_chunk_key(x, y))->tiles) t = TILE_TYPE::GRASS;
      }
    }
    add_hauling_player(OWNER);
    Quorl record;
    init_entity(record.entity, next_id(), OWNER, v2(5 * 32 + 16, 5 * 32 + 16));
    record.entity.entity_type = &type_info_Quorl;
    record.entity.health = 100;
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(static_cast<u64>(record.entity.id), unit);
    stack_ = next_id();
    ASSERT_NE(add_loose_stack(stack_, OWNER, &type_info_Log, 3, make_world_tile(6, 5)), nullptr);
    ASSERT_NE(add_stored_stockpile(next_id(), OWNER, PILE, make_world_tile(PILE.x + 1, PILE.y + 1)), nullptr);
    for (s64 dy = -1; dy <= 1; dy++) {
      for (s64 dx = -1; dx <= 1; dx++) {
        if (dx != 0 || dy != 0) walls_.push_back({add_block<Wall>(make_world_tile(PILE.x + dx, PILE.y + dy)),
                                                  make_world_tile(PILE.x + dx, PILE.y + dy)});
      }
    }
    refresh_dirty_chunk_navigation_summaries();
    init_simulation_units_with_workers(1);
    game_simulation.simulation_accumulator = simulation_fixed_step();
  }

  // Ticks for `seconds` of game time; every haul task seen on the way is counted once.
  void run(f64 seconds) {
    const s64 ticks = static_cast<s64>(seconds / simulation_fixed_step());
    for (s64 t = 0; t < ticks; t++) {
      update_simulation(simulation_fixed_step());
      for (const StockpileHaulTask& haul : task_manager.tasks->_stockpilehaultask) hauls_.insert(task_id_of(haul.task));
      if (stack_in_pile()) return;
    }
  }

  bool stack_in_pile() const {
    const ItemSlot* slot = get_item_slot_raw(stack_);
    return slot && slot->owner.kind == OWNER_KIND::SIMULATION_UNIT && world_tile_equal(slot->pos, PILE);
  }

  void take_down_walls() {
    for (const auto& [id, at] : walls_) {
      EXPECT_TRUE(remove_block_from_world(vec2l(at), id));
      mark_chunk_navigation_dirty(get_chunk(world_tile_chunk(at)));
    }
  }

  u64 stack_ = 0;
  std::vector<std::pair<u64, world_tile>> walls_;
  std::set<u64> hauls_;
};

TEST_F(Stockpile_Haul_Backoff_Test, AHaulThatCannotArriveIsRetriedAfterGrowingWaitsAndGoesOnceTheWallIsDown) {
  // Two game minutes against the wall: tries after 0, 5, 15, 35 and 75 seconds, give or take the
  // few seconds of each try; without a backoff a haul is queued every few ticks.
  run(120);
  EXPECT_FALSE(stack_in_pile());
  EXPECT_GE(hauls_.size(), 4u);
  EXPECT_LE(hauls_.size(), 6u);
  const Stockpile_Haul_Backoff* backoff = find_stockpile_haul_backoff(stack_);
  ASSERT_NE(backoff, nullptr);
  EXPECT_EQ(backoff->failures, hauls_.size());
  EXPECT_GT(backoff->retry_at, authoritative_scheduling_now() + HAUL_BACKOFF_FIRST_SECONDS);

  // The wall comes down in the middle of a long wait: the stack goes without waiting it out.
  take_down_walls();
  const f64 opened = authoritative_scheduling_now();
  run(30);
  EXPECT_TRUE(stack_in_pile());
  EXPECT_LT(authoritative_scheduling_now() - opened, 15.0);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST(Haul_Backoff_Delay, DoublesFromTheFirstWaitUpToTheCap) {
  const struct {
    u32 failures;
    f64 delay;
  } rows[] = {{1, 5}, {2, 10}, {3, 20}, {6, 160}, {7, 160}, {1000, 160}};
  for (const auto& row : rows) EXPECT_EQ(haul_backoff_delay(row.failures), row.delay) << row.failures;
}

}  // namespace stockpile_haul_backoff_test
