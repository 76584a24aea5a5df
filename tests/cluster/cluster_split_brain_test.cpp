// A node that is cut off must never act on units it no longer owns. Two scenarios on a small
// seeded world (8 x 8 chunks in 16 units, 6 players, 150 quorls):
// - b is frozen (SIGSTOP) until its lease has expired and a and c have taken its units over and
//   ticked; a and c stop cleanly, then b wakes up: it starts no tick, ends with code 1, and every
//   row its frame flush and quit sequence send is refused, so the store holds exactly what a and
//   c held when they quit.
// - b is cut off from a and c on the node transport (every node still reaches the store): all
//   three stop within one tick of each other for as long as the cut lasts, and go on together
//   once it is lifted; cut off again and killed, b's units move to a and c,
//   and after a clean stop the store holds exactly what a and c held when they quit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/three_node_cluster.h"
#include "support/server_process/server_process.h"

namespace cluster_split_brain_test {
namespace {

constexpr double SPLIT_START_SECONDS = 60;
// A lease outlives its last renewal by 10 s; then placement, hydration and a few ticks.
constexpr double SPLIT_TAKEOVER_SECONDS = 40;
constexpr double SPLIT_STOP_SECONDS = 30;
// How long the transport stays cut: longer than the 10 s after which a silent peer is stale.
constexpr double SPLIT_PARTITION_SECONDS = 20;
// Ticks the new owners must run after taking units over (about half a second).
constexpr s64 SPLIT_TICKS_AFTER_TAKEOVER = 120;
constexpr const char* SPLIT_LEASE_LOST = "Game node lease renewal failed: ";
constexpr const char* SPLIT_FENCED = "Fenced writes refused: ";
constexpr const char* SPLIT_STALE_B = "Node discovery: node stale id=b.";

// Fewer quorls than the other scenarios' small world, for CI time; QUORLS_CLUSTER_WORLD=full
// still gives the full one.
World_Seed_Counts split_world() {
  World_Seed_Counts counts;
  if (cluster_full_world()) return counts;
  counts.chunks_per_side = 8;
  counts.unit_side = 2;
  counts.players = 6;
  counts.quorls = 150;
  return counts;
}

std::vector<s64> split_units_of(Three_Node_Cluster& cluster, const std::string& owner) {
  std::vector<s64> out;
  std::istringstream in(cluster.sql("SELECT coalesce(string_agg(id::text, ' ' ORDER BY id), '') FROM simulation_units "
                                    "WHERE owner_node_id = '" + owner + "'"));
  s64 id = 0;
  while (in >> id) out.push_back(id);
  return out;
}

// Every node has units and every unit is ready: no placement or hydration in flight.
bool split_placement_settled(Three_Node_Cluster& cluster, const std::vector<std::string>& owners) {
  for (const std::string& id : owners)
    if (split_units_of(cluster, id).empty()) return false;
  return cluster.sql("SELECT count(*) FROM simulation_units WHERE NOT ready") == "0";
}

// Whether the node's lease is live on the store's clock.
bool split_lease_live(Three_Node_Cluster& cluster, const std::string& id) {
  return cluster.sql("SELECT (lease_token <> 0 AND lease_expires_at > clock_timestamp())::text FROM game_nodes "
                     "WHERE node_id = '" + id + "'") == "true";
}

// Waits until every node's tick passed `from` by `ticks`.
bool split_ticked_past(Three_Node_Cluster& cluster, const std::vector<std::string>& ids, s64 from, s64 ticks,
                       double seconds) {
  return cluster.wait_until([&] {
    for (const std::string& id : ids)
      if (cluster.tick(id) < from + ticks) return false;
    return true;
  }, seconds);
}

s64 split_highest_tick(Three_Node_Cluster& cluster, const std::vector<std::string>& ids) {
  s64 most = -1;
  for (const std::string& id : ids) most = std::max(most, cluster.tick(id));
  return most;
}

// SIGTERM to each node at once, then their exit codes (-1 for one that did not end in time).
std::map<std::string, int> split_stop(Three_Node_Cluster& cluster, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) cluster.set_supervised(id, false);
  for (const std::string& id : ids) cluster.signal(id, SIGTERM);
  std::map<std::string, int> codes;
  for (const std::string& id : ids) {
    Server_Process* process = cluster.nodes().node(id).process.get();
    codes[id] = process ? process->wait_exit(SPLIT_STOP_SECONDS) : -1;
  }
  return codes;
}

// The first way the store differs from the union of the nodes' digests, fence columns included;
// empty when they agree exactly. Two nodes that both hold an object must agree on it.
std::string split_store_against_union(Three_Node_Cluster& cluster,
                                      const std::map<std::string, std::vector<std::string>>& digests) {
  std::map<std::string, World_Digest_Object> merged;
  for (const auto& [id, lines] : digests) {
    for (const World_Digest_Object& object : world_digest_objects(lines)) {
      auto [at, added] = merged.emplace(object.key, object);
      if (!added && (at->second.body != object.body || at->second.fence != object.fence))
        return "two nodes hold " + object.key + " differently";
    }
  }
  const Store_World_Digest store = cluster.store_digest();
  if (!store.ok) return "store digest: " + store.error;
  std::vector<World_Digest_Object> actual = store.objects;
  std::sort(actual.begin(), actual.end(), [](const auto& l, const auto& r) { return l.key < r.key; });
  std::set<std::string> stored;
  for (const World_Digest_Object& object : actual) stored.insert(object.key);
  // The store holds a generated block only once it changed (its override row); the generator
  // makes the others again, so a node's untouched generated block has no row to compare with.
  std::vector<World_Digest_Object> expected;
  for (auto& [key, object] : merged)
    if (stored.count(key) || key.rfind("blocks ", 0) != 0 || object.body.find(" generated=true") == std::string::npos)
      expected.push_back(object);
  if (std::string body = world_digest_first_difference(expected, actual); !body.empty()) return body;
  for (size_t i = 0; i < expected.size(); i++)
    if (expected[i].fence != actual[i].fence)
      return expected[i].key + " fence" + expected[i].fence + " in the quit digests but" + actual[i].fence + " stored";
  return "";
}

// A checksum of every table a node could write besides its own lease row and id counter, by table.
std::map<std::string, std::string> split_table_sums(Three_Node_Cluster& cluster) {
  static const char* const tables[] = {
      "ask_orders", "bid_orders", "blocks", "chunk_navigation_summaries", "daily_economy", "daily_item_prices",
      "daily_player_wealth", "daily_player_wealth_items", "economic_production_events", "economic_production_lines",
      "economy_state", "entities", "finance_operations", "item_slots", "item_stacks", "player_blocks",
      "player_contract_terms", "player_contracts", "player_loans", "simulation_units", "stockpiles", "tasks",
      "transactions", "users", "world_clock", "world_topology"};
  std::map<std::string, std::string> sums;
  for (const char* table : tables)
    sums[table] = cluster.sql(std::string("SELECT coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '-') FROM ") +
                              table + " t");
  return sums;
}

// The node's quit digest: the digest file written after the given number of earlier writes.
std::vector<std::string> split_quit_digest(Three_Node_Cluster& cluster, const std::string& id, s64 writes_before) {
  std::vector<std::string> lines;
  if (!cluster.wait_for_digest(id, writes_before, 0, lines)) return {};
  return lines;
}

TEST(Cluster_Split_Brain, AFrozenNodeThatWakesAfterItsUnitsMovedStartsNoTickAndEveryWriteOfItIsRefused) {
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(split_world())) << cluster.error();
  ASSERT_TRUE(cluster.start_all(SPLIT_START_SECONDS)) << cluster.output("a") << cluster.output("b");
  ASSERT_TRUE(cluster.wait_until([&] { return split_placement_settled(cluster, {"a", "b", "c"}); }, SPLIT_START_SECONDS));
  const std::vector<s64> b_units = split_units_of(cluster, "b");

