// Clients across borders: bots logged in as the seeded players on all three nodes move their
// cameras from one node's world to the next and back into their own. Each keeps one player id
// throughout, is handed off at each entry into another node's world (and only then), gets the
// chunks it subscribes again after the move, never meets OWNER_UNAVAILABLE while the owners are
// live, and the wall it places right after each arrival is stored exactly once, its tile closed
// in the walkability summary its node stores and announces. Then b is killed: once its units
// are placed on a and c, its bots log in again there and each is handed to the node that owns
// its saved camera.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_bots.h"
#include "cluster/three_node_cluster.h"
#include "game/world/coordinates.h"
#include "support/server_process/server_process.h"

namespace cluster_clients_test {
namespace {

constexpr double CLIENTS_START_SECONDS = 60;
constexpr double CLIENTS_STEP_SECONDS = 30;
// A killed node's lease lasts up to 10 s; then its units are placed and hydrated elsewhere.
constexpr double CLIENTS_FAILOVER_SECONDS = 30;

s64 clients_bot_count() {
  if (const char* text = std::getenv("QUORLS_CLUSTER_BOTS"); text && std::atoll(text) > 0) return std::atoll(text);
  return 50;
}

struct Clients_Unit {
  s64 min_x = 0, min_y = 0, size = 0;
  std::string owner;
};

// The ready units by id.
std::map<s64, Clients_Unit> clients_units(Three_Node_Cluster& cluster) {
  std::map<s64, Clients_Unit> out;
  std::istringstream in(cluster.sql(
      "SELECT coalesce(string_agg(id || ' ' || min_x || ' ' || min_y || ' ' || size || ' ' || owner_node_id, ' ' "
      "ORDER BY id), '') FROM simulation_units WHERE ready AND owner_node_id IS NOT NULL"));
  s64 id = 0;
  Clients_Unit unit;
  while (in >> id >> unit.min_x >> unit.min_y >> unit.size >> unit.owner) out[id] = unit;
  return out;
}

// The owner of every chunk of a ready unit.
std::map<std::pair<s64, s64>, std::string> clients_chunk_owners(const std::map<s64, Clients_Unit>& units) {
  std::map<std::pair<s64, s64>, std::string> out;
  for (const auto& [id, unit] : units)
    for (s64 y = unit.min_y; y < unit.min_y + unit.size; y++)
      for (s64 x = unit.min_x; x < unit.min_x + unit.size; x++) out[{x, y}] = unit.owner;
  return out;
}

// The ready units by id, once `wanted` holds of them and no owner has changed over the last two
// lease renewals; false when that does not come within `seconds`. `last` keeps the last owners.
template <typename Wanted>
bool clients_placement_settled(Three_Node_Cluster& cluster, std::map<s64, Clients_Unit>& units, std::string& last,
                               double seconds, Wanted wanted) {
  double stable_since = cluster_now();
  return cluster.wait_until([&] {
    units = clients_units(cluster);
    std::string text;
    for (const auto& [id, unit] : units) text += std::to_string(id) + unit.owner + " ";
    if (text != last) {
      last = text;
      stable_since = cluster_now();
    }
    return wanted(units) && cluster_now() - stable_since >= 4.5;
  }, seconds);
}

// Every seeded unit is ready on a, b or c, and each of them owns one.
bool clients_started(const std::map<s64, Clients_Unit>& units, s64 unit_count) {
  std::map<std::string, s64> per_owner;
  for (const auto& [id, unit] : units) per_owner[unit.owner]++;
  return s64(units.size()) == unit_count && per_owner.size() == 3 && !per_owner.count(WORLD_SEED_NODE);
}

TEST(Cluster_Clients, BotsKeepOneSessionAcrossNodeBordersAndTheirCommandsAfterEachHandOffRunOnce) {
  const double wall_started = cluster_now();
  const s64 bot_count = clients_bot_count();
  World_Seed_Counts counts;  // a small world: the bots, not the work, are under test
  counts.chunks_per_side = 8;
  counts.unit_side = 2;
  counts.players = bot_count;
  counts.quorls = 200;
  Three_Node_Cluster cluster;
  const double cpu_started = cluster.cpu_seconds();  // the process's own, earlier tests' included
  ASSERT_TRUE(cluster.set_up(counts)) << cluster.error();
  std::map<std::string, std::string> node_of_endpoint;
  std::vector<std::string> endpoints;
  for (const std::string& id : Three_Node_Cluster::ids()) {
    Cluster_Node& node = cluster.nodes().node(id);
    // Room for every bot on one node, and for the connections a hand-off leaves closing.
    node.env.push_back("QUORLS_MAX_CLIENTS=" + std::to_string(2 * bot_count + 8));
    node_of_endpoint[node.game_endpoint()] = id;
    endpoints.push_back(node.game_endpoint());
  }
  ASSERT_TRUE(cluster.start_all(CLIENTS_START_SECONDS)) << cluster.output("a") << cluster.output("b") << cluster.output("c");
  std::map<s64, Clients_Unit> units;
  std::string placement;
  const s64 unit_count = s64(cluster.seed().unit_ids.size());
  ASSERT_TRUE(clients_placement_settled(cluster, units, placement, CLIENTS_START_SECONDS, [&](const auto& now) {
    return clients_started(now, unit_count);
  })) << "units and owners: " << placement;
  // Costs held as they are: no unit moves while the bots walk, so every hand-off is the bots'.
  cluster.sql(cluster_keep_unit_costs_sql());
  std::map<std::string, std::vector<Clients_Unit>> units_of;
  for (const auto& [id, unit] : units) units_of[unit.owner].push_back(unit);
  const double started_bots = cluster_now();
  const double cpu_before_bots = cluster.cpu_seconds();

  Cluster_Bots bots(node_of_endpoint);
  ASSERT_TRUE(bots.log_in(bot_count, endpoints, CLIENTS_STEP_SECONDS)) << bots.error();
  s64 login_handoffs = 0;
  for (const Cluster_Bot& bot : bots.bots()) login_handoffs += bot.handoffs;
  EXPECT_GT(login_handoffs, 0) << "a bot whose camera lies on another node is handed off at login";

  // Two moves into the other nodes' worlds, then one within the last node's own.
  const std::vector<std::string>& ids = Three_Node_Cluster::ids();
  for (s64 round = 0; round < 3; round++) {
    std::vector<vec2l> targets;
    std::vector<std::string> owners;
    for (Cluster_Bot& bot : bots.bots()) {
      const std::string here = bots.node_of(bot);
      size_t at = 0;
      while (at < ids.size() && ids[at] != here) at++;
      const std::string owner = round < 2 ? ids[(at + 1) % ids.size()] : here;
      const std::vector<Clients_Unit>& choices = units_of[owner];
      const Clients_Unit& unit = choices[size_t(bot.index + round) % choices.size()];
      const s64 spot = bot.index / s64(choices.size()) + round;
      targets.push_back(vec2l{unit.min_x + spot % unit.size, unit.min_y + (spot / unit.size) % unit.size});
      owners.push_back(owner);
    }
    ASSERT_TRUE(bots.move(targets, owners, CLIENTS_STEP_SECONDS))
        << "round " << round << "\n" << bots.error();
  }

  s64 handoffs = 0;
  for (const Cluster_Bot& bot : bots.bots()) {
    EXPECT_NE(bot.player, 0u) << bot.name;
    EXPECT_EQ(bot.player_changes, 0) << bot.name << " kept one player id";
    EXPECT_EQ(bot.owner_unavailable, 0) << bot.name;
    EXPECT_EQ(bot.unexpected_handoffs, 0) << bot.name << " was handed off while its camera stayed on its node";
    EXPECT_GE(bot.handoffs, 2) << bot.name;
    EXPECT_EQ(bot.dropped_by_source, bot.handoffs) << bot.name << ": each source ends the connection it handed off";
    handoffs += bot.handoffs;
  }
  // Every hand-off a bot followed was accepted by its target once.
  s64 accepted = 0;
  for (const std::string& id : ids) accepted += cluster.nodes().count_output(id, "client.handoff accepted player=");
  EXPECT_EQ(accepted, handoffs);
  for (const std::string& id : ids) EXPECT_EQ(cluster.nodes().count_output(id, "client.handoff timeout"), 0) << id;
  // A wall run twice would be refused the second time, its tile taken.
  for (const std::string& id : ids)
    EXPECT_EQ(cluster.nodes().count_output(id, "command rejected type=PLACE_BLOCK"), 0) << id;

  // Each wall placed right after an arrival is one live block of the bot's player, once stored.
  std::string missing;
  const auto walls_stored = [&] {
    missing.clear();
    for (const Cluster_Bot_Wall& wall : bots.walls()) {
      const std::string count = cluster.sql("SELECT count(*) FROM blocks WHERE NOT deleted AND x = " +
                                            std::to_string(wall.tile.x) + " AND y = " + std::to_string(wall.tile.y) +
                                            " AND owner_id = " + std::to_string(wall.player));
      if (count != "1") missing += "(" + std::to_string(wall.tile.x) + ", " + std::to_string(wall.tile.y) + ")=" + count + " ";
    }
    return missing.empty();
  };
  EXPECT_TRUE(cluster.wait_until(walls_stored, CLIENTS_STEP_SECONDS)) << missing;
  // Each wall's node stored its chunk's walkability with the wall's tile closed: the summary it
  // announces to the other nodes' path finders.
  std::string open_walls;
  const auto walls_closed = [&] {
    open_walls.clear();
    for (const Cluster_Bot_Wall& wall : bots.walls()) {
      const s64 chunk_x = wall.tile.x >> 5, chunk_y = wall.tile.y >> 5;
      const s64 index = (wall.tile.y - chunk_y * 32) * 32 + (wall.tile.x - chunk_x * 32);
      const std::string bit = cluster.sql("SELECT get_bit(walkability_mask, " + std::to_string(index) +
                                          ") FROM chunk_navigation_summaries WHERE chunk_x = " + std::to_string(chunk_x) +
                                          " AND chunk_y = " + std::to_string(chunk_y));
      if (bit != "0") open_walls += "(" + std::to_string(wall.tile.x) + ", " + std::to_string(wall.tile.y) + ")=" + bit + " ";
    }
    return open_walls.empty();
  };
  EXPECT_TRUE(cluster.wait_until(walls_closed, CLIENTS_STEP_SECONDS)) << open_walls;
  s64 after_handoff = 0;
  for (const Cluster_Bot_Wall& wall : bots.walls()) after_handoff += wall.after_handoff ? 1 : 0;
  EXPECT_EQ(after_handoff, 2 * bot_count);

  // The bots walked while no chunk changed node (a node may split or merge its own units).
  const std::map<std::pair<s64, s64>, std::string> owners_before = clients_chunk_owners(units);
  const std::map<std::pair<s64, s64>, std::string> owners_after = clients_chunk_owners(clients_units(cluster));
  for (const auto& [chunk, owner] : owners_after)
    EXPECT_EQ(owner, owners_before.count(chunk) ? owners_before.at(chunk) : std::string())
        << "chunk (" << chunk.first << ", " << chunk.second << ")";

  // A node killed: once the control node a has placed b's units on a and c, b's bots log in
  // again there, alternately, and each ends on the node that now owns its saved camera, handed
  // off exactly when it logged in elsewhere, with its player id and no OWNER_UNAVAILABLE.
  std::vector<s64> orphaned;
  for (const Cluster_Bot& bot : bots.bots())
    if (bots.node_of(bot) == "b") orphaned.push_back(bot.index);
  ASSERT_FALSE(orphaned.empty());
  cluster.set_supervised("b", false);
  cluster.signal("b", SIGKILL);
  const s64 world_chunks = s64(clients_chunk_owners(units).size());
  // Every chunk in a unit ready on a or c (units may have split or merged meanwhile), and the
  // placement that follows the orphans' at rest.
  std::map<s64, Clients_Unit> replaced;
  std::string last_owners;
  ASSERT_TRUE(clients_placement_settled(cluster, replaced, last_owners, CLIENTS_FAILOVER_SECONDS, [&](const auto& now) {
    for (const auto& [id, unit] : now)
      if (unit.owner == "b") return false;
    return s64(clients_chunk_owners(now).size()) == world_chunks;
  })) << last_owners << "\n" << cluster.output("a");
  const std::map<std::pair<s64, s64>, std::string> owners_now = clients_chunk_owners(replaced);
  const std::vector<std::string> survivors = {cluster.nodes().node("a").game_endpoint(),
                                              cluster.nodes().node("c").game_endpoint()};
  std::map<s64, std::string> camera_owner;
  s64 expected_handoffs = 0, handoffs_before = 0;
  for (size_t k = 0; k < orphaned.size(); k++) {
    const Cluster_Bot& bot = bots.bots()[size_t(orphaned[k])];
    std::istringstream camera(cluster.sql("SELECT floor(camera_x / " + std::to_string(CHUNK_IN_PIXELS) +
                                          ") || ' ' || floor(camera_y / " + std::to_string(CHUNK_IN_PIXELS) +
                                          ") FROM users WHERE id = " + std::to_string(bot.player)));
    s64 chunk_x = 0, chunk_y = 0;
    ASSERT_TRUE(camera >> chunk_x >> chunk_y) << bot.name;
    ASSERT_TRUE(owners_now.count({chunk_x, chunk_y})) << bot.name << " (" << chunk_x << ", " << chunk_y << ")";
    camera_owner[bot.index] = owners_now.at({chunk_x, chunk_y});
    if (camera_owner[bot.index] != node_of_endpoint.at(survivors[k % survivors.size()])) expected_handoffs++;
    handoffs_before += bot.handoffs;
  }
  ASSERT_TRUE(bots.log_in_again(orphaned, survivors, CLIENTS_STEP_SECONDS)) << bots.error();
  s64 handoffs_after = 0;
  for (s64 index : orphaned) {
    const Cluster_Bot& bot = bots.bots()[size_t(index)];
    EXPECT_EQ(bots.node_of(bot), camera_owner.at(index)) << bot.name;
    EXPECT_EQ(bot.player_changes, 0) << bot.name << " kept one player id";
    EXPECT_EQ(bot.owner_unavailable, 0) << bot.name;
    handoffs_after += bot.handoffs;
  }
  EXPECT_EQ(handoffs_after - handoffs_before, expected_handoffs);
  EXPECT_EQ(clients_chunk_owners(clients_units(cluster)), owners_now) << "no unit moved meanwhile";
  std::printf("cluster clients: %zu bots of the killed node logged in again, %lld of them handed off\n",
              orphaned.size(), (long long)expected_handoffs);

  const double bots_wall = cluster_now() - started_bots, bots_cpu = cluster.cpu_seconds() - cpu_before_bots;
  const std::map<std::string, int> codes = cluster.stop_all(30);
  for (const std::string id : {"a", "c"}) EXPECT_EQ(codes.at(id), 0) << id << "\n" << cluster.output(id);
  std::printf("cluster clients: %lld bots, %lld hand-offs; bots wall %.1f s, processor %.1f s; whole wall %.1f s, "
              "processor %.1f s\n",
              (long long)bot_count, (long long)handoffs, bots_wall, bots_cpu, cluster_now() - wall_started,
              cluster.cpu_seconds() - cpu_started);
}

}  // namespace
}  // namespace cluster_clients_test
