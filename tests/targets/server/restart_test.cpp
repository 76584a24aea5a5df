// The built server stopped and started again over the same store: the world it hydrates is the
// world it stopped with, or after a kill the world the store held; a node whose hydration fails
// while it warms gives its units back and stops at its next tick attempt, and its restart takes
// them again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/server_process/server_process.h"
#include "support/database_fixture.h"
#include "targets/server/database/database_world_digest.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace restart_test {
namespace {

constexpr double RESTART_START_SECONDS = 60;  // a sanitizer build starts slowly

class Server_Restart : public Database_Test {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    return server_env(database_url(), std::move(extra));
  }
  // Runs a server to ready and stops it with SIGTERM; its quit digest.
  std::string run_and_stop() {
    Server_Process server(env({"QUORLS_WORLD_DIGEST=quit.digest"}));
    EXPECT_TRUE(server.wait_for_file("server.ready", RESTART_START_SECONDS)) << server.output();
    // Some ticks pass, so the animals have moved from where generation put them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30), 0) << server.output();
    return read_file(server.path("quit.digest"));
  }
};

TEST_F(Server_Restart, TheHydratedWorldIsTheWorldTheNodeStoppedWith) {
  std::string stopped = run_and_stop();
  std::vector<std::string> lines = lines_of(stopped);
  ASSERT_FALSE(lines.empty());
  s64 creatures = 0;
  for (const std::string& line : lines) creatures += line.rfind("entities ", 0) == 0 ? 1 : 0;
  EXPECT_GT(creatures, 0) << "the seeded world has animals";

  Server_Process restarted(env({"QUORLS_WORLD_DIGEST=ready.digest", "QUORLS_STOP_AFTER_READY=1"}));
  ASSERT_EQ(restarted.wait_exit(RESTART_START_SECONDS), 0) << restarted.output();
  std::string out = restarted.output();
  // Bootstrap 1, ready 2; the restart's lease raises it to 3 and its hydration commit to 4.
  EXPECT_NE(out.find("SimulationUnit ready id="), std::string::npos) << out;
  EXPECT_NE(out.find(" epoch=4 bounds=[(-1, -1), (1, 1))."), std::string::npos) << out;
  EXPECT_EQ(read_file(restarted.path("ready.digest")), stopped);
}

TEST_F(Server_Restart, AfterAKillTheNodeHydratesWhatTheStoreHeld) {
  {
    Server_Process killed(env());
    ASSERT_TRUE(killed.wait_for_file("server.ready", RESTART_START_SECONDS)) << killed.output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    killed.signal(SIGKILL);
    killed.wait_exit(30);
  }
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  Db_List_Result<std::string> stored = db_read_world_digest_lines(db);
  db_disconnect(db);
  ASSERT_TRUE(stored.ok) << stored.error;
  ASSERT_FALSE(stored.rows.empty());
  // The killed node's lease runs out before another process may take the node id.
  bool expired = false;
  for (int attempt = 0; attempt < 300 && !expired; attempt++) {
    expired = sql("SELECT (lease_expires_at <= clock_timestamp())::text FROM game_nodes WHERE node_id = 'single-node'") ==
              "true";
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(expired);

  Server_Process restarted(env({"QUORLS_WORLD_DIGEST=ready.digest", "QUORLS_STOP_AFTER_READY=1"}));
  ASSERT_EQ(restarted.wait_exit(RESTART_START_SECONDS), 0) << restarted.output();
  // The store keeps generated blocks and animals only once they differ from what generation
  // makes; every object it does keep comes back exactly as stored.
  std::vector<std::string> hydrated = lines_of(read_file(restarted.path("ready.digest")));
  std::set<std::string> hydrated_set(hydrated.begin(), hydrated.end());
  for (const std::string& line : stored.rows) EXPECT_TRUE(hydrated_set.count(line)) << line;
}

TEST_F(Server_Restart, AFailedHydrationWhileWarmingReturnsTheUnitsAndARestartRecovers) {
  std::vector<std::string> lines = lines_of(run_and_stop());
  std::string tree;
  for (const std::string& line : lines) {
    if (line.rfind("blocks ", 0) == 0 && digest_field(line, "block_type") == "Tree") {
      tree = line;
      break;
    }
  }
  ASSERT_FALSE(tree.empty()) << "the seeded world has trees";
  // A player's wall stored where generation puts a tree: that chunk cannot load.
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (77, 'p77', '', 'f', 'l', "
      "'p77@example.org')");
  sql("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, generated) VALUES (9100, "
      "(SELECT id FROM block_types WHERE name = 'Wall'), 77, " +
      digest_field(tree, "x") + ", " + digest_field(tree, "y") + ", 100, 0, 1, false)");
  {
    Server_Process failing(env());
    EXPECT_EQ(failing.wait_exit(RESTART_START_SECONDS), 1) << failing.output();
    std::string out = failing.output();
    EXPECT_NE(out.find("SimulationUnit hydration failed; this node's SimulationUnits were returned dormant. "
                       "Restart this node to retry."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("SimulationUnit ready id="), std::string::npos);
    EXPECT_FALSE(file_exists(failing.path("server.ready")));
  }
  EXPECT_EQ(sql("SELECT count(*) || ' ' || count(owner_node_id) || ' ' || bool_or(ready) FROM simulation_units"),
            "1 0 false")
      << "the unit went back to the store without an owner";

  // The operator removes the wall; the restarted node, alone in the cluster, takes the
  // ownerless unit back and hydrates it.
  sql("DELETE FROM blocks WHERE id = 9100");
  Server_Process recovered(env());
  EXPECT_TRUE(recovered.wait_for_file("server.ready", RESTART_START_SECONDS)) << recovered.output();
  recovered.signal(SIGTERM);
  EXPECT_EQ(recovered.wait_exit(30), 0) << recovered.output();
  std::string out = recovered.output();
  EXPECT_NE(out.find("Claimed 1 ownerless SimulationUnits while no node is ready."), std::string::npos) << out;
  EXPECT_NE(out.find("Game node admitted at exact simulation boundary"), std::string::npos) << out;
  EXPECT_EQ(sql("SELECT owner_node_id || ' ' || ready FROM simulation_units"), "single-node true");
}

}  // namespace
}  // namespace restart_test
