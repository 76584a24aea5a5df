// Real server processes as cluster nodes on 127.0.0.1/.2 sharing the test's database: a unit of
// the second node that costs too much is split there on the control node's request, and a world
// of one chunk grows its root when a second node has nothing to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "networking/messages.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double SPLIT_START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double SPLIT_STEP_SECONDS = 60;   // a placement cycle, a hydration, an admission
const std::string SPLIT_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191c";
const std::string SPLIT_TICK = "torvane_server_simulation_tick";
const std::string SPLIT_UNITS = "torvane_server_simulation_units";
const std::string SPLIT_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string SPLIT_FAILED_CLOSED = "Simulation paused after ambiguous";
const std::string SPLIT_REPARENTED = "Reparented the SimulationUnit tree at topology revision ";

// The store's published costs stay as the test set them: a node's renewal rewrites them every
// 2 s with what it measured. A split or merge (the size changes) divides or sums them as usual.
const std::string SPLIT_PIN_COSTS = R"SQL(
CREATE FUNCTION test_pin_unit_costs() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.size = OLD.size AND current_setting('test.set_costs', true) IS DISTINCT FROM 'on' THEN
    NEW.tick_cost_us := OLD.tick_cost_us;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER test_pin_unit_costs BEFORE UPDATE ON simulation_units
  FOR EACH ROW EXECUTE FUNCTION test_pin_unit_costs();)SQL";

// Polls until `done` holds; false when the time ran out first.
template <typename Done>
bool split_poll(Done done, double seconds, int sleep_ms = 20) {
  const double ends = cluster_now() + seconds;
  for (int i = 0; i < 100000 && cluster_now() < ends; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
  return done();
}

// One node ticks: its gauge shows a tick above zero.
bool split_ticking(Cluster_Fixture& cluster, const std::string& id) {
  return split_poll([&] { return cluster.metric_number(id, SPLIT_TICK) > 0; }, SPLIT_START_SECONDS, 50);
}

// A TOPOLOGY_SNAPSHOT as its revision and one line per unit ("id epoch ready min_x min_y size
// cost owner", in id order); revision 0 when the bytes are not a whole snapshot.
struct Split_Snapshot {
  u64 revision = 0;
  std::vector<std::string> units;
};

template <typename T>
bool split_take(const std::vector<u8>& bytes, size_t& at, T* value) {
  if (bytes.size() - at < sizeof(T)) return false;
  std::memcpy(value, bytes.data() + at, sizeof(T));
  at += sizeof(T);
  return true;
}

Split_Snapshot split_decode_snapshot(const std::vector<u8>& bytes) {
  Split_Snapshot out;
  if (bytes.empty() || bytes[0] != u8(PACKET_TYPE::TOPOLOGY_SNAPSHOT)) return out;
  size_t at = 1;
  u64 revision = 0;
  s64 count = 0;
  if (!split_take(bytes, at, &revision) || !split_take(bytes, at, &count) || count < 0 || count > 4096) return out;
  for (s64 i = 0; i < count; i++) {
    u64 id = 0, epoch = 0, cost = 0;
    u8 ready = 0;
    s64 min_x = 0, min_y = 0, size = 0, owner_bytes = 0;
    if (!split_take(bytes, at, &id) || !split_take(bytes, at, &epoch) || !split_take(bytes, at, &ready) ||
        !split_take(bytes, at, &min_x) || !split_take(bytes, at, &min_y) || !split_take(bytes, at, &size) ||
        !split_take(bytes, at, &cost) || !split_take(bytes, at, &owner_bytes) || owner_bytes < 0 ||
        static_cast<size_t>(owner_bytes) > bytes.size() - at) {
      return {};
    }
    const std::string owner(reinterpret_cast<const char*>(bytes.data() + at), static_cast<size_t>(owner_bytes));
    at += static_cast<size_t>(owner_bytes);
    std::ostringstream line;
    line << id << ' ' << epoch << ' ' << int(ready) << ' ' << min_x << ' ' << min_y << ' ' << size << ' ' << cost
         << ' ' << owner;
    out.units.push_back(line.str());
  }
  if (at != bytes.size()) return {};
  std::sort(out.units.begin(), out.units.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a) < std::stoull(b);
  });
  out.revision = revision;
  return out;
}