  // Frozen, b neither renews its lease nor answers its peers.
  cluster.set_supervised("b", false);
  const s64 commits_before = cluster.nodes().count_output("a", CLUSTER_COMMITTED) +
                             cluster.nodes().count_output("c", CLUSTER_COMMITTED);
  cluster.signal("b", SIGSTOP);
  const std::string b_before_wake = cluster.output("b");

  // Once b's lease expired, its units move to a and c, which hydrate them and tick on.
  ASSERT_TRUE(cluster.wait_until([&] {
    return cluster.nodes().count_output("a", CLUSTER_COMMITTED) + cluster.nodes().count_output("c", CLUSTER_COMMITTED) >
               commits_before &&
           split_units_of(cluster, "b").empty() && split_placement_settled(cluster, {"a", "c"});
  }, SPLIT_TAKEOVER_SECONDS)) << cluster.output("a");
  EXPECT_FALSE(split_lease_live(cluster, "b"));
  ASSERT_TRUE(split_ticked_past(cluster, {"a", "c"}, split_highest_tick(cluster, {"a", "c"}),
                                SPLIT_TICKS_AFTER_TAKEOVER, SPLIT_TAKEOVER_SECONDS));

  const s64 a_writes = cluster.digest_writes("a"), c_writes = cluster.digest_writes("c");
  const std::map<std::string, int> codes = split_stop(cluster, {"a", "c"});
  EXPECT_EQ(codes.at("a"), 0) << cluster.output("a");
  EXPECT_EQ(codes.at("c"), 0) << cluster.output("c");
  std::map<std::string, std::vector<std::string>> quits = {{"a", split_quit_digest(cluster, "a", a_writes)},
                                                           {"c", split_quit_digest(cluster, "c", c_writes)}};
  ASSERT_FALSE(quits["a"].empty());
  ASSERT_FALSE(quits["c"].empty());

