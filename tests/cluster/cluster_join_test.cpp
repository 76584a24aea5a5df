// A node joins a running cluster: with a and b simulating the seeded world, c starts, warms, is
// given units by the control node, hydrates them as a and b drained them and is admitted at one
// tick that a and b both name; the three then tick within one tick of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/three_node_cluster.h"
#include "support/server_process/server_process.h"

namespace cluster_join_test {
namespace {

constexpr double JOIN_START_SECONDS = 60;
constexpr double JOIN_MOVE_SECONDS = 60;

TEST(Cluster_Join, ANodeStartingMidRunIsGivenUnitsHydratesThemAsDrainedAndIsAdmittedAtOneTick) {
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(cluster_scenario_world())) << cluster.error();
  ASSERT_TRUE(cluster.start("a"));
  ASSERT_TRUE(cluster.wait_admitted_and_ticking({"a"}, JOIN_START_SECONDS)) << cluster.output("a");
  ASSERT_TRUE(cluster.start("b"));
  ASSERT_TRUE(cluster.wait_admitted_and_ticking({"a", "b"}, JOIN_START_SECONDS)) << cluster.output("b");
  // Settle the first placement: b took units, so a drained them.
  ASSERT_TRUE(cluster.wait_until([&] { return !cluster.units_of("b").empty(); }, JOIN_MOVE_SECONDS));

  const s64 a_drains = cluster.digest_writes("a"), b_drains = cluster.digest_writes("b");
  ASSERT_TRUE(cluster.start("c"));
  const std::string joined_text = "Game node c joined the simulation at tick ";
  ASSERT_TRUE(cluster.wait_for_output("a", joined_text, JOIN_MOVE_SECONDS)) << cluster.output("a") << cluster.output("c");
  ASSERT_TRUE(cluster.wait_for_output("b", joined_text, JOIN_MOVE_SECONDS)) << cluster.output("b");
  const s64 joined = cluster_number_after(cluster.output("a"), joined_text);
  EXPECT_GT(joined, 0);
  EXPECT_EQ(cluster_number_after(cluster.output("b"), joined_text), joined);
  EXPECT_EQ(cluster_number_after(cluster.output("c"), CLUSTER_ADMITTED), joined);

  // What c hydrated is what a and b held of those units when they drained them.
  const std::map<s64, std::string> moved = cluster.units_of("c");
  ASSERT_FALSE(moved.empty());
  std::vector<std::string> hydrated, a_drained, b_drained;
  ASSERT_TRUE(cluster.wait_for_digest("c", 0, JOIN_MOVE_SECONDS, hydrated));
  std::vector<std::string> drained;
  for (auto [id, before] : {std::pair<std::string, s64>{"a", a_drains}, {"b", b_drains}}) {
    std::vector<std::string> lines;
    if (cluster.digest_writes(id) > before && cluster.wait_for_digest(id, before, 0, lines))
      for (const std::string& line : cluster_digest_lines_of_units(lines, moved)) drained.push_back(line);
  }
  const std::vector<std::string> hydrated_moved = cluster_digest_lines_of_units(hydrated, moved);
  EXPECT_EQ(hydrated_moved.size(), hydrated.size()) << "c holds more than its units";
  EXPECT_FALSE(hydrated_moved.empty());
  EXPECT_EQ(world_digest_first_difference(world_digest_objects(drained), world_digest_objects(hydrated_moved)), "");

  // The three tick together from then on.
  EXPECT_EQ(cluster_ticks_together(cluster, 20), "") << cluster.output("c");
  const std::map<std::string, int> codes = cluster.stop_all(30);
  for (const std::string& id : Three_Node_Cluster::ids()) EXPECT_EQ(codes.at(id), 0) << id << cluster.output(id);
  std::printf("cluster join: wall %.1f s, processor %.1f s\n", cluster_now() - wall_started, cluster.cpu_seconds());
}

}  // namespace
}  // namespace cluster_join_test