// The last snapshot the client holds of that revision (revision 0 when none).
Split_Snapshot split_snapshot_of(const Test_Client& client, u64 revision) {
  Split_Snapshot found;
  for (const std::vector<u8>& message : client.pending()) {
    Split_Snapshot snapshot = split_decode_snapshot(message);
    if (snapshot.revision == revision) found = snapshot;
  }
  return found;
}

struct Split_Unit {
  u64 id = 0;
  std::string owner;
  s64 min_x = 0, min_y = 0, size = 0;
  bool ready = false;
};

class Cluster_Split : public Migrated_Database_Test {
 protected:
  // The store's units in id order, with the topology revision they belong to (one statement).
  std::vector<Split_Unit> units(u64* revision = nullptr) {
    const std::string text = sql(
        "SELECT (SELECT topology_revision FROM world_topology WHERE id = 1) || ' ' || coalesce(string_agg(id || ' ' "
        "|| coalesce(owner_node_id, '-') || ' ' || min_x || ' ' || min_y || ' ' || size || ' ' || ready::int, ' ' "
        "ORDER BY id), '') FROM simulation_units");
    std::istringstream in(text);
    u64 stored_revision = 0;
    in >> stored_revision;
    if (revision) *revision = stored_revision;
    std::vector<Split_Unit> out;
    Split_Unit unit;
    int ready = 0;
    while (in >> unit.id >> unit.owner >> unit.min_x >> unit.min_y >> unit.size >> ready) {
      unit.ready = ready != 0;
      out.push_back(unit);
    }
    return out;
  }
  // The store's units as the snapshot lines, in id order.
  std::vector<std::string> stored_snapshot_units() {
    const std::string text =
        sql("SELECT string_agg(id || ' ' || authority_epoch || ' ' || ready::int || ' ' || min_x || ' ' || min_y || "
            "' ' || size || ' ' || tick_cost_us || ' ' || coalesce(owner_node_id, ''), E'\\n' ORDER BY id) FROM "
            "simulation_units");
    return lines_of(text);
  }
  static std::vector<Split_Unit> owned_by(const std::vector<Split_Unit>& all, const std::string& owner) {
    std::vector<Split_Unit> out;
    for (const Split_Unit& unit : all)
      if (unit.owner == owner) out.push_back(unit);
    return out;
  }
};

// Both nodes log a player in; the clients then collect what their node sends.
std::unique_ptr<Test_Client> split_player(Cluster_Fixture& cluster, const std::string& id) {
  Cluster_Node& node = cluster.node(id);
  auto client = std::make_unique<Test_Client>();
  if (!client->connect(server_game_port(node.env), 10.0, node.host)) return nullptr;
  client->send_hello();
  client->send_login("player_" + id, "pw");
  return client;
}

