// Three game days of a new player on the game's default data and the default timetable: the
// flag brings the first quorl at full health, the player orders the nearest berry bushes
// gathered and trees cut near it and marks a stockpile, as the README's How to play says. The
// quorl gathers, eats the berries in the eating hours (and no more than it needs), cuts the
// trees, and the logs reach the stockpile. No default object is written from the records'
// initialisers, and no quorl starves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
// Beside a berry bush of the generated world, with trees around it.
constexpr vec2l FLAG{-17, 17};
constexpr vec2l STOCKPILE_START{-15, 16};
constexpr vec2l STOCKPILE_END{-12, 19};
constexpr size_t TREES_ORDERED = 3;
constexpr s64 BERRIES_PER_GATHER = 16;
// Generated bushes start growing; they ripen after ten real seconds.
constexpr u64 RIPENING_TICKS = 240 * 15;
// The world clock runs faster than normal. Work and walking go by real time, so while the quorl
// holds a task (a walk to the bushes, the trees or its food) a game hour lasts 15 real seconds,
// at 4 times; while it has nothing to do, under a real second, at 64 times.
constexpr f64 BUSY_RATE = 4.0;
constexpr f64 IDLE_RATE = 64.0;
constexpr u64 GAME_DAY_TICKS = 86400;
constexpr u64 DAYS = 3;
// A quorl loses a day's hunger (100) a day and a berry gives back 20; each of the two daily meals
// may cut its last berry short. More than this is eating on a full stomach.
constexpr s64 MOST_BERRIES_EATEN = s64(DAYS) * (100 / 20 + 2);

class Default_Data_Scenario : public Scenario_Test {
 protected:
  bool plays_on_default_data() const override { return true; }
};

size_t completed(const std::vector<std::string>& lines, std::string_view kind) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(tprint("type=% ", kind)) != std::string::npos;
  }));
}

TEST_F(Default_Data_Scenario, TheFirstQuorlGathersEatsWorksAndLivesThroughThreeDays) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);
  EXPECT_TRUE(log_lines_containing("writing initializer defaults").empty())
      << log_lines_containing("writing initializer defaults").front();
  EXPECT_TRUE(log_lines_containing("Missing recipe file").empty());
  EXPECT_TRUE(log_lines_containing("Using compiled economic defaults").empty());
  EXPECT_TRUE(log_lines_containing("Missing economy file").empty()) << "the repository's data/economy.json is found";

  ASSERT_TRUE(submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  run_ticks(1);
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::PLACE_BLOCK));
  std::vector<Quorl*> quorls = quorls_of(PLAYER);
  ASSERT_EQ(quorls.size(), 1u);
  const u64 quorl_id = static_cast<u64>(quorls[0]->entity.id);
  // The quorl's values come from Quorl.cdo.
  EXPECT_EQ(quorls[0]->entity.health, 100);
  EXPECT_GT(quorls[0]->hunger, 99.9f);

  ASSERT_TRUE(submit(PLAYER, make_create_stockpile_command(STOCKPILE_START, STOCKPILE_END)));
  std::vector<Tree*> trees = nearest_trees(world_tile{FLAG}, TREES_ORDERED);
  ASSERT_EQ(trees.size(), TREES_ORDERED) << "the generated world has trees near the flag";
  for (Tree* tree : trees) ASSERT_TRUE(submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)));
  std::vector<Bush*> bushes = nearest_bushes(world_tile{FLAG}, 1);
  ASSERT_EQ(bushes.size(), 1u);
  Bush* bush = bushes[0];
  ASSERT_LE(std::abs(bush->block.pos.x - FLAG.x) + std::abs(bush->block.pos.y - FLAG.y), 3) << "a bush beside the flag";
  // The player orders the bush gathered every morning once it is ripe again; a gathering is 16
  // berries, and a quorl eats about six a day.
  auto order_gathering = [&] {
    if (!run_until([&] { return bush->bushstate == BUSH_STATE::GROWN; }, RIPENING_TICKS)) return false;
    return submit(PLAYER, make_gather_berry_area_command(bush->block.pos, bush->block.pos));
  };
  ASSERT_TRUE(order_gathering());
  run_ticks(1);
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::CREATE_STOCKPILE));
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::CUT_TREE_TARGET));
  ASSERT_TRUE(command_ok(PLAYER, GameCommandType::GATHER_BERRY_AREA));
  const u64 stockpile_id = outcome_of(PLAYER, GameCommandType::CREATE_STOCKPILE)->result.object_id;

  auto pace_the_clock = [&](const Quorl& quorl) {
    game_simulation.world_clock.rate_multiplier = static_cast<u64>(quorl.taskid) != 0 ? BUSY_RATE : IDLE_RATE;
  };
  f32 lowest_hunger = 100.0f;
  s64 stockpiled_logs = 0;
  for (u64 day = 1; day <= DAYS; day++) {
    if (day > 1) {
      ASSERT_TRUE(order_gathering()) << "day " << day;
    }
    const f64 day_end = static_cast<f64>(day) * PLAYER_TIMETABLE_DAY_SECONDS;
    const bool day_over = run_until(
        [&] {
          const Quorl* quorl = get_quorl(quorl_id);
          if (!quorl) return true;
          lowest_hunger = std::min(lowest_hunger, quorl->hunger);
          pace_the_clock(*quorl);
          return game_simulation.world_clock.elapsed_game_seconds >= day_end;
        },
        GAME_DAY_TICKS);
    ASSERT_TRUE(day_over) << "day " << day << " did not end in time";
    ASSERT_NE(get_quorl(quorl_id), nullptr) << "the first quorl is gone on day " << day;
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
  const std::vector<std::string> done = log_lines_containing("task.complete ");
  EXPECT_EQ(completed(done, "GatherTask"), DAYS);
  const s64 meals = static_cast<s64>(completed(done, "EatTask"));
  s64 berries_left = 0;
  for (const Scenario_World_Stack& s : world_stacks(&type_info_Berry, PLAYER)) berries_left += s.stack->count;
  EXPECT_EQ(meals, s64(DAYS) * BERRIES_PER_GATHER - berries_left) << "a meal is one berry";
  EXPECT_GE(meals, s64(DAYS * 2)) << "at least two meals a day";
  EXPECT_LE(meals, MOST_BERRIES_EATEN) << "no meals on a full stomach";
  EXPECT_GT(stockpiled_logs, 0) << "logs of the cut trees in the player's stockpile";
  EXPECT_TRUE(log_lines_containing("starved").empty()) << log_lines_containing("starved").front();
}

}  // namespace

}  // namespace default_data_scenario_test
