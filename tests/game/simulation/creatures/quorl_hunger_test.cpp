// Quorl hunger and starvation, and the animals' per-tick publication.
#include "game/simulation/creatures/quorl_hunger.h"

#include "game/entity/creatures.h"
#include "game/simulation/creatures/animal_update.h"
#include "game/simulation/simulation_fixture.h"
#include "support/log_capture.h"

namespace {

constexpr f32 TICK = 1.0f / 240.0f;

class Quorl_Hunger_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    unit = make_unit_with_chunks({0, 0}, 2);
    Quorl quorl;
    init_entity(quorl.entity, 900, 1, v2(48, 48));
    quorl.entity.entity_type = &type_info_Quorl;
    quorl.entity.health = 100;
    quorl.published_hunger = 100.0f;
    entity_storage_add(unit->entities, quorl);
    register_entity_in_simulation_unit(900, unit);
    stored = reinterpret_cast<Quorl*>(find_entity_in_storage(unit->entities, 900));
  }
  SimulationUnit* unit = nullptr;
  Quorl* stored = nullptr;
};

// 0.25 game seconds per update take 1/3456 from hunger, so 0.1 of drift takes 345.6 updates in
// exact arithmetic; single-precision rounding near 100 moves a publication by an update or so.
TEST_F(Quorl_Hunger_Test, PublishesWhenTheDriftReachesATenthAbout346UpdatesApart) {
  std::vector<int> published_at;
  f32 last_published = stored->published_hunger;
  for (int i = 1; i <= 347 * 3; ++i) {
    f32 before = stored->hunger;
    bool changed = update_quorl_hunger(*stored, TICK);
    EXPECT_LT(stored->hunger, before);
    if (changed) {
      published_at.push_back(i);
      EXPECT_GE(last_published - stored->hunger, QUORL_HUNGER_PUBLISH_EPSILON);
      EXPECT_EQ(stored->published_hunger, stored->hunger);
      last_published = stored->hunger;
    } else {
      EXPECT_LT(last_published - stored->hunger, QUORL_HUNGER_PUBLISH_EPSILON) << "update " << i;
    }
  }
  ASSERT_EQ(published_at.size(), 3u);
  for (size_t k = 0; k < published_at.size(); ++k) {
    int gap = published_at[k] - (k ? published_at[k - 1] : 0);
    EXPECT_GE(gap, 345);
    EXPECT_LE(gap, 347);
  }
}

// The default timetable eats at 12 and 18: the longest stretch without a meal is the 18 hours
// from the evening meal to the next noon, and a full quorl must come through it with hunger to
// spare. A whole day empties it; nothing here restores health, so it must never starve.
TEST_F(Quorl_Hunger_Test, AFullQuorlLastsTheDefaultTimetablesLongestGapAndIsEmptyAfterADay) {
  struct Row {
    const char* name;
    f64 game_hours;
    f32 hunger;
  };
  const Row rows[] = {
      {"noon to the evening meal", 6, 75.0f},
      {"evening meal to noon", 18, 25.0f},
      {"a whole day", 24, 0.0f},
  };
  constexpr f32 MINUTE = 1.0f;  // one real second is a game minute at the normal rate
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stored->hunger = 100.0f;
    stored->published_hunger = 100.0f;
    const int steps = static_cast<int>(row.game_hours * 60);
    for (int i = 0; i < steps; ++i) update_quorl_hunger(*stored, MINUTE);
    EXPECT_NEAR(stored->hunger, row.hunger, 0.01f);
    EXPECT_EQ(stored->entity.health, 100);
  }
}

TEST_F(Quorl_Hunger_Test, HungerReachesExactlyZeroAndStarvationStartsInTheSameUpdate) {
  stored->hunger = 0.0002f;  // less than one update takes
  EXPECT_TRUE(update_quorl_hunger(*stored, TICK));
  EXPECT_EQ(stored->hunger, 0.0f);
  EXPECT_EQ(stored->published_hunger, 0.0f);
  EXPECT_GT(stored->starvation_accum, 0.0f);
}

TEST_F(Quorl_Hunger_Test, StarvationKillsAtTheThirdPointWithTheWarningAndADestroyChange) {
  Captured_Log log;
  stored->hunger = 0.0f;
  stored->entity.health = 3;
  std::vector<int> damage_at;
  int ticks = 0;
  s32 health = 3;
  while (!has_flag(stored->entity.lifecycle_state, ENTITY_STATE::DESTROYED) && ticks < 240 * 60) {
    update_quorl_hunger(*stored, TICK);
    ++ticks;
    if (stored->entity.health != health) {
      health = stored->entity.health;
      damage_at.push_back(ticks);
    }
  }
  ASSERT_EQ(damage_at.size(), 3u);
  EXPECT_NEAR(damage_at[0], 48, 1) << "12 game seconds at 0.25 game seconds per update";
  EXPECT_NEAR(damage_at[2], 144, 1);
  EXPECT_EQ(stored->entity.health, 0);
  EXPECT_EQ(log.count_containing("quorl id=900 starved to death"), 1u);
  ASSERT_EQ(unit->committed_changes.changes.count, 1);
  EXPECT_EQ(unit->committed_changes.changes[0].operation, CommittedWorldOperation::DESTROY);
  EXPECT_FALSE(update_quorl_hunger(*stored, TICK)) << "a destroyed quorl changes no more";
}

TEST_F(Quorl_Hunger_Test, ZeroHealthDiesAtFirstDamageAndAStoppedClockStopsEverything) {
  Captured_Log log;
  game_simulation.world_clock.rate_multiplier = -2.0;
  stored->hunger = 0.0f;
  stored->entity.health = 0;
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(update_quorl_hunger(*stored, TICK));
  EXPECT_EQ(stored->starvation_accum, 0.0f);
  EXPECT_FALSE(has_flag(stored->entity.lifecycle_state, ENTITY_STATE::DESTROYED));
  game_simulation.world_clock.rate_multiplier = 1.0;
  int ticks = 0;
  while (!has_flag(stored->entity.lifecycle_state, ENTITY_STATE::DESTROYED) && ticks < 1000) {
    update_quorl_hunger(*stored, TICK);
    ++ticks;
  }
  EXPECT_NEAR(ticks, 48, 1);
}

TEST_F(Quorl_Hunger_Test, AnimalPublishesOnlyReplicatedChanges) {
  Cow cow;
  init(cow, 901, 0, v2(80, 80));
  entity_storage_add(unit->entities, cow);
  register_entity_in_simulation_unit(901, unit);
  Cow* stored_cow = reinterpret_cast<Cow*>(find_entity_in_storage(unit->entities, 901));
  update(*stored_cow, TICK);  // draws its first think time only
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
  stored_cow->state = COW_STATE::EATING;
  update(*stored_cow, TICK);  // the eating timer is replicated
  ASSERT_EQ(unit->committed_changes.changes.count, 1);
  EXPECT_EQ(unit->committed_changes.changes[0].operation, CommittedWorldOperation::UPDATE);
  EXPECT_EQ(stored_cow->entity.revision, 2u);
}

}  // namespace
