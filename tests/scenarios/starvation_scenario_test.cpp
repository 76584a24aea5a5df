// A quorl whose owner has no food starves: its hunger runs out, it loses a point of health every
// 12 game seconds, and at the last point the server logs its death, cancels its task and
// destroys it, and the store forgets it.
#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "scenarios/harness/scenario_harness.h"

namespace starvation_scenario_test {

namespace {

constexpr u64 PLAYER = 7;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
// A game day of decay is skipped: the quorl is left with this much hunger and health.
constexpr f32 LAST_HUNGER = 0.05f;
constexpr s32 LAST_HEALTH = 3;
// One tick is 0.25 game seconds: 0.05 hunger lasts 172.8 ticks (1/864 per game second), then
// each point of health 48 ticks (1/12 per game second); float steps may land a tick either side.
constexpr u64 TICKS_TO_DIE = 173 + 48 * LAST_HEALTH;
constexpr u64 TICK_SLACK = 2;
// The frame flush writes entities every 10 seconds.
constexpr u64 ENTITY_CHECKPOINT_TICKS = 240 * 11;

class Starvation_Scenario : public Scenario_Test {
 protected:
  // A new player's first quorl, on a world where nobody owns any bread.
  Quorl* first_quorl() {
    if (!add_unit(UNIT_MIN, UNIT_CHUNKS) || !add_player(PLAYER)) return nullptr;
    if (!submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE))) return nullptr;
    run_ticks(1);
    std::vector<Quorl*> quorls = quorls_of(PLAYER);
    return quorls.size() == 1 ? quorls[0] : nullptr;
  }

  // Runs until the quorl is destroyed or gone from its unit; the ticks it took, or 0.
  u64 ticks_until_dead(u64 quorl_id, u64 limit) {
    u64 start = tick();
    auto dead = [&] {
      for (Quorl* q : quorls_of(PLAYER)) {
        if (static_cast<u64>(q->entity.id) == quorl_id) return has_flag(q->entity.lifecycle_state, ENTITY_STATE::DESTROYED);
      }
      return true;
    };
    return run_until(dead, limit) ? tick() - start : 0;
  }

  void starve_soon(Quorl* quorl) {
    quorl->hunger = LAST_HUNGER;
    quorl->published_hunger = LAST_HUNGER;
    quorl->entity.health = LAST_HEALTH;
  }
};

TEST_F(Starvation_Scenario, AnIdleQuorlStarvesToDeathAndIsForgotten) {
  Quorl* quorl = first_quorl();
  ASSERT_NE(quorl, nullptr);
  const u64 id = static_cast<u64>(quorl->entity.id);
  run_ticks(ENTITY_CHECKPOINT_TICKS);
  ASSERT_EQ(sql(tprint("SELECT count(*) FROM entities WHERE id = % AND NOT deleted", id)), "1")
      << "the living quorl is in the store";
  starve_soon(quorl);

  u64 ticks = ticks_until_dead(id, TICKS_TO_DIE + 10 * TICK_SLACK);
  ASSERT_NE(ticks, 0u) << "the quorl did not starve";
  EXPECT_GE(ticks + TICK_SLACK, TICKS_TO_DIE);
  EXPECT_LE(ticks, TICKS_TO_DIE + TICK_SLACK);

  std::vector<std::string> deaths = log_lines_containing("starved to death");
  ASSERT_EQ(deaths.size(), 1u) << "one death, logged once";
  EXPECT_NE(deaths[0].find(tprint("quorl id=% starved to death\n", id)), std::string::npos) << deaths[0];
  EXPECT_TRUE(log_lines_containing("reason=quorl starved").empty()) << "an idle quorl has no task to cancel";

  // The pending destroy takes it out of its unit, and the store's row goes with it.
  run_ticks(240);
  EXPECT_TRUE(quorls_of(PLAYER).empty()) << "the dead quorl left its unit";
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM entities WHERE id = % AND NOT deleted", id)), "0");
}

TEST_F(Starvation_Scenario, AWorkingQuorlThatStarvesHasItsTaskCancelled) {
  Quorl* quorl = first_quorl();
  ASSERT_NE(quorl, nullptr);
  const u64 id = static_cast<u64>(quorl->entity.id);
  // A tree in the far corner of the world, so the quorl is still on its way when it dies.
  Tree* tree = nearest_tree(world_tile{vec2l{-32, -32}});
  ASSERT_NE(tree, nullptr);
  ASSERT_TRUE(submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)));
  auto working = [&] { return static_cast<u64>(quorl->taskid) != 0 && quorl->state != QUORL_STATE::IDLE; };
  // The claim needs the quorl's row, which the entity checkpoint writes within 10 seconds.
  ASSERT_TRUE(run_until(working, ENTITY_CHECKPOINT_TICKS + 240 * 5)) << "the quorl never took the cut";
  const u64 task = static_cast<u64>(quorl->taskid);
  starve_soon(quorl);

  ASSERT_NE(ticks_until_dead(id, TICKS_TO_DIE + 10 * TICK_SLACK), 0u) << "the quorl did not starve";
  std::vector<std::string> deaths = log_lines_containing(tprint("quorl id=% starved to death\n", id));
  EXPECT_EQ(deaths.size(), 1u);
  std::vector<std::string> cancels = log_lines_containing(tprint("task.cancel id=% ", task));
  ASSERT_EQ(cancels.size(), 1u) << "the task is cancelled once";
  EXPECT_NE(cancels[0].find(tprint("owner=% reason=quorl starved\n", PLAYER)), std::string::npos) << cancels[0];

  run_ticks(240);
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM tasks WHERE id = %", task)), "0") << "the cancelled task's row is gone";
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM entities WHERE id = % AND NOT deleted", id)), "0");
}

}  // namespace

}  // namespace starvation_scenario_test
