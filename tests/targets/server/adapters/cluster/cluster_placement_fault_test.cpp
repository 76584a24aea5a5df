// Real server processes as cluster nodes on 127.0.0.1/.2/.3 sharing the test's database: a node
// whose drain for a placement cannot write what it holds fails closed, the control node ends the
// cycle when its time runs out and ticks on, the failed node stops at its next tick attempt with
// nothing of its units lost, and its restart brings it back into the simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "targets/server/database/database_world_digest.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double FAULT_START_SECONDS = 60;  // a sanitizer build starts slowly
// A node's start, the placement cycles that give it a unit, its hydration and admission.
constexpr double FAULT_JOIN_SECONDS = 60;
// The cycle's own 2 s, then the failed node's next tick attempt and exit.
constexpr double FAULT_STOP_SECONDS = 20;
const std::string FAULT_SECRET_HEX = "fa017ed5a7000102030405060708090a0b0c0d0e0f101112131415161718191c";
const std::string FAULT_TICK = "torvane_server_simulation_tick";
const std::string FAULT_UNITS = "torvane_server_simulation_units";
const std::string FAULT_LIVE = "torvane_cluster_nodes{state=\"database_live\"}";
const std::string FAULT_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string FAULT_COMMITTED = "SimulationUnit placement committed revision=";
const std::string FAULT_FAILED_CLOSED =
    "Simulation paused after ambiguous SimulationUnit placement commit: could not durably persist resident state. "
    "Restart this node to reload PostgreSQL topology.";
const std::string FAULT_TIMED_OUT = "SimulationUnit placement timed out revision=";

