// Nodes killed and a store restarted under a running cluster of three: the others hold still in
// lock-step until the dead node's lease expires, the control node re-places its units and their
// new owners hydrate exactly what the store held at the kill; a restarted node (by the
// supervisor) rejoins; after a store restart every node ends with code 1 and the restarted
// cluster hydrates exactly what the store kept.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cluster/three_node_cluster.h"
#include "support/server_process/server_process.h"

namespace cluster_failover_test {
namespace {

constexpr double FAILOVER_START_SECONDS = 60;
// A lease lasts 10 s from its last renewal; then placement, hydration and admission.
constexpr double FAILOVER_MOVE_SECONDS = 40;
constexpr double FAILOVER_STOP_SECONDS = 2.0;
// A hand-off the kill interrupted is received by the lease renewal (every 2 s) of its unit's
// new owner.
constexpr double HANDOFF_SETTLE_SECONDS = 5;

// The store digest's objects whose lines lie in the units.
std::vector<World_Digest_Object> failover_store_objects_of(Three_Node_Cluster& cluster,
                                                           const std::map<s64, std::string>& units) {
  Store_World_Digest stored = cluster.store_digest();
  EXPECT_TRUE(stored.ok) << stored.error;
  std::vector<std::string> lines;
  for (const World_Digest_Object& object : stored.objects) lines.push_back(object.body + object.fence);
  return world_digest_objects(cluster_digest_lines_of_units(lines, units));
}

// Kills the node and checks that the others stop within one tick of its last one; true when
// they did. `frozen` receives their common tick.
bool failover_kill_and_watch_freeze(Three_Node_Cluster& cluster, const std::string& victim,
                                    const std::vector<std::string>& others, s64& frozen) {
  const s64 before = cluster.tick(victim);
  cluster.signal(victim, SIGKILL);
  std::map<std::string, s64> last;
  // Still for a whole second: the lease lives on for 8 s and more.
  const bool still = cluster.wait_until([&] {
    std::map<std::string, s64> now;
    for (const std::string& id : others) now[id] = cluster.tick(id);
    const bool same = now == last;
    last = now;
    return same;
  }, 10.0) && [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const std::string& id : others)
      if (cluster.tick(id) != last[id]) return false;
    return true;
  }();
  s64 least = -1, most = -1;
  for (const auto& [id, tick] : last) {
    least = least < 0 ? tick : std::min(least, tick);
    most = std::max(most, tick);
  }
  frozen = most;
  EXPECT_TRUE(still) << victim;
  EXPECT_LE(most - least, 1) << victim;
  EXPECT_GE(least, before) << victim;
  return still;
}

// Waits until the control node committed a placement after `committed_before` of them and every
// unit of `units` is owned again by a live node and ready; the new owners by unit.
std::map<s64, std::string> failover_wait_replaced(Three_Node_Cluster& cluster, const std::string& control,
                                                  s64 committed_before, const std::map<s64, std::string>& units,
                                                  const std::vector<std::string>& live) {
  std::map<s64, std::string> owners;
  cluster.wait_until([&] {
    if (cluster.nodes().count_output(control, CLUSTER_COMMITTED) <= committed_before) return false;
    owners.clear();
    for (const std::string& id : live)
      for (const auto& [unit, square] : cluster.units_of(id))
        if (units.count(unit)) owners[unit] = id;
    return owners.size() == units.size() &&
           cluster.sql("SELECT count(*) FROM simulation_units WHERE NOT ready") == "0";
  }, FAILOVER_MOVE_SECONDS);
  return owners;
}

// The union of the digests each node wrote after `from` (index into its digests) holding the
// units, the first writer of an object kept. Terrain generation's own objects (ids with bit 62)
// that the store does not hold are left out: a node makes them again from the world's seed
// where the store holds no change of them.
std::vector<World_Digest_Object> failover_hydrated(Three_Node_Cluster& cluster, const std::map<std::string, size_t>& from,
                                                   const std::map<s64, std::string>& units,
                                                   const std::vector<World_Digest_Object>& stored) {
  std::set<std::string> stored_keys;
  for (const World_Digest_Object& object : stored) stored_keys.insert(object.key);
  std::map<std::string, std::string> lines_by_key;
  for (const auto& [id, first] : from) {
    const auto& written = cluster.digests(id);
    for (size_t i = first; i < written.size(); i++)
      for (const std::string& line : cluster_digest_lines_of_units(written[i], units)) {
        const std::string key = world_digest_object(line).key;
        const std::string object_id = digest_field(line, line.rfind("item_slots ", 0) == 0 ? "stack_id" : "id");
        if ((std::stoull("0" + object_id) >> 62) != 0 && !stored_keys.count(key)) continue;
        lines_by_key.emplace(key, line);
      }
  }
  std::vector<std::string> lines;
  for (const auto& [key, line] : lines_by_key) lines.push_back(line);
  return world_digest_objects(lines);
}

// Every node's error lines, for a failure's message.
std::string failover_errors(Three_Node_Cluster& cluster) {
  std::string out;
  for (const std::string& id : Three_Node_Cluster::ids())
    for (const std::string& line : lines_of(cluster.output(id)))
      if (line.rfind("[Error]", 0) == 0 || line.find("exit") != std::string::npos) out += id + ": " + line + "\n";
  return out;
}

TEST(Cluster_Failover, KilledNodesUnitsMoveToTheOthersExactlyAsStoredAndARestartedNodeRejoins) {
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(cluster_scenario_world())) << cluster.error();
  ASSERT_TRUE(cluster.start_all(FAILOVER_START_SECONDS)) << cluster.output("a") << cluster.output("b");
  // Settled: every node holds units, all are ready and the topology stays as it is for 2 s.
  std::string revision;
  double unchanged_since = cluster_now();
  ASSERT_TRUE(cluster.wait_until([&] {
    const std::string now = cluster.sql("SELECT topology_revision || ' ' || (SELECT count(*) FROM simulation_units "
                                        "WHERE NOT ready) FROM world_topology WHERE id = 1");
    if (now != revision) unchanged_since = cluster_now();
    revision = now;
    for (const std::string& id : Three_Node_Cluster::ids())
      if (cluster.units_of(id).empty()) return false;
    return now.substr(now.find(' ') + 1) == "0" && cluster_now() - unchanged_since >= 2.0;
  }, FAILOVER_MOVE_SECONDS));
  std::printf("failover: three running after %.1f s\n", cluster_now() - wall_started);