  // b wakes with dirty rows and its players' blocks in memory, and a lease it cannot renew.
  const std::map<std::string, std::string> sums_before = split_table_sums(cluster);
  cluster.signal("b", SIGCONT);
  Server_Process& b = *cluster.nodes().node("b").process;
  EXPECT_EQ(b.wait_exit(SPLIT_STOP_SECONDS), 1);
  const std::string b_awake = cluster.output("b").substr(b_before_wake.size());
  EXPECT_NE(b_awake.find(SPLIT_LEASE_LOST), std::string::npos) << b_awake;
  EXPECT_NE(b_awake.find(SPLIT_FENCED), std::string::npos) << b_awake;
  // Its refusals' totals are among its last lines, after every frame's report.
  const size_t totals = b_awake.find("Shutdown: fenced writes refused in this run: ");
  EXPECT_NE(totals, std::string::npos) << b_awake;
  EXPECT_GT(totals, b_awake.rfind(SPLIT_FENCED)) << b_awake;
  EXPECT_EQ(b_awake.find(CLUSTER_COMMITTED), std::string::npos) << b_awake;

  EXPECT_EQ(split_store_against_union(cluster, quits), "") << b_awake;
  const std::map<std::string, std::string> sums_after = split_table_sums(cluster);
  for (const auto& [table, sum] : sums_before) {
    EXPECT_NE(sum, "") << table << " could not be read";
    EXPECT_EQ(sums_after.at(table), sum) << "b wrote to " << table;
  }
  EXPECT_FALSE(b_units.empty());
  std::printf("cluster split brain: wall %.1f s, processor %.1f s\n", cluster_now() - wall_started,
              cluster.cpu_seconds());
}

#if defined(QUORLS_FAULT_INJECTION)
// b's fault file drops datagrams from a and c, theirs from b.
void split_cut_off_b(Three_Node_Cluster& cluster, bool cut) {
  cluster.nodes().set_faults("a", cut ? "block_host 127.0.0.2\n" : "");
  cluster.nodes().set_faults("c", cut ? "block_host 127.0.0.2\n" : "");
  cluster.nodes().set_faults("b", cut ? "block_host 127.0.0.1\nblock_host 127.0.0.3\n" : "");
}
#endif

