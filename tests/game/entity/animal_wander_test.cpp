/*
 * Steps a cow and a pig through their state updates and checks the wander cycle: idle, a random
 * draw, a walk along a stored path, eating, idle again. The fixture supplies two ready chunks and
 * a stub for the unit facts, so updates have a world to query. Randomness is made repeatable by
 * searching for a generator state whose coming draws land where a test wants, then installing that
 * state just before the tick that draws.
 */
#include "game/entity/animal_wander.h"

#include <gtest/gtest.h>

#include "engine/thread_random.h"
#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/navigation/navigation_ports.h"
#include "game/world_fixture.h"

namespace {

constexpr f32 TICK = 1.0f / 240.0f;

vec2 centre(s64 x, s64 y) { return v2(f32(x) * 32 + 16, f32(y) * 32 + 16); }

class Animal_Wander_Test : public World_Test {
 protected:
  void SetUp() override {
    World_Test::SetUp();
    navigation_ports().unit_facts = [](const SimulationUnit*) { return Navigation_Unit_Facts{1, 1, true}; };
    ready_chunk(make_chunk_key(0, 0));
    ready_chunk(make_chunk_key(1, 0));
    init(cow, 1, 0, centre(4, 4));
  }
  void TearDown() override {
    destroy_entity_execution_runtime(&cow.entity);
    navigation_ports() = {};
    World_Test::TearDown();
  }
  // A generator state whose wander draw (think time, then x and y) sends a cow at `from` to
  // a tile that `accept` likes.
  template <typename Accept>
  u64 find_state(vec2 from, Accept accept) {
    for (u64 state = 1; state < 200000; ++state) {
      set_thread_random_state(state);
      // This draw stands for the think time and is thrown away, so that the next two line up with
      // x and y. The order must match the order in which the update draws.
      thread_random_unit();
      f32 rx = thread_random_unit(), ry = thread_random_unit();
      // Maps each draw to an offset of -10 to 10 tiles. From x 144 (tile 4), rx 0.75 gives 15 - 10
      // = 5 tiles, so x 304, which is tile 9.
      vec2 point = v2(from.x + (rx * 20 - 10) * 32, from.y + (ry * 20 - 10) * 32);
      // Rounding down matters left of zero: x -16 gives -0.5 and so tile -1, where a plain cast
      // would give tile 0.
      world_tile goal{{s64(std::floor(point.x * 0.03125f)), s64(std::floor(point.y * 0.03125f))}};
      if (accept(goal)) return state;
    }
    ADD_FAILURE() << "no generator state fits";
    return 0;
  }
  void start_wander_decision(u64 state) {
    cow.state = COW_STATE::IDLE;
    // Positive, so a think time counts as drawn, but shorter than one tick, so the next update
    // lets it run out and makes the wander draw.
    cow.wander_think_timer = TICK / 2;
    set_thread_random_state(state);
  }
  Cow cow;
};

TEST_F(Animal_Wander_Test, FirstTickOnlyDrawsAThinkTime) {
  EXPECT_EQ(cow.wander_think_timer, -1.0f);
  Cow before = cow;
  update_cow_state(cow, TICK);
  EXPECT_GE(cow.wander_think_timer, 1.0f);
  EXPECT_LE(cow.wander_think_timer, 3.0f);
  EXPECT_EQ(cow.state, COW_STATE::IDLE);
  EXPECT_FALSE(cow_domain_state_changed(&before, &cow)) << "the think timer is not replicated";
}

TEST_F(Animal_Wander_Test, DrawInItsOwnTileStaysIdle) {
  world_tile start{{4, 4}};
  start_wander_decision(find_state(cow.entity.p, [&](world_tile goal) { return world_tile_equal(goal, start); }));
  Cow before = cow;
  update_cow_state(cow, TICK);
  EXPECT_EQ(cow.state, COW_STATE::IDLE);
  EXPECT_EQ(cow.path.count, 0);
  EXPECT_FALSE(cow_domain_state_changed(&before, &cow));
}

TEST_F(Animal_Wander_Test, WalksAThreeTilePathThenEatsAtTheLastCentre) {
  cow.state = COW_STATE::WALKING;
  array_add(cow.path, world_tile{{7, 4}});  // reversed: the next tile is the last element
  array_add(cow.path, world_tile{{6, 4}});
  array_add(cow.path, world_tile{{5, 4}});
  s64 pops = 0, previous = cow.path.count;
  int ticks = 0;
  // The cap of 7200 ticks, 30 s, turns a cow that never arrives into a failure instead of an
  // endless loop.
  while (cow.state == COW_STATE::WALKING && ticks < 240 * 30) {
    update_cow_state(cow, TICK);
    // At most one pop is counted per tick, so a total of 3 also shows that no tick dropped two
    // tiles at once.
    if (cow.path.count < previous) {
      ++pops;
      previous = cow.path.count;
    }
    ++ticks;
  }
  EXPECT_EQ(pops, 3);
  ASSERT_EQ(cow.state, COW_STATE::EATING) << "after " << ticks << " ticks";
  EXPECT_LT(distance(cow.entity.p, centre(7, 4)), ANIMAL_ARRIVED);
  EXPECT_EQ(cow.entity.v, v2(0, 0));
  EXPECT_EQ(cow.entity.a, v2(0, 0));
}

TEST_F(Animal_Wander_Test, BlockedGoalSendsItBackToIdle) {
  cow.state = COW_STATE::WALKING;
  cow.entity.v = v2(30, 0);
  array_add(cow.path, world_tile{{9, 4}});
  // The wall goes in after the path was stored, on its only tile, so the update itself has to
  // notice the block.
  Wall wall;
  wall.block.id = 50;
  wall.block.pos = {9, 4};
  ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_chunk_key(0, 0)), wall));
  update_cow_state(cow, TICK);
  EXPECT_EQ(cow.state, COW_STATE::IDLE);
  EXPECT_EQ(cow.path.count, 0);
  EXPECT_EQ(cow.entity.v, v2(0, 0));
  EXPECT_EQ(cow.target_p, cow.entity.p);
}

