// Paths across nodes: quorls of the seeded world set out on trade runs while one node holds the
// whole world; then two more nodes join and take units, so a run's far exchange comes to lie in
// another node's unit. The quorl's node plans the leg to the border from the far node's
// navigation summaries and the quorl walks it: the far node activates it ("Entity handoff
// activated"), its walk never having failed for want of a route. A wall a player
// builds on the far node reaches the near node as that chunk's new summary (CHUNK_NAVIGATION_CHANGED),
// which is what the near node's next route through the chunk is planned from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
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
constexpr s64 PATHS_OUTBOUND_RUNS = 3;  // carts on their way out before the other nodes join

// 8 x 8 chunks in units of 2 x 2, a few players and quorls; one chain per four quorls, so that
// several carts are under way soon.
World_Seed_Counts paths_world() {
  World_Seed_Counts counts;
  counts.chunks_per_side = 8;
  counts.unit_side = 2;
  counts.players = 4;
  counts.quorls = 100;
  counts.quorls_per_chain = 4;
  return counts;
}

// The first creature activation the node logged: the entity id and the node it came from.
bool paths_activation(const std::string& output, std::string& entity, std::string& source) {
  const size_t at = output.find(PATHS_ACTIVATED);
  if (at == std::string::npos) return false;
  const std::string line = output.substr(at, output.find('\n', at) - at);
  entity = digest_field(line, "entity");
  source = digest_field(line, "source");
  return !entity.empty() && !source.empty();
}

s64 paths_count(const std::string& text, const std::string& needle) {
  s64 n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST(Cluster_Paths, AQuorlWalksARoutePlannedFromAnotherNodesSummariesAndAFarWallReachesThatNode) {
  const double wall_started = cluster_now();
  Three_Node_Cluster cluster;
  ASSERT_TRUE(cluster.set_up(paths_world())) << cluster.error();
  std::map<std::string, std::string> node_of_host, host_of_node;
  for (const std::string& id : Three_Node_Cluster::ids()) {
    Cluster_Node& node = cluster.nodes().node(id);
    for (std::string& entry : node.env) {
      // The activation and the received summaries are verbose lines.
      if (entry.rfind("QUORLS_LOG_LEVEL=", 0) == 0) entry = "QUORLS_LOG_LEVEL=verbose";
      // A hand-off names only the host: every node takes its clients on the game port.
      if (entry.rfind("QUORLS_SERVER_PORT=", 0) == 0) entry = "QUORLS_SERVER_PORT=" + std::to_string(CLUSTER_BOT_GAME_PORT);
    }
    node_of_host[node.host] = id;
    host_of_node[id] = node.host;
  }

  // a alone: every unit is its own, and the carts set out.
  ASSERT_TRUE(cluster.start("a"));
  ASSERT_TRUE(cluster.wait_admitted_and_ticking({"a"}, PATHS_START_SECONDS)) << cluster.output("a");
  const std::string outbound = "SELECT count(*) FROM tasks t JOIN task_types k ON k.id = t.task_type WHERE k.name = "
                               "'TradeRunTask' AND t.data->>'trade_state' = 'OUTBOUND'";
  ASSERT_TRUE(cluster.wait_until([&] { return std::atoll(cluster.sql(outbound).c_str()) >= PATHS_OUTBOUND_RUNS; },
                                 PATHS_START_SECONDS))
      << cluster.sql(outbound);

  const double outbound_at = cluster_now() - wall_started;
  // b and c join and take units, some of them the far ends of runs under way.
  ASSERT_TRUE(cluster.start("b"));
  ASSERT_TRUE(cluster.start("c"));
  std::string entity, source, target;
  ASSERT_TRUE(cluster.wait_until([&] {
    for (const std::string& id : Three_Node_Cluster::ids()) {
      if (paths_activation(cluster.output(id), entity, source)) {
        target = id;
        return true;
      }
    }
    return false;
  }, PATHS_WALK_SECONDS)) << cluster.output("a") << cluster.output("b") << cluster.output("c");
  const double crossed_at = cluster_now() - wall_started;
  EXPECT_NE(source, target);
  // The crossing quorl's walk was planned whole on its own node: it never failed for a route.
  for (const std::string& id : Three_Node_Cluster::ids()) {
    EXPECT_EQ(paths_count(cluster.output(id), "walk path failed: quorl=" + entity + " "), 0) << id;
  }

  // A player on the far node builds a wall there; the source node receives that chunk's summary.
  cluster.sql(cluster_keep_unit_costs_sql());
  std::istringstream square(cluster.sql("SELECT coalesce(min(min_x || ' ' || min_y), '') FROM simulation_units WHERE "
                                        "owner_node_id = '" + target + "' AND ready"));
  s64 x = 0, y = 0;
  ASSERT_TRUE(square >> x >> y) << "the far node owns no ready unit";
  const s64 received_before = paths_count(cluster.output(source), "Chunk navigation summary received");
  Cluster_Bots bots(node_of_host);
  ASSERT_TRUE(bots.log_in(1, {host_of_node[source]}, PATHS_WALK_SECONDS)) << bots.error();
  ASSERT_TRUE(bots.move({vec2l{x, y}}, {target}, PATHS_WALK_SECONDS)) << bots.error();
  ASSERT_EQ(bots.walls().size(), 1u);
  const vec2l wall = bots.walls()[0].tile;
  const std::string wall_chunk =
      "key=(" + std::to_string(wall.x >= 0 ? wall.x / 32 : (wall.x - 31) / 32) + ", " +
      std::to_string(wall.y >= 0 ? wall.y / 32 : (wall.y - 31) / 32) + ")";
  EXPECT_TRUE(cluster.wait_until([&] {
    const std::string out = cluster.output(source);
    return paths_count(out, "Chunk navigation summary received") > received_before &&
           out.find("Chunk navigation summary received " + wall_chunk) != std::string::npos;
  }, PATHS_WALK_SECONDS)) << "wall at " << wall.x << "," << wall.y;

  const std::map<std::string, int> codes = cluster.stop_all(30);
  for (const std::string& id : Three_Node_Cluster::ids()) EXPECT_EQ(codes.at(id), 0) << id;
  std::printf("cluster paths: runs under way at %.1f s, crossed at %.1f s; wall %.1f s, processor %.1f s\n", outbound_at,
              crossed_at, cluster_now() - wall_started, cluster.cpu_seconds());
}

}  // namespace
}  // namespace cluster_paths_test