TEST(Cluster_Split_Brain, ANodeCutOffFromItsPeersStopsEveryNodeUntilTheyMeetAgainAndKilledWhileCutOffLosesItsUnits) {
#if !defined(QUORLS_FAULT_INJECTION)
  GTEST_SKIP() << "the transport cut needs a build with QUORLS_FAULT_INJECTION";
#else
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(split_world())) << cluster.error();
  ASSERT_TRUE(cluster.start_all(SPLIT_START_SECONDS)) << cluster.output("a") << cluster.output("b");
  ASSERT_TRUE(cluster.wait_until([&] { return split_placement_settled(cluster, {"a", "b", "c"}); }, SPLIT_START_SECONDS));
  const std::vector<std::string> all = {"a", "b", "c"};

  // The cut: b goes stale on both sides and nobody ticks, b still live in the store.
  const double cut_at = cluster_now();
  split_cut_off_b(cluster, true);
  std::map<std::string, s64> frozen;
  std::string apart;  // the first sample whose ticks were more than one apart
  for (int i = 0; i < 1000 && cluster_now() < cut_at + SPLIT_PARTITION_SECONDS; i++) {
    cluster.supervise();
    if (apart.empty()) apart = cluster_ticks_together(cluster, 5);
    // Two seconds in (a second for the fault file, then the last ticks in flight), every tick stays.
    if (frozen.empty() && cluster_now() > cut_at + 2.0)
      for (const std::string& id : all) frozen[id] = cluster.tick(id);
  }
  EXPECT_EQ(apart, "");
  ASSERT_EQ(frozen.size(), all.size());
  for (const std::string& id : all) EXPECT_EQ(cluster.tick(id), frozen[id]) << id;
  EXPECT_LE(split_highest_tick(cluster, all) - std::min({frozen["a"], frozen["b"], frozen["c"]}), 1);
  EXPECT_GE(cluster.nodes().count_output("a", SPLIT_STALE_B), 1);
  EXPECT_GE(cluster.nodes().count_output("c", SPLIT_STALE_B), 1);
  EXPECT_GE(cluster.nodes().count_output("b", "Node discovery: node stale id=a."), 1);
  EXPECT_TRUE(split_lease_live(cluster, "b"));
  for (const std::string& id : all) EXPECT_TRUE(cluster.running(id)) << id << cluster.output(id);

  // Lifted: the connections outlived the cut, so the peers are heard again (a heartbeat clears
  // staleness; a connection that timed out meets again with HELLO) and all three go on together.
  split_cut_off_b(cluster, false);
  ASSERT_TRUE(split_ticked_past(cluster, all, split_highest_tick(cluster, all), SPLIT_TICKS_AFTER_TAKEOVER,
                                SPLIT_STOP_SECONDS)) << cluster.output("b");
  EXPECT_EQ(cluster_ticks_together(cluster, 10), "");

  // Cut off again and killed: once its lease expires, b's units move to a and c.
  ASSERT_TRUE(cluster.wait_until([&] { return split_placement_settled(cluster, all); }, SPLIT_START_SECONDS));
  const s64 commits_before = cluster.nodes().count_output("a", CLUSTER_COMMITTED) +
                             cluster.nodes().count_output("c", CLUSTER_COMMITTED);
  split_cut_off_b(cluster, true);
  cluster.set_supervised("b", false);
  cluster.signal("b", SIGKILL);
  ASSERT_TRUE(cluster.wait_until([&] {
    return cluster.nodes().count_output("a", CLUSTER_COMMITTED) + cluster.nodes().count_output("c", CLUSTER_COMMITTED) >
               commits_before &&
           split_units_of(cluster, "b").empty() && split_placement_settled(cluster, {"a", "c"});
  }, SPLIT_TAKEOVER_SECONDS)) << cluster.output("a");
  ASSERT_TRUE(split_ticked_past(cluster, {"a", "c"}, split_highest_tick(cluster, {"a", "c"}),
                                SPLIT_TICKS_AFTER_TAKEOVER, SPLIT_TAKEOVER_SECONDS));
  EXPECT_EQ(cluster_ticks_together(cluster, 10), "");

  const s64 a_writes = cluster.digest_writes("a"), c_writes = cluster.digest_writes("c");
  const std::map<std::string, int> codes = split_stop(cluster, {"a", "c"});
  EXPECT_EQ(codes.at("a"), 0) << cluster.output("a");
  EXPECT_EQ(codes.at("c"), 0) << cluster.output("c");
  std::map<std::string, std::vector<std::string>> quits = {{"a", split_quit_digest(cluster, "a", a_writes)},
                                                           {"c", split_quit_digest(cluster, "c", c_writes)}};
  ASSERT_FALSE(quits["a"].empty());
  ASSERT_FALSE(quits["c"].empty());
  EXPECT_EQ(split_store_against_union(cluster, quits), "");
  std::printf("cluster partition: wall %.1f s, processor %.1f s\n", cluster_now() - wall_started,
              cluster.cpu_seconds());
#endif
}

}  // namespace
}  // namespace cluster_split_brain_test
