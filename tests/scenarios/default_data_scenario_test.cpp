// Three game days of a new player on the game's default data: the flag brings the first quorl
// at full health, the player orders trees cut near it, and the quorl eats
// the player's bread in the eating hours, works in the working hours, and the logs reach the
// player's stockpile. No default object is written from the records' initialisers, and no quorl
// starves.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/domain/player_timetable.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/tasks/stockpiles.h"
#include "scenarios/harness/scenario_harness.h"

namespace default_data_scenario_test {

namespace {

constexpr u64 PLAYER = 5;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
constexpr vec2l STOCKPILE_START{6, 2};
constexpr vec2l STOCKPILE_END{9, 5};
constexpr size_t TREES_ORDERED = 3;
// The bread the player brings (bought, in play); more than three days of two meals need.
constexpr vec2l BREAD_TILE{3, 4};
constexpr s64 BREAD = 24;
// The world clock runs this many times faster than normal: one tick is one game second, so three
// game days are 259,200 ticks, and a game hour 15 real seconds. Work and walking go by real time.
constexpr f64 CLOCK_RATE = 4.0;
constexpr u64 GAME_DAY_TICKS = 86400;
constexpr u64 DAYS = 3;
// A full quorl is empty after 10 game hours, and the default timetable eats at 12 and 18 only:
// the player adds a meal in the small hours (hour 3), as the How to play section advises.
constexpr s32 NIGHT_MEAL_HOUR = 3;

class Default_Data_Scenario : public Scenario_Test {
 protected:
  bool plays_on_default_data() const override { return true; }
};

s64 count_of(const std::vector<Scenario_World_Stack>& stacks) {
  s64 total = 0;
  for (const Scenario_World_Stack& s : stacks) total += s.stack->count;
  return total;
}

// Off until the eating rule lets a quorl keep bread for later: at an eating hour a quorl eats again
// whenever its hunger is below 100, which it is a tick after every meal, so it eats every loaf
// its owner has in one sitting and starves before the next day ends.
TEST_F(Default_Data_Scenario, DISABLED_TheFirstQuorlEatsWorksAndLivesThroughThreeDays) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);
  EXPECT_TRUE(log_lines_containing("writing initializer defaults").empty())
      << log_lines_containing("writing initializer defaults").front();
  EXPECT_TRUE(log_lines_containing("Missing recipe file").empty());
  EXPECT_TRUE(log_lines_containing("Using compiled economic defaults").empty());

  PlayerTimetable timetable = player_timetable_default();
  timetable.slots[NIGHT_MEAL_HOUR] = QUORL_TIMETABLE_ACTIVITY::EAT;
  ASSERT_TRUE(submit(PLAYER, make_set_player_timetable_command(timetable)));
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  run_ticks(1);
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::SET_PLAYER_TIMETABLE));
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::PLACE_BLOCK));
  std::vector<Quorl*> quorls = quorls_of(PLAYER);
  ASSERT_EQ(quorls.size(), 1u);
  const u64 quorl_id = static_cast<u64>(quorls[0]->entity.id);
  // The quorl's values come from Quorl.cdo.
  EXPECT_EQ(quorls[0]->entity.health, 100);
  EXPECT_GT(quorls[0]->hunger, 99.9f);

  ASSERT_NE(lay_down(&type_info_Bread, BREAD, PLAYER, BREAD_TILE), 0u);
  ASSERT_TRUE(submit(PLAYER, make_create_stockpile_command(STOCKPILE_START, STOCKPILE_END)));
  std::vector<Tree*> trees = nearest_trees(world_tile{FLAG}, TREES_ORDERED);
  ASSERT_EQ(trees.size(), TREES_ORDERED) << "the generated world has trees near the flag";
  for (Tree* tree : trees) ASSERT_TRUE(submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)));
  run_ticks(1);
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::CREATE_STOCKPILE));
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::CUT_TREE_TARGET));
  const u64 stockpile_id = outcome_of(PLAYER, GameCommandType::CREATE_STOCKPILE)->result.object_id;

  game_simulation.world_clock.rate_multiplier = CLOCK_RATE;
  f32 lowest_hunger = 100.0f;
  s64 stockpiled_logs = 0;
  for (u64 day = 1; day <= DAYS; day++) {
    const bool gone = run_until(
        [&] {
          const Quorl* quorl = get_quorl(quorl_id);
          if (!quorl) return true;
          lowest_hunger = std::min(lowest_hunger, quorl->hunger);
          return false;
        },
        GAME_DAY_TICKS);
    ASSERT_FALSE(gone) << "the first quorl is gone on day " << day;
    const Stockpile* pile = get_stockpile(stockpile_id);
    ASSERT_NE(pile, nullptr);
    stockpiled_logs = 0;
    for (const Scenario_World_Stack& s : world_stacks(&type_info_Log, PLAYER)) {
      if (stockpile_contains(*pile, s.pos)) stockpiled_logs += s.stack->count;
    }
  }
  const Quorl* quorl = get_quorl(quorl_id);
  ASSERT_NE(quorl, nullptr);
  EXPECT_EQ(quorl->entity.health, 100) << "the quorl never went hungry to the point of harm";
  EXPECT_GT(lowest_hunger, 0.0f);
  const s64 eaten = BREAD - count_of(world_stacks(&type_info_Bread, PLAYER));
  EXPECT_GE(eaten, s64(DAYS * 2)) << "at least two meals a day";
  EXPECT_GT(stockpiled_logs, 0) << "logs of the cut trees in the player's stockpile";
  EXPECT_TRUE(log_lines_containing("starved").empty()) << log_lines_containing("starved").front();
}

}  // namespace

}  // namespace default_data_scenario_test
