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

// 0.25 game seconds per update take 1/1440 from hunger, so 0.1 of drift takes 144 updates in
// exact arithmetic; single-precision rounding near 100 makes each step a hair smaller (145).
TEST_F(Quorl_Hunger_Test, PublishesWhenTheDriftReachesATenthAbout144UpdatesApart) {
  std::vector<int> published_at;
  f32 last_published = stored->published_hunger;
  for (int i = 1; i <= 145 * 3; ++i) {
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
    EXPECT_GE(gap, 144);
    EXPECT_LE(gap, 145);
  }
  EXPECT_EQ(QUORL_HUNGER_DECAY_PER_GAME_SECOND * quorl_game_step(TICK) * 144, 0.1f);
}

TEST_F(Quorl_Hunger_Test, HungerReachesExactlyZeroAndStarvationStartsInTheSameUpdate) {
  stored->hunger = 0.0005f;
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