// The world square is 4 chunks wide, so the root a bootstraps has side 4. When b joins, the
// control node a splits it for want of a unit to give, and b is given one of side 2; its cost,
// set above what one worker carries, then makes a ask b to split it.
TEST_F(Cluster_Split, AUnitOfTheSecondNodeThatCostsTooMuchSplitsThereAndEveryPlayerSeesTheNewTopology) {
  sql("UPDATE world_topology SET size = 4 WHERE id = 1");
  sql(SPLIT_PIN_COSTS);
  Cluster_Fixture cluster(database_url(), SPLIT_SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2").env.push_back("QUORLS_WORLD_DIGEST=digest.txt");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(split_ticking(cluster, "a")) << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("b", SPLIT_ADMITTED, SPLIT_START_SECONDS + SPLIT_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();

  // a split its root into four units of side 2 and gave b one of them.
  u64 revision = 0;
  std::vector<Split_Unit> before;
  ASSERT_TRUE(split_poll(
      [&] {
        before = units(&revision);
        return before.size() == 4 && owned_by(before, "b").size() == 1 && owned_by(before, "b")[0].ready;
      },
      SPLIT_STEP_SECONDS))
      << cluster.node("a").process->output();
  const Split_Unit parent = owned_by(before, "b")[0];
  ASSERT_EQ(parent.size, 2);

  // A login goes to the node owning the player's camera.
  const Split_Unit home_a = owned_by(before, "a")[0];
  sql(cluster_player_account_sql("player_a", 801, f32(home_a.min_x * CHUNK_IN_PIXELS + 100),
                                 f32(home_a.min_y * CHUNK_IN_PIXELS + 100)));
  sql(cluster_player_account_sql("player_b", 802, f32(parent.min_x * CHUNK_IN_PIXELS + 100),
                                 f32(parent.min_y * CHUNK_IN_PIXELS + 100)));
  std::unique_ptr<Test_Client> player_a = split_player(cluster, "a");
  std::unique_ptr<Test_Client> player_b = split_player(cluster, "b");
  ASSERT_TRUE(player_a && player_b);
  std::vector<Test_Client*> players = {player_a.get(), player_b.get()};
  // Logged in: each holds the snapshot of the topology as it is now.
  ASSERT_TRUE(pump_clients_until(
      players,
      [&] {
        return split_snapshot_of(*player_a, revision).revision != 0 &&
               split_snapshot_of(*player_b, revision).revision != 0;
      },
      30));

  sql("BEGIN; SET LOCAL test.set_costs = 'on'; UPDATE simulation_units SET tick_cost_us = CASE WHEN id = " +
      std::to_string(parent.id) + " THEN 4000 ELSE 100 END; COMMIT;");

  std::vector<Split_Unit> after;
  u64 split_revision = 0;
  double next_read = 0;  // the clients are serviced every millisecond, the store read less often
  ASSERT_TRUE(pump_clients_until(
      players,
      [&] {
        if (cluster_now() < next_read) return false;
        next_read = cluster_now() + 0.02;
        after = units(&split_revision);
        return after.size() == 7;
      },
      SPLIT_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();
  EXPECT_EQ(split_revision, revision + 1);
  // The parent keeps its id as the south-west quarter; the three new ones are east, north and
  // north-east of it, all b's and ready.
  const std::vector<Split_Unit> quarters = owned_by(after, "b");
  ASSERT_EQ(quarters.size(), 4u);
  std::set<std::string> squares;
  std::set<u64> quarter_ids;
  for (const Split_Unit& unit : quarters) {
    EXPECT_EQ(unit.size, 1) << unit.id;
    EXPECT_TRUE(unit.ready) << unit.id;
    squares.insert(std::to_string(unit.min_x - parent.min_x) + "," + std::to_string(unit.min_y - parent.min_y) +
                   (unit.id == parent.id ? " kept" : ""));
    quarter_ids.insert(unit.id);
  }
  EXPECT_EQ(squares, (std::set<std::string>{"0,0 kept", "1,0", "0,1", "1,1"}));
  EXPECT_EQ(owned_by(after, "a").size(), 3u);

  // b runs exactly those four, a its three; the players on both nodes are sent the split's
  // topology, which is the store's.
  EXPECT_TRUE(cluster.wait_for_metric("b", SPLIT_UNITS, "4", SPLIT_STEP_SECONDS));
  EXPECT_EQ(cluster.metric("a", SPLIT_UNITS), "3");
  EXPECT_TRUE(pump_clients_until(
      players,
      [&] {
        return split_snapshot_of(*player_a, split_revision).revision != 0 &&
               split_snapshot_of(*player_b, split_revision).revision != 0;
      },
      30))
      << "a's player: " << (split_snapshot_of(*player_a, split_revision).revision != 0)
      << " b's player: " << (split_snapshot_of(*player_b, split_revision).revision != 0);
  const std::vector<std::string> stored = stored_snapshot_units();
  EXPECT_EQ(split_snapshot_of(*player_a, split_revision).units, stored);
  EXPECT_EQ(split_snapshot_of(*player_b, split_revision).units, stored);

  // Both keep ticking together, nothing failed closed, and b's quit digest files every creature
  // under one of the quarters, as the store does.
  const s64 b_tick = cluster.metric_number("b", SPLIT_TICK);
  EXPECT_TRUE(split_poll([&] { return cluster.metric_number("b", SPLIT_TICK) > b_tick + 20; }, 10));
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(cluster.metric(id, "torvane_server_topology_failed_closed"), "0") << id;
  }
  player_a.reset();
  player_b.reset();
  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, SPLIT_FAILED_CLOSED), 0) << id;
  }
  std::map<std::string, std::string> digest_units;
  for (const std::string& line : lines_of(read_file(cluster.node("b").process->path("digest.txt")))) {
    if (line.rfind("entities ", 0) != 0) continue;
    const s64 id = cluster_number_after(line, " id=");
    const s64 unit = cluster_number_after(line, " simulation_unit_id=");
    EXPECT_TRUE(quarter_ids.count(static_cast<u64>(unit))) << line;
    digest_units[std::to_string(id)] = std::to_string(unit);
  }
  std::map<std::string, std::string> stored_units;
  std::string ids;
  for (u64 id : quarter_ids) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  for (const std::string& line : lines_of(sql("SELECT string_agg(id || ' ' || simulation_unit_id, E'\\n') FROM "
                                               "entities WHERE NOT deleted AND simulation_unit_id IN (" +
                                               ids + ")"))) {
    std::istringstream in(line);
    std::string id, unit;
    in >> id >> unit;
    stored_units[id] = unit;
  }
  EXPECT_FALSE(digest_units.empty());
  EXPECT_EQ(digest_units, stored_units);
}

