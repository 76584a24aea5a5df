// Paths across nodes: quorls of the seeded world go about their work while one node holds the
// whole world; then two more nodes join and take units, so work comes to lie across node borders.
// Every node holds its quorls' crossings into another node's unit at the border (the fault
// "fail handoff_window"), logging the tile each would step onto. The first quorl held has walked
// a leg its node planned from the far node's navigation summaries. A player on the far node then
// builds a wall on that very tile; the wall's summary reaches the near node
// (CHUNK_NAVIGATION_CHANGED), and the near node plans the quorl a new crossing around it. Once the
// hold is lifted the quorl crosses there and the far side activates it ("Entity handoff
// activated"), its walk never having failed for want of a route.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cluster/cluster_bots.h"
#include "cluster/three_node_cluster.h"
#include "support/server_process/server_process.h"

namespace cluster_paths_test {
namespace {

constexpr double PATHS_START_SECONDS = 60;
constexpr double PATHS_WALK_SECONDS = 60;
constexpr const char* PATHS_ACTIVATED = "Entity handoff activated entity=";
constexpr const char* PATHS_HELD = "Fault injection holds entity handoff entity=";
constexpr const char* PATHS_HOLD = "fail handoff_window\n";

// 2 x 2 chunks, each its own unit, a few players and quorls; one chain per two quorls, each from
// one unit to the next, so that once b and c hold a unit each most work crosses a node's border
// and some trade run soon reaches one.
World_Seed_Counts paths_world() {
  World_Seed_Counts counts;
  counts.chunks_per_side = 2;
  counts.unit_side = 1;
  counts.players = 4;
  counts.quorls = 48;
  counts.quorls_per_chain = 2;
  return counts;
}

// One held crossing: the quorl, the tile beyond the border it waits to step onto, and the node
// that owns that tile.
struct Paths_Hold {
  std::string entity;
  vec2l tile{};
  std::string target;
};

// The held crossings the node logged, oldest first.
std::vector<Paths_Hold> paths_holds(const std::string& output) {
  std::vector<Paths_Hold> holds;
  for (size_t at = output.find(PATHS_HELD); at != std::string::npos; at = output.find(PATHS_HELD, at + 1)) {
    const std::string line = output.substr(at, output.find('\n', at) - at);
    Paths_Hold hold;
    hold.entity = digest_field(line, "entity");
    hold.target = digest_field(line, "target_node");
    if (!hold.target.empty() && hold.target.back() == '.') hold.target.pop_back();
    long long x = 0, y = 0;
    const size_t tile = line.find(" tile=(");
    if (tile == std::string::npos || std::sscanf(line.c_str() + tile, " tile=(%lld, %lld)", &x, &y) != 2) continue;
    hold.tile = vec2l{x, y};
    holds.push_back(hold);
  }
  return holds;
}

// The node's activation of the entity: the node it came from, empty when there is none.
std::string paths_activation_source(const std::string& output, const std::string& entity) {
  const size_t at = output.find(PATHS_ACTIVATED + entity + " ");
  if (at == std::string::npos) return "";
  return digest_field(output.substr(at, output.find('\n', at) - at), "source");
}

s64 paths_count(const std::string& text, const std::string& needle) {
  s64 n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

s64 paths_chunk_of(s64 tile) { return tile >= 0 ? tile / 32 : (tile - 31) / 32; }

TEST(Cluster_Paths, AFarWallMovesTheCrossingOfARoutePlannedFromAnotherNodesSummaries) {
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(paths_world())) << cluster.error();
  std::map<std::string, std::string> node_of_endpoint, endpoint_of_node;
  for (const std::string& id : Three_Node_Cluster::ids()) {
    Cluster_Node& node = cluster.nodes().node(id);
    // The activation and the received summaries are verbose lines.
    cluster_log_verbose(node);
    node_of_endpoint[node.game_endpoint()] = id;
    endpoint_of_node[id] = node.game_endpoint();
  }

  // a alone: every unit is its own and every crossing local; then b and c join and take units.
  ASSERT_TRUE(cluster.start("a"));
  cluster.nodes().set_faults("a", PATHS_HOLD);
  ASSERT_TRUE(cluster.wait_admitted_and_ticking({"a"}, PATHS_START_SECONDS)) << cluster.output("a");
  for (const char* id : {"b", "c"}) {
    ASSERT_TRUE(cluster.start(id));
    cluster.nodes().set_faults(id, PATHS_HOLD);
  }

  // The first quorl to reach the border of another node's unit waits there.
  std::string near;
  Paths_Hold first;
  ASSERT_TRUE(cluster.wait_until([&] {
    for (const std::string& id : Three_Node_Cluster::ids()) {
      const std::vector<Paths_Hold> holds = paths_holds(cluster.output(id));
      if (holds.empty()) continue;
      near = id;
      first = holds[0];
      return true;
    }
    return false;
  }, PATHS_WALK_SECONDS)) << cluster.output("a") << cluster.output("b") << cluster.output("c");
  const double held_at = cluster_now() - wall_started;
  ASSERT_NE(first.target, near);
  ASSERT_EQ(endpoint_of_node.count(first.target), 1u) << first.target;

  // The units stay where they are from now on.
  cluster.sql(cluster_keep_unit_costs_sql());
  // A player on the far node walls the tile the quorl waits to step onto; its summary reaches
  // the near node.
  const vec2l chunk{paths_chunk_of(first.tile.x), paths_chunk_of(first.tile.y)};
  const std::string summary_line = "Chunk navigation summary received key=(" + std::to_string(chunk.x) + ", " +
                                   std::to_string(chunk.y) + ")";
  const s64 received_before = paths_count(cluster.output(near), summary_line);
  Cluster_Bots bots(node_of_endpoint);
  ASSERT_TRUE(bots.log_in(1, {endpoint_of_node[near]}, PATHS_WALK_SECONDS)) << bots.error();
  ASSERT_TRUE(bots.move({chunk}, {first.target}, PATHS_WALK_SECONDS, {first.tile})) << bots.error();
  ASSERT_EQ(bots.walls().size(), 1u);
  EXPECT_EQ(bots.node_of(bots.bots()[0]), first.target);
  EXPECT_TRUE(cluster.wait_until([&] { return paths_count(cluster.output(near), summary_line) > received_before; },
                                 PATHS_WALK_SECONDS))
      << "wall at " << first.tile.x << "," << first.tile.y;

  // The near node plans the quorl a crossing around the wall.
  Paths_Hold again;
  EXPECT_TRUE(cluster.wait_until([&] {
    for (const Paths_Hold& hold : paths_holds(cluster.output(near))) {
      if (hold.entity != first.entity || (hold.tile.x == first.tile.x && hold.tile.y == first.tile.y)) continue;
      again = hold;
      return true;
    }
    return false;
  }, PATHS_WALK_SECONDS)) << "quorl " << first.entity << " still waits for " << first.tile.x << "," << first.tile.y;

  // Without the hold it crosses there and is activated beyond the border.
  for (const std::string& id : Three_Node_Cluster::ids()) cluster.nodes().set_faults(id, "");
  std::string arrived;
  EXPECT_TRUE(cluster.wait_until([&] {
    for (const std::string& id : Three_Node_Cluster::ids()) {
      if (id != near && paths_activation_source(cluster.output(id), first.entity) == near) {
        arrived = id;
        return true;
      }
    }
    return false;
  }, PATHS_WALK_SECONDS)) << "quorl " << first.entity << " from " << near;
  EXPECT_EQ(arrived, again.target);
  for (const std::string& id : Three_Node_Cluster::ids()) {
    EXPECT_EQ(paths_count(cluster.output(id), "walk path failed: quorl=" + first.entity + " "), 0) << id;
  }

  const std::map<std::string, int> codes = cluster.stop_all(30);
  for (const std::string& id : Three_Node_Cluster::ids()) EXPECT_EQ(codes.at(id), 0) << id;
  std::printf("cluster paths: quorl %s held at %.1f s by %lld,%lld, then by %lld,%lld; wall %.1f s, processor %.1f s\n",
              first.entity.c_str(), held_at, static_cast<long long>(first.tile.x), static_cast<long long>(first.tile.y),
              static_cast<long long>(again.tile.x), static_cast<long long>(again.tile.y),
              cluster_now() - wall_started, cluster.cpu_seconds());
}

}  // namespace
}  // namespace cluster_paths_test
