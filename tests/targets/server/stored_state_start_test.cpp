// The built server over the stored state: the digest file named in the environment is written
// at quit, a negative stored clock still starts and loads the stored contracts, and a missing
// clock row stops start-up with its line before any account is read.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "support/database_fixture.h"

namespace {

constexpr double STORED_STATE_START_SECONDS = 60;  // a sanitizer build starts slowly

class Stored_State_Start : public Database_Test {
 protected:
  // Asks for free ports on each call, so a later server doesn't rely on an earlier one having
  // given its ports back. The digest variable is left out here; the first run adds it for itself.
  std::vector<std::string> env() {
    return {"QUORLS_SERVER_PORT=" + std::to_string(free_port(false)),
            "QUORLS_METRICS_PORT=" + std::to_string(free_port(true)), "QUORLS_LOG_LEVEL=normal",
            "QUORLS_DATABASE_URL=" + database_url()};
  }
};

TEST_F(Stored_State_Start, TheQuitWritesTheDigestAndAMissingClockRowStopsStartUp) {
  {
    std::vector<std::string> e = env();
    e.push_back("QUORLS_WORLD_DIGEST=quit.digest");
    Server_Process first(e);
    ASSERT_TRUE(first.wait_for_file("server.ready", STORED_STATE_START_SECONDS)) << first.output();
    EXPECT_NE(first.output().find("Loaded 1 account records from the database."), std::string::npos)
        << "the world owner's account" << first.output();
    first.signal(SIGTERM);
    // The digest is written while the server quits, so the file is looked for after the exit;
    // reading it sooner could find it absent or half written.
    ASSERT_EQ(first.wait_exit(30), 0) << first.output();
    ASSERT_TRUE(file_exists(first.path("quit.digest"))) << first.output();
    std::istringstream digest(read_file(first.path("quit.digest")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(digest, line);) lines.push_back(line);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  }

  // The first server went out of scope above, so the row changes with no server of this test
  // running on it.
  sql("UPDATE world_clock SET elapsed_game_seconds = -5.0");
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
      "(101, 'liege', '', '', '', ''), (102, 'vassal', '', '', '', '')");
  // Both parties are users inserted just above; this single row is what the count of 1 in the
  // second run's output refers to.
  sql("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES (5, 101, 102, 101, 2)");
  {
    Server_Process second(env());
    ASSERT_TRUE(second.wait_for_file("server.ready", STORED_STATE_START_SECONDS)) << second.output();
    second.signal(SIGTERM);
    ASSERT_EQ(second.wait_exit(30), 0) << second.output();
    EXPECT_EQ(second.output().find("Failed to load world clock"), std::string::npos);
    EXPECT_NE(second.output().find("Loaded 1 player contract records from the database."), std::string::npos)
        << second.output();
  }

  sql("DELETE FROM world_clock");
  Server_Process third(env());
  // No signal is sent: the process has to give up by itself with code 1, so the wait gets the long
  // start-up allowance, not the 30 seconds of a quit.
  EXPECT_EQ(third.wait_exit(STORED_STATE_START_SECONDS), 1) << third.output();
  EXPECT_NE(third.output().find("Failed to load world clock: read.world_clock expected 1 row, got 0"),
            std::string::npos)
      << third.output();
  // The first run printed this text when it loaded its account, so its absence shows the clock is
  // read first.
  EXPECT_EQ(third.output().find("account records"), std::string::npos) << "no account is read";
  EXPECT_FALSE(file_exists(third.path("server.ready")));
}

}  // namespace