TEST_F(Animal_Wander_Test, DrawInsideTheChunkFindsAPathWithoutTheStartTile) {
  start_wander_decision(find_state(cow.entity.p, [](world_tile goal) {
    return goal.x >= 8 && goal.x < 20 && goal.y >= 8 && goal.y < 20;
  }));
  update_cow_state(cow, TICK);
  ASSERT_EQ(cow.state, COW_STATE::WALKING);
  ASSERT_GT(cow.path.count, 0);
  world_tile next = cow.path[cow.path.count - 1];
  // A sum of 2 leaves room for a diagonal first step, such as (5, 5) from (4, 4).
  EXPECT_LE(std::abs(next.x - 4) + std::abs(next.y - 4), 2) << "the next tile neighbours the start";
  EXPECT_FALSE(world_tile_equal(next, world_tile{{4, 4}}));
  world_tile goal = cow.path[0];
  EXPECT_TRUE(goal.x >= 8 && goal.y >= 8);
}

TEST_F(Animal_Wander_Test, FailedSearchGrazesWhereItStands) {
  // Near the chunk's edge, a goal in the next chunk is traversable but beyond the one-chunk
  // search: the cow must not walk toward a stale target forever.
  init(cow, 1, 0, centre(29, 10));
  // A far-off target makes it visible if the failed search leaves the old one in place.
  cow.target_p = world_pos{v2(-5000, -5000)};
  start_wander_decision(find_state(cow.entity.p, [](world_tile goal) { return goal.x >= 32 && goal.y >= 0 && goal.y < 32; }));
  update_cow_state(cow, TICK);
  ASSERT_EQ(cow.state, COW_STATE::WALKING);
  EXPECT_EQ(cow.path.count, 0);
  EXPECT_EQ(cow.target_p, cow.entity.p);
  update_cow_state(cow, TICK);
  EXPECT_EQ(cow.state, COW_STATE::EATING);
}

TEST_F(Animal_Wander_Test, EatingForFiveSecondsReturnsToIdle) {
  Pig pig;
  init(pig, 2, 0, centre(3, 3));
  pig.state = PIG_STATE::EATING;
  int ticks = 0;
  while (pig.state == PIG_STATE::EATING && ticks < 2000) {
    update_pig_state(pig, TICK);
    ++ticks;
  }
  // 5 s times 240 ticks is 1200; the tolerance of one tick absorbs rounding from adding up 1/240
  // steps.
  EXPECT_NEAR(ticks, 1200, 1) << "5 s of 1/240 s ticks";
  EXPECT_EQ(pig.state, PIG_STATE::IDLE);
  EXPECT_EQ(pig.eatingtimer, ANIMAL_EATING_TIME);
}

}  // namespace
