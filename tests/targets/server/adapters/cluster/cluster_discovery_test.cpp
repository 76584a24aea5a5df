// Real server processes as cluster nodes on 127.0.0.1/.2/.3, sharing the test's database and a
// cluster secret: they find each other from their seeds, keep one connection per pair, tell a
// late node about the others, and ride out a peer's silence (a blocked address) as staleness
// rather than a new join. One run in sequence, since every node is a whole server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/cluster_fixture.h"
#include "support/database_fixture.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double CLUSTER_START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double CLUSTER_JOIN_SECONDS = 20;
// Staleness takes 10 s of silence; the fault file is read once a second.
constexpr double CLUSTER_STALE_SECONDS = 16;
const std::string CLUSTER_SECRET_HEX = "c1a55ec7e7000102030405060708090a0b0c0d0e0f101112131415161718191a";

std::string cluster_nodes(const char* state) { return std::string("torvane_cluster_nodes{state=\"") + state + "\"}"; }

class Cluster_Discovery : public Migrated_Database_Test {};

TEST_F(Cluster_Discovery, SeededNodesMeshStayOneConnectionAndSurviveABlockedPeerAsStale) {
  // The nodes start on a fresh world; the control node gives each a unit before the cut below.
  Cluster_Fixture cluster(database_url(), CLUSTER_SECRET_HEX);
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  Cluster_Node& c = cluster.add("c", "127.0.0.3");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.start("b", {"a"}));

  const std::string a_started = "Node discovery: node id=a advertise=127.0.0.1:" + std::to_string(a.node_port) + " seeds=";
  ASSERT_TRUE(cluster.wait_for_output("a", a_started, CLUSTER_START_SECONDS)) << a.process->output();
  const std::string b_joined = "Node discovery: node joined id=b endpoint=" + b.endpoint() + ".";
  const std::string a_joined = "Node discovery: node joined id=a endpoint=" + a.endpoint() + ".";
  ASSERT_TRUE(cluster.wait_for_output("a", b_joined, CLUSTER_START_SECONDS)) << a.process->output();
  ASSERT_TRUE(cluster.wait_for_output("b", a_joined, CLUSTER_JOIN_SECONDS)) << b.process->output();

  // The gauge counts this node too: two connected nodes read known 2, connected 2.
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(cluster.wait_for_metric(id, cluster_nodes("known"), "2", CLUSTER_JOIN_SECONDS)) << id;
    EXPECT_TRUE(cluster.wait_for_metric(id, cluster_nodes("connected"), "2", CLUSTER_JOIN_SECONDS)) << id;
    EXPECT_EQ(cluster.metric(id, cluster_nodes("stale")), "0") << id;
  }
  // Both ends may dial; whichever connection loses is closed without a "node disconnected" line,
  // and each node keeps the other connected. (A closed duplicate is not always seen ending at the
  // other end within the run, so the connections themselves are not counted here.)
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(cluster.metric(id, cluster_nodes("connected")), "2") << id;
    EXPECT_EQ(cluster.count_output(id, "Node discovery: node disconnected id="), 0) << cluster.node(id).process->output();
  }

  // A late node seeded only with b learns of a from b's MEMBERSHIP and dials it.
  ASSERT_TRUE(cluster.start("c", {"b"}));
  EXPECT_TRUE(cluster.wait_for_output("c", a_joined, CLUSTER_START_SECONDS)) << c.process->output();
  EXPECT_TRUE(cluster.wait_for_output("a", "Node discovery: node joined id=c endpoint=" + c.endpoint() + ".",
                                      CLUSTER_JOIN_SECONDS))
      << a.process->output();
  EXPECT_TRUE(cluster.wait_for_metric("c", cluster_nodes("connected"), "3", CLUSTER_JOIN_SECONDS));

  // Every node joins the simulation before the cut: an admission needs every peer to answer.
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(cluster.wait_for_metric(id, cluster_nodes("database_live"), "3", CLUSTER_START_SECONDS))
        << cluster.node(id).process->output();
  }

  // a hears nothing from b: after 10 s of silence b is stale on a, once, and the connection
  // stays; once the block is lifted b's next heartbeat makes it live without a new join.
  cluster.set_faults("a", "block_host 127.0.0.2\n");
  ASSERT_TRUE(cluster.wait_for_output("a", "Fault injection: 1 blocked hosts, 0 dropped node calls.", 5))
      << a.process->output();
  EXPECT_TRUE(cluster.wait_for_output("a", "Node discovery: node stale id=b.", CLUSTER_STALE_SECONDS))
      << a.process->output();
  EXPECT_EQ(cluster.metric("a", cluster_nodes("stale")), "1");
  EXPECT_EQ(cluster.metric("a", cluster_nodes("connected")), "2") << "b is stale, c still live";
  cluster.set_faults("a", "");
  EXPECT_TRUE(cluster.wait_for_metric("a", cluster_nodes("stale"), "0", 10)) << a.process->output();
  EXPECT_EQ(cluster.metric("a", cluster_nodes("connected")), "3");
  EXPECT_EQ(cluster.count_output("a", "Node discovery: node stale id=b."), 1) << a.process->output();
  EXPECT_EQ(cluster.count_output("a", b_joined), 1) << a.process->output();
  EXPECT_EQ(cluster.count_output("a", "Node discovery: node disconnected id=b."), 0) << a.process->output();

  // The secret reaches no log and no metrics page.
  for (const char* id : {"a", "b", "c"}) {
    std::string page = cluster.metrics_page(id);
    EXPECT_FALSE(page.empty()) << id;
    EXPECT_EQ(page.find(CLUSTER_SECRET_HEX), std::string::npos) << id;
  }
  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    std::string logged = cluster.everything_logged(id);
    EXPECT_NE(logged.find("Node discovery: node id="), std::string::npos) << id;
    EXPECT_EQ(logged.find(CLUSTER_SECRET_HEX), std::string::npos) << id;
  }
}

}  // namespace
