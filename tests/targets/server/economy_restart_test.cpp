// The built server closes the day its clock passes and a restart resumes from the store: the
// closed day is restored and never written twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "support/server_process/server_process.h"
#include "support/database_fixture.h"

namespace economy_restart_test {
namespace {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly

class Economy_Restart : public Database_Test {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    return server_env(database_url(), std::move(extra));
  }
};

TEST_F(Economy_Restart, TheClosedDayIsRestoredAndNotWrittenAgain) {
  {
    // The first start creates the schema and seeds the economy at the default clock.
    Server_Process first(env({"QUORLS_STOP_AFTER_READY=1"}));
    ASSERT_EQ(first.wait_exit(START_SECONDS), 0) << first.output();
  }
  EXPECT_EQ(sql("SELECT accounting_epoch || ' ' || open_day FROM economy_state"), "21600 1");
  sql("UPDATE world_clock SET elapsed_game_seconds = 86340");
  {
    // 60 game seconds a real second: midnight comes about a second after the node is ready.
    Server_Process running(env());
    ASSERT_TRUE(running.wait_for_file("server.ready", START_SECONDS)) << running.output();
    // The close commits the day before it logs this line.
    EXPECT_TRUE(running.wait_for_output("Economic day 1 closed in ", 30)) << running.output();
    running.signal(SIGTERM);
    ASSERT_EQ(running.wait_exit(30), 0) << running.output();
    EXPECT_NE(running.output().find("Economic day 1 closed in "), std::string::npos) << running.output();
  }
  EXPECT_EQ(sql("SELECT open_day FROM economy_state"), "2");
  EXPECT_EQ(sql("SELECT count(*) FROM daily_item_prices WHERE game_day = 1"), "12");

  Server_Process restarted(env({"QUORLS_STOP_AFTER_READY=1"}));
  ASSERT_EQ(restarted.wait_exit(START_SECONDS), 0) << restarted.output();
  const std::string out = restarted.output();
  EXPECT_NE(out.find("Economy restored epoch=21600 open_day=2 "), std::string::npos) << out;
  EXPECT_EQ(out.find("Economic day "), std::string::npos) << out;
  EXPECT_EQ(sql("SELECT count(*) FROM daily_economy"), "1");
}

}  // namespace
}  // namespace economy_restart_test