  // b is not the control node: a re-places its units once its lease expired.
  for (const auto& [victim, control, others] :
       {std::tuple<std::string, std::string, std::vector<std::string>>{"b", "a", {"a", "c"}},
        {"a", "c", {"c"}}}) {
    SCOPED_TRACE(victim);
    const std::map<s64, std::string> units = cluster.units_of(victim);
    ASSERT_FALSE(units.empty());
    cluster.set_supervised(victim, false);
    const s64 committed = cluster.nodes().count_output(control, CLUSTER_COMMITTED);
    std::map<std::string, size_t> from;
    for (const std::string& id : others) from[id] = cluster.digests(id).size();
    const double killed_at = cluster_now();
    s64 frozen = 0;
    failover_kill_and_watch_freeze(cluster, victim, others, frozen);
    const std::vector<World_Digest_Object> stored = failover_store_objects_of(cluster, units);
    ASSERT_FALSE(stored.empty());
    const std::map<s64, std::string> owners = failover_wait_replaced(cluster, control, committed, units, others);
    ASSERT_EQ(owners.size(), units.size()) << cluster.output(control);
    std::printf("failover: %s's units ticking elsewhere %.1f s after the kill\n", victim.c_str(),
                cluster_now() - killed_at);
    ASSERT_TRUE(cluster.wait_admitted_and_ticking(others, FAILOVER_MOVE_SECONDS));
    cluster.supervise();
    EXPECT_EQ(world_digest_first_difference(stored, failover_hydrated(cluster, from, units, stored)), "");
    // Creatures caught mid-hand-off (a saved run state in the store at the kill), if any, are
    // activated by recovery within a renewal or two: none is left waiting, and each caught one
    // lives on in a unit a live node holds.
    std::vector<std::string> caught;
    for (const World_Digest_Object& object : stored) {
      const size_t at = object.fence.find(" execution_state=");
      if (object.key.rfind("entities ", 0) != 0 || at == std::string::npos) continue;
      const std::string blob = object.fence.substr(at + 17);
      if (blob.substr(0, blob.find(' ')) != "x") caught.push_back(digest_field(object.body, "id"));  // "x": empty
    }
    std::printf("failover: %zu creatures of %s's units caught mid-hand-off\n", caught.size(), victim.c_str());
    std::string waiting;  // "count ids" of the rows still waiting; "" when the store did not answer
    EXPECT_TRUE(cluster.wait_until([&] {
      waiting = cluster.sql(
          "SELECT count(*) || ' ' || coalesce(string_agg(e.id || ' unit=' || coalesce(e.simulation_unit_id::text, '-') || "
          "' owner=' || coalesce(u.owner_node_id, '-'), ', ' ORDER BY e.id), '') FROM entities e LEFT JOIN "
          "simulation_units u ON u.id = e.simulation_unit_id WHERE NOT e.deleted AND octet_length(e.execution_state) > 0");
      return waiting == "0 ";
    }, HANDOFF_SETTLE_SECONDS))
        << "waiting: " << waiting << "\n" << failover_errors(cluster);
    for (const std::string& id : caught) {
      const std::string owner = cluster.sql("SELECT coalesce((SELECT u.owner_node_id FROM entities e JOIN simulation_units u "
                                            "ON u.id = e.simulation_unit_id WHERE e.id = " + id +
                                            " AND NOT e.deleted AND u.ready), 'none')");
      EXPECT_NE(std::find(others.begin(), others.end(), owner), others.end()) << "creature " << id << " owner " << owner;
    }
    EXPECT_EQ(cluster_ticks_together(cluster, 10), "");
  }