// Polls until the node's tick passes `tick`.
bool fault_ticks_past(Cluster_Fixture& cluster, const std::string& id, s64 tick, double seconds) {
  const double ends = cluster_now() + seconds;
  for (int i = 0; i < 1000 && cluster_now() < ends; i++) {
    if (cluster.metric_number(id, FAULT_TICK) > tick) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether the line names one of the units.
bool fault_line_in_units(const std::string& line, const std::vector<std::string>& units) {
  const std::string unit = digest_field(line, "simulation_unit_id");
  return !unit.empty() && std::find(units.begin(), units.end(), unit) != units.end();
}

// The store keeps a generated block only once it differs from what generation makes, so what
// nodes held is durable when every other line they held is stored; each stored line filed under
// one of `units` (every stored line when `units` is empty) must be held by exactly one of them.
void fault_expect_held_is_stored(std::vector<std::string> held, std::vector<std::string> stored,
                                 const std::vector<std::string>& units) {
  std::sort(held.begin(), held.end());
  std::sort(stored.begin(), stored.end());
  s64 compared = 0;
  for (const std::string& line : held) {
    if (std::binary_search(stored.begin(), stored.end(), line)) {
      compared++;
    } else {
      EXPECT_TRUE(line.rfind("blocks ", 0) == 0 && line.find(" generated=true") != std::string::npos)
          << "held but not stored: " << line;
    }
  }
  for (const std::string& line : stored) {
    if (!units.empty() && !fault_line_in_units(line, units)) continue;
    const auto [first, last] = std::equal_range(held.begin(), held.end(), line);
    EXPECT_EQ(last - first, 1) << "stored: " << line;
  }
  // Nothing is held twice, not even a generated block the store does not keep.
  std::vector<std::string> objects;
  for (const std::string& line : held)
    objects.push_back(line.substr(0, line.find(' ')) + " " + digest_field(line, "id"));
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(std::adjacent_find(objects.begin(), objects.end()), objects.end());
  EXPECT_GT(compared, 0);
}

class Cluster_Placement_Fault : public Migrated_Database_Test {
 protected:
  std::vector<std::string> stored_digest() {
    Db_List_Result<std::string> stored = db_read_world_digest_lines(db);
    EXPECT_TRUE(stored.ok) << stored.error;
    return stored.rows;
  }
  // The store's units of the node, by id, in id order.
  std::vector<std::string> units_of(const std::string& node) {
    std::istringstream in(sql("SELECT coalesce(string_agg(id::text, ' ' ORDER BY id), '') FROM simulation_units "
                              "WHERE owner_node_id = '" + node + "'"));
    std::vector<std::string> out;
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  }
};

// The fault is read from the node's fault file, which only such builds have.
#if defined(QUORLS_FAULT_INJECTION)
TEST_F(Cluster_Placement_Fault, ANodeThatCannotDrainFailsClosedTheOthersTickOnAndItsRestartBringsItBack) {
  Cluster_Fixture cluster(database_url(), FAULT_SECRET_HEX);
  // Each node writes the digest of what it holds at its quit.
  for (const auto& [id, host] : {std::pair{"a", "127.0.0.1"}, {"b", "127.0.0.2"}, {"c", "127.0.0.3"}})
    cluster.add(id, host).env.push_back("QUORLS_WORLD_DIGEST=digest.txt");

  // a starts alone on a fresh world; b joins and is given a unit by the control node, a.
  ASSERT_TRUE(cluster.start("a", {"b", "c"}));
  ASSERT_TRUE(cluster.wait_for_output("a", FAULT_ADMITTED, FAULT_START_SECONDS)) << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a", "c"}));
  ASSERT_TRUE(cluster.wait_for_output("b", FAULT_ADMITTED, FAULT_JOIN_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();
  for (const char* id : {"a", "b"}) ASSERT_TRUE(cluster.wait_for_metric(id, FAULT_LIVE, "2", FAULT_JOIN_SECONDS)) << id;

  // b cannot write what it holds at its next drain; c's start makes a open a cycle.
  cluster.set_faults("b", "fail_placement_drain_task_write\n");
  ASSERT_TRUE(cluster.wait_for_output("b", "Fault injection: 0 blocked hosts, 0 dropped node calls.", 5));
  const std::vector<std::string> b_units = units_of("b");
  ASSERT_FALSE(b_units.empty());
  const s64 a_commits = cluster.count_output("a", FAULT_COMMITTED);
  ASSERT_TRUE(cluster.start("c", {"a", "b"}));

  // b fails closed at its drain; a, left without b's DRAINED, cancels the cycle when its 2 s end.
  ASSERT_TRUE(cluster.wait_for_output("b", FAULT_FAILED_CLOSED, FAULT_JOIN_SECONDS))
      << cluster.node("b").process->output();
  ASSERT_TRUE(cluster.wait_for_output("a", FAULT_TIMED_OUT, FAULT_STOP_SECONDS)) << cluster.node("a").process->output();
  const std::string a_output = cluster.node("a").process->output();
  const s64 revision = cluster_number_after(a_output, FAULT_TIMED_OUT);
  const s64 tick = cluster_number_after(a_output, FAULT_TIMED_OUT + std::to_string(revision) + " tick=");
  EXPECT_NE(a_output.find(FAULT_TIMED_OUT + std::to_string(revision) + " tick=" + std::to_string(tick) +
                          "; next attempt in 2 s."),
            std::string::npos)
      << a_output;
  EXPECT_EQ(cluster.count_output("a", FAULT_COMMITTED), a_commits) << "nothing was committed";
  // b stops at its next tick attempt.
  EXPECT_EQ(cluster.node("b").process->wait_exit(FAULT_STOP_SECONDS), 1) << cluster.node("b").process->output();
  EXPECT_EQ(cluster.count_output("b", FAULT_FAILED_CLOSED), 1);
  // What b held at its exit is in the store. Checked only while no other node can have taken its
  // units over and ticked them, which would take a commit of the control node.
  const std::vector<std::string> b_held = lines_of(read_file(cluster.node("b").process->path("digest.txt")));
  const std::vector<std::string> stored = stored_digest();
  if (cluster.count_output("a", FAULT_COMMITTED) == a_commits) fault_expect_held_is_stored(b_held, stored, b_units);
  // a goes on past the cycle's tick without b.
  EXPECT_TRUE(fault_ticks_past(cluster, "a", tick, FAULT_STOP_SECONDS)) << cluster.node("a").process->output();

  // b, started again without the fault, is given units and admitted; the three then run every
  // unit once, as the store places them.
  ASSERT_TRUE(cluster.start("b", {"a", "c"}));
  ASSERT_TRUE(cluster.wait_for_output("b", FAULT_ADMITTED, FAULT_JOIN_SECONDS + FAULT_JOIN_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output() << "\n---- c\n"
      << cluster.node("c").process->output();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(cluster.wait_for_metric(id, FAULT_LIVE, "3", FAULT_JOIN_SECONDS))
        << id << "\n"
        << cluster.node(id).process->output();
  }
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(cluster.metric_number(id, FAULT_UNITS), s64(units_of(id).size())) << id;
    EXPECT_EQ(cluster.metric(id, "torvane_server_topology_failed_closed"), "0") << id;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM simulation_units WHERE owner_node_id IS NULL OR owner_node_id NOT IN ('a', 'b', "
                "'c')"),
            "0");

  // At quit every node flushes what it holds: the store holds each object once, and all of it.
  std::map<std::string, int> codes = cluster.stop_all(30);
  std::vector<std::string> held;
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, "Simulation paused after ambiguous"), 0) << id;
    for (const std::string& line : lines_of(read_file(cluster.node(id).process->path("digest.txt"))))
      held.push_back(line);
  }
  fault_expect_held_is_stored(held, stored_digest(), {});
}
#endif

}  // namespace