// The world square is one chunk, so the root a bootstraps is one chunk as well. When b joins,
// no unit can be split or spared, so a grows the world: three new units of one chunk beside the
// old square, which a hydrates and of which b is then given one.
TEST_F(Cluster_Split, AOneChunkWorldGrowsItsRootWhenASecondNodeHasNothingAndEveryUnitTicks) {
  sql("UPDATE world_topology SET size = 1 WHERE id = 1");
  Cluster_Fixture cluster(database_url(), SPLIT_SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(split_ticking(cluster, "a")) << cluster.node("a").process->output();
  u64 revision = 0;
  const std::vector<Split_Unit> root = units(&revision);
  ASSERT_EQ(root.size(), 1u);
  ASSERT_EQ(root[0].size, 1);
  ASSERT_TRUE(cluster.start("b", {"a"}));

  ASSERT_TRUE(cluster.wait_for_output("a", SPLIT_REPARENTED, SPLIT_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();
  EXPECT_EQ(cluster.count_output("a", SPLIT_REPARENTED + std::to_string(revision + 1) + "."), 1)
      << cluster.node("a").process->output();
  EXPECT_EQ(cluster.count_output("b", SPLIT_REPARENTED), 0);
  EXPECT_EQ(sql("SELECT min_x || ' ' || min_y || ' ' || size FROM world_topology WHERE id = 1"), "-1 -1 2");

  // a hydrates the three new units and marks them ready; the control node then gives b one.
  ASSERT_TRUE(cluster.wait_for_output("b", SPLIT_ADMITTED, SPLIT_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();
  std::vector<Split_Unit> grown;
  ASSERT_TRUE(split_poll(
      [&] {
        grown = units();
        bool ready = grown.size() == 4;
        for (const Split_Unit& unit : grown) ready = ready && unit.ready;
        return ready && owned_by(grown, "b").size() == 1;
      },
      SPLIT_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();
  std::set<std::string> squares;
  for (const Split_Unit& unit : grown) {
    EXPECT_EQ(unit.size, 1) << unit.id;
    squares.insert(std::to_string(unit.min_x) + "," + std::to_string(unit.min_y) +
                   (unit.id == root[0].id ? " root" : ""));
  }
  EXPECT_EQ(squares, (std::set<std::string>{"-1,-1 root", "0,-1", "-1,0", "0,0"}));
  EXPECT_EQ(owned_by(grown, "a").size(), 3u);
  EXPECT_TRUE(cluster.wait_for_metric("a", SPLIT_UNITS, "3", SPLIT_STEP_SECONDS));
  EXPECT_TRUE(cluster.wait_for_metric("b", SPLIT_UNITS, "1", SPLIT_STEP_SECONDS));

  // Both run their units: the ticks go on, within a tick of each other.
  s64 first[2] = {cluster.metric_number("a", SPLIT_TICK), cluster.metric_number("b", SPLIT_TICK)};
  EXPECT_TRUE(split_poll(
      [&] {
        return cluster.metric_number("a", SPLIT_TICK) > first[0] + 20 &&
               cluster.metric_number("b", SPLIT_TICK) > first[1] + 20;
      },
      10));
  const s64 a_before = cluster.metric_number("a", SPLIT_TICK);
  const s64 b_tick = cluster.metric_number("b", SPLIT_TICK);
  const s64 a_after = cluster.metric_number("a", SPLIT_TICK);
  EXPECT_GE(b_tick, a_before - 1);
  EXPECT_LE(b_tick, a_after + 1);
  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, SPLIT_FAILED_CLOSED), 0) << id;
  }
}

}  // namespace