  // The supervisor restarts both; each rejoins, c (the only one left) admitting it.
  const double rejoin_started = cluster_now();
  cluster.set_supervised("a", true);
  cluster.set_supervised("b", true);
  ASSERT_TRUE(cluster.wait_admitted_and_ticking({"a", "b"}, FAILOVER_MOVE_SECONDS)) << cluster.output("c");
  for (const std::string id : {"a", "b"}) {
    EXPECT_TRUE(cluster.wait_for_output("c", "Game node " + id + " joined the simulation at tick ", FAILOVER_MOVE_SECONDS))
        << id;
    EXPECT_GE(cluster.restarts(id), 1) << id;
  }
  std::printf("failover: both rejoined %.1f s after the supervisor was let go\n", cluster_now() - rejoin_started);
  EXPECT_EQ(cluster_ticks_together(cluster, 10), "");
  const std::map<std::string, int> codes = cluster.stop_all(30);
  for (const std::string& id : Three_Node_Cluster::ids()) EXPECT_EQ(codes.at(id), 0) << id;
  std::printf("cluster failover: wall %.1f s, processor %.1f s\n", cluster_now() - wall_started, cluster.cpu_seconds());
}

// A fast stop, then an immediate one (crash recovery at the next start), in two runs.
class Cluster_Store_Restart : public ::testing::TestWithParam<Store_Stop> {};

