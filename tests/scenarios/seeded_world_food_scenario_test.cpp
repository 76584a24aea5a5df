// The world the cluster tests and benchmarks seed, hydrated by the server's own start-up and run
// on the default timetable for longer than a full quorl's hunger lasts: with their larders the
// seeded quorls eat bread in the meal hours and all live; without larders, the same world's
// quorls all starve in that stretch, so the stretch is long enough to tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/simulation_tick.h"
#include "scenarios/harness/scenario_harness.h"
#include "support/world_seed/world_seed.h"
#include "targets/server/database/migrations/database_migrations.h"

namespace seeded_world_food_scenario_test {

namespace {

constexpr s64 LOAVES = 84;
// Walking and work go by real time and the world clock by game time: at this rate a game hour is
// about a hundred ticks, enough for the meals of quorls standing on their food.
constexpr f64 CLOCK_RATE = 128.0;
// The seeded world starts at 06:00 with full quorls. Without food hunger is gone a game day later
// and starvation kills in 20 game minutes more; the run ends 40 minutes after that.
constexpr f64 RUN_GAME_SECONDS = 86400.0 + 3600.0;
constexpr u64 MAX_TICKS = u64(RUN_GAME_SECONDS / (CLOCK_RATE * GAME_SECONDS_PER_REAL_SECOND) * 240.0) + 240;

struct Food_Case {
  const char* name;
  s64 loaves_per_quorl;
};

void PrintTo(const Food_Case& c, std::ostream* out) { *out << c.name; }

class Seeded_World_Food : public Scenario_Test, public ::testing::WithParamInterface<Food_Case> {
 protected:
  Seeded_World_Food() : Scenario_Test(false) {}
  bool plays_on_default_data() const override { return true; }

  // Four units of one chunk, two players and eight quorls; no work chains, whose walks at real
  // time would hold a quorl at work through a fast meal hour.
  static World_Seed_Counts counts() {
    World_Seed_Counts c;
    c.chunks_per_side = 2;
    c.unit_side = 1;
    c.players = 2;
    c.quorls = 8;
    c.quorls_per_chain = 0;
    c.loaves_per_quorl = GetParam().loaves_per_quorl;
    return c;
  }

  World_Seed seed_before_start() {
    DatabaseState db;
    World_Seed seed;
    if (!db_connect(db, database_url()).ok) {
      seed.error = "no connection";
    } else if (Db_Result<bool> migrated = run_migrations(db); !migrated.ok) {
      seed.error = "migration: " + migrated.error;
    } else {
      seed = seed_world(db, counts());
    }
    db_disconnect(db);
    return seed;
  }

  std::vector<Quorl*> seeded_quorls(const World_Seed& seed) {
    std::vector<Quorl*> all;
    for (u64 player : seed.player_ids) {
      for (Quorl* quorl : quorls_of(player)) all.push_back(quorl);
    }
    return all;
  }

  s64 bread_left(const World_Seed& seed) {
    s64 loaves = 0;
    for (u64 player : seed.player_ids) {
      for (const Scenario_World_Stack& s : world_stacks(&type_info_Bread, player)) loaves += s.stack->count;
    }
    return loaves;
  }
};

TEST_P(Seeded_World_Food, SeededQuorlsLiveOnTheirLardersPastAFullDaysHunger) {
  const World_Seed seed = seed_before_start();
  ASSERT_TRUE(seed.ok) << seed.error;
  ASSERT_EQ(seed.quorls, 8);
  ASSERT_EQ(seed.larders, GetParam().loaves_per_quorl > 0 ? 8 : 0);
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  for (vec2l min : {vec2l{-1, -1}, vec2l{0, -1}, vec2l{-1, 0}, vec2l{0, 0}}) ASSERT_NE(add_unit(min, 1), nullptr);
  ASSERT_EQ(seeded_quorls(seed).size(), 8u);
  EXPECT_EQ(bread_left(seed), 8 * GetParam().loaves_per_quorl);

  game_simulation.world_clock.rate_multiplier = CLOCK_RATE;
  const f64 end = game_simulation.world_clock.elapsed_game_seconds + RUN_GAME_SECONDS;
  f32 lowest_hunger = 100.0f;
  const bool ran = run_until(
      [&] {
        for (const Quorl* quorl : seeded_quorls(seed)) lowest_hunger = std::min(lowest_hunger, quorl->hunger);
        return game_simulation.world_clock.elapsed_game_seconds >= end;
      },
      MAX_TICKS);
  ASSERT_TRUE(ran) << "the run did not reach its end in " << MAX_TICKS << " ticks";

  const std::vector<std::string> starved = log_lines_containing("starved to death");
  const std::vector<std::string> done = log_lines_containing("task.complete ");
  const s64 meals = s64(std::count_if(done.begin(), done.end(), [](const std::string& line) {
    return line.find("type=EatTask ") != std::string::npos;
  }));
  if (GetParam().loaves_per_quorl == 0) {
    EXPECT_TRUE(seeded_quorls(seed).empty());
    EXPECT_EQ(starved.size(), 8u);
    EXPECT_EQ(meals, 0);
    return;
  }
  const std::vector<Quorl*> alive = seeded_quorls(seed);
  EXPECT_EQ(alive.size(), 8u);
  for (const Quorl* quorl : alive) EXPECT_EQ(quorl->entity.health, 100);
  EXPECT_GT(lowest_hunger, 0.0f);
  EXPECT_TRUE(starved.empty()) << starved.front();
  // One loaf a quorl at noon (hunger 75) and one in the evening (75 again); the run ends before
  // the next noon.
  EXPECT_EQ(meals, 8 * 2);
  EXPECT_EQ(bread_left(seed), 8 * LOAVES - meals);
}

const Food_Case CASES[] = {
    {"WithLarders", LOAVES},
    {"WithoutLarders", 0},
};

INSTANTIATE_TEST_SUITE_P(Seeded, Seeded_World_Food, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Food_Case>& info) { return info.param.name; });

}  // namespace

}  // namespace seeded_world_food_scenario_test
