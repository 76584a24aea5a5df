// The day close in the running server: the tick that carries the clock past midnight closes the
// day in the store (prices, the daily record, each player's wealth, one loan service per player) and
// moves the open day on; a stored open day several days behind the clock is closed day by day.
#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/simulation_tick.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace economy_day_close_scenario_test {

namespace {

constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr u64 ALICE = 11;
constexpr u64 BOB = 12;
constexpr vec2l BOB_FLAG{6, 6};

class Economy_Day_Close_Scenario : public Scenario_Test {
 protected:
  Economy_Day_Close_Scenario() : Scenario_Test(false) {}

  // The stored world before the server starts: the schema, the clock and optionally the economy.
  void prepare_store(f64 clock) {
    DatabaseState db;
    ASSERT_TRUE(db_connect(db, database_url()).ok);
    ASSERT_TRUE(run_migrations(db).ok);
    db_disconnect(db);
    sql(tprint("UPDATE world_clock SET elapsed_game_seconds = % WHERE id = 1", clock));
  }
  s64 rows(const std::string& query) { return std::stoll(sql("SELECT count(*) FROM " + query)); }
  s64 stored_open_day() { return std::stoll(sql("SELECT open_day FROM economy_state")); }
};

TEST_F(Economy_Day_Close_Scenario, TheTickPastMidnightClosesDayOne) {
  prepare_store(86340);
  start_server();
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_NE(add_player(ALICE), nullptr);
  ASSERT_NE(add_player(BOB), nullptr);
  ASSERT_NE(lay_down(item_name_to_type("Bread"), 4, ALICE, {3, 3}), 0u);
  // Bob takes a loan before midnight (its gold lies on his quorl's tile): the close services it.
  // The harness places its unit itself, so the reconcile that finds this lone node to be the
  // control node does not run; loans are made and serviced by the control node only.
  server_control_node_cached = true;
  ASSERT_TRUE(submit(BOB, make_place_block_command(BOB_FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  run_ticks(1);
  ASSERT_EQ(quorls_of(BOB).size(), 1u);
  ASSERT_EQ(loan_originate(BOB, 100, 10, 34, 901).result, LOAN_APPLICATION_RESULT::OK);
  EXPECT_EQ(sql("SELECT open_day || ' ' || first_day || ' ' || first_day_partial FROM economy_state"), "1 1 true");
  EXPECT_EQ(rows("economy_base_prices"), 12);
  EXPECT_EQ(rows("daily_economy"), 0);

  ASSERT_TRUE(run_until([&] { return game_simulation.world_clock.elapsed_game_seconds > 86400.5; }, 400));
  EXPECT_EQ(stored_open_day(), 2);
  EXPECT_EQ(economy_runtime.open_day, 2);
  EXPECT_EQ(rows("daily_item_prices WHERE game_day = 1"), 12);
  EXPECT_EQ(rows("daily_economy WHERE game_day = 1 AND partial"), 1);
  EXPECT_EQ(sql("SELECT string_agg(player_id::text, ',' ORDER BY player_id) FROM daily_player_wealth WHERE game_day = 1"),
            "11,12");
  EXPECT_EQ(sql("SELECT quantity FROM daily_player_wealth_items WHERE game_day = 1 AND player_id = 11"), "4");
  EXPECT_EQ(log_lines_containing("Economic day 1 closed in ").size(), 1u);
  for (u64 player : {ALICE, BOB}) {
    EXPECT_EQ(rows(tprint("finance_operations WHERE kind = % AND owner_id = %", FINANCE_KIND_DAILY_SERVICE, player)), 1)
        << "player " << player << " is serviced once for the day";
  }
  EXPECT_TRUE(log_lines_containing("Pre-day-boundary durable write fence failed").empty());

  // Later ticks of day 2 write nothing more.
  run_ticks(20);
  EXPECT_EQ(rows("daily_economy"), 1);
  EXPECT_EQ(rows(tprint("finance_operations WHERE kind = %", FINANCE_KIND_DAILY_SERVICE)), 2);
  EXPECT_EQ(stored_open_day(), 2);
}

TEST_F(Economy_Day_Close_Scenario, AnOpenDayBehindTheClockClosesEachMissingDayInOrder) {
  prepare_store(3 * 86400.0 + 3600);
  sql("INSERT INTO economy_state (id, accounting_epoch, open_day, config_version, first_day, first_day_partial) "
      "VALUES (1, 0, 1, 1, 1, false)");
  start_server();
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_TRUE(run_until([&] { return economy_runtime.open_day == 4; }, 50));
  EXPECT_EQ(stored_open_day(), 4);
  EXPECT_EQ(sql("SELECT string_agg(game_day::text, ',' ORDER BY game_day) FROM daily_economy"), "1,2,3");
  EXPECT_EQ(rows("daily_item_prices"), 36);
  std::vector<std::string> closes = log_lines_containing("Economic day ");
  ASSERT_EQ(closes.size(), 3u);
  for (size_t i = 0; i < closes.size(); i++) {
    EXPECT_NE(closes[i].find(tprint("Economic day % closed in ", i + 1)), std::string::npos) << closes[i];
  }
}

}  // namespace

}  // namespace economy_day_close_scenario_test