TEST_P(Cluster_Store_Restart, EveryNodeEndsWithCodeOneAndTheRestartedClusterHydratesWhatTheStoreKept) {
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(cluster_scenario_world())) << cluster.error();
  ASSERT_TRUE(cluster.start_all(FAILOVER_START_SECONDS)) << cluster.output("a");
  for (const std::string& id : Three_Node_Cluster::ids()) cluster.set_supervised(id, false);
  std::map<std::string, std::map<s64, std::string>> owned_before;
  for (const std::string& id : Three_Node_Cluster::ids()) owned_before[id] = cluster.units_of(id);

  std::map<std::string, size_t> said_before;  // what each node had logged before the stop
  for (const std::string& id : Three_Node_Cluster::ids()) said_before[id] = cluster.output(id).size();
  const double stopped_at = cluster_now();
  ASSERT_TRUE(cluster.stop_store(GetParam()));
  std::map<std::string, double> ended;
  cluster.wait_until([&] {
    for (const std::string& id : Three_Node_Cluster::ids())
      if (!ended.count(id) && !cluster.running(id)) ended[id] = cluster_now() - stopped_at;
    return ended.size() == 3;
  }, 10);
  for (const std::string& id : Three_Node_Cluster::ids()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(ended.count(id));
    std::printf("store restart: %s ended %.2f s after the stop\n", id.c_str(), ended[id]);
    EXPECT_LE(ended[id], FAILOVER_STOP_SECONDS + 0.2);
    EXPECT_EQ(cluster.exit_codes(id).back(), 1);
    // Its next renewal finds the store gone; after an immediate stop a node may instead fail
    // closed sooner, on a statement its writer had in flight. Either way it says why.
    const std::string said = cluster.output(id).substr(said_before[id]);
    if (GetParam() == Store_Stop::FAST) {
      EXPECT_NE(said.find("Game node lease renewal failed: "), std::string::npos) << said;
    } else {
      EXPECT_TRUE(said.find("Game node lease renewal failed: ") != std::string::npos ||
                  said.find("[Error] ") != std::string::npos)
          << said;
    }
  }

  ASSERT_TRUE(cluster.start_store()) << cluster.error();
  const Store_World_Digest stored = cluster.store_digest();
  ASSERT_TRUE(stored.ok) << stored.error;
  std::map<std::string, size_t> from;
  for (const std::string& id : Three_Node_Cluster::ids()) {
    from[id] = cluster.digests(id).size();
    cluster.set_supervised(id, true);
  }
  ASSERT_TRUE(cluster.wait_admitted_and_ticking(Three_Node_Cluster::ids(), FAILOVER_MOVE_SECONDS + 20))
      << cluster.output("a");
  cluster.supervise();
  // A node that took units over from the store wrote its digest at their hydration; those units
  // hold exactly what the store kept. A node that got its own units back wakes them where they
  // were, without a hydration, and writes none.
  std::map<s64, std::string> hydrated_units;
  std::string written;
  for (const std::string& id : Three_Node_Cluster::ids()) {
    const std::map<s64, std::string> owned = cluster.units_of(id);
    written += id + " units=" + std::to_string(owned.size()) + " digests=" +
               std::to_string(cluster.digests(id).size() - from[id]) + "\n";
    if (cluster.digests(id).size() > from[id]) hydrated_units.insert(owned.begin(), owned.end());
  }
  std::printf("store restart: %s", written.c_str());
  std::vector<std::string> stored_lines;
  for (const World_Digest_Object& object : stored.objects) stored_lines.push_back(object.body + object.fence);
  const std::vector<World_Digest_Object> stored_hydrated =
      world_digest_objects(cluster_digest_lines_of_units(stored_lines, hydrated_units));
  if (!hydrated_units.empty()) {
    EXPECT_EQ(world_digest_first_difference(stored_hydrated, failover_hydrated(cluster, from, hydrated_units, stored_hydrated)),
              "")
        << written;
  }
  // Woken units are those the node owned before the stop, unchanged.
  for (const std::string& id : Three_Node_Cluster::ids()) {
    if (cluster.digests(id).size() == from[id]) {
      EXPECT_EQ(cluster.units_of(id), owned_before[id]) << id;
    }
  }
  for (const std::string& id : Three_Node_Cluster::ids()) EXPECT_GE(cluster.restarts(id), 1) << id;
  EXPECT_EQ(cluster_ticks_together(cluster, 10), "") << failover_errors(cluster);
  const std::map<std::string, int> codes = cluster.stop_all(30);
  for (const std::string& id : Three_Node_Cluster::ids()) EXPECT_EQ(codes.at(id), 0) << id;
  std::printf("cluster store restart: wall %.1f s, processor %.1f s\n", cluster_now() - wall_started,
              cluster.cpu_seconds());
}

INSTANTIATE_TEST_SUITE_P(Stops, Cluster_Store_Restart, ::testing::Values(Store_Stop::FAST, Store_Stop::IMMEDIATE),
                         [](const auto& info) { return info.param == Store_Stop::FAST ? "Fast" : "Immediate"; });

}  // namespace
}  // namespace cluster_failover_test
