// Real server processes as cluster nodes on 127.0.0.1/.2/.3 sharing the test's database: a node
// that starts while another already simulates joins it at one exact tick with the same world
// clock, the nodes then never drift more than a tick apart, and a new game day is made durable on
// every node before its first tick, a failed fence stopping the node and holding the others.
// The nodes start on a fresh world, and the control node places its units across them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/simulation/simulation_tick.h"
#include "generated/records.h"
#include "game/world/coordinates.h"
#include "support/cluster_fixture.h"
#include "support/test_client/test_client.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double LOCK_STEP_START_SECONDS = 60;  // a sanitizer build starts slowly
// Hydration, then admission steps that are retried 2 s apart.
constexpr double LOCK_STEP_JOIN_SECONDS = 40;
constexpr double LOCK_STEP_SAMPLE_SECONDS = 30;
// A failed node's lease is dropped at its exit or, at the latest, expires after 10 s.
constexpr double LOCK_STEP_RELEASE_SECONDS = 30;
const std::string LOCK_STEP_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191a";
const std::string LOCK_STEP_TICK = "torvane_server_simulation_tick";
const std::string LOCK_STEP_LIVE = "torvane_cluster_nodes{state=\"database_live\"}";
const std::string LOCK_STEP_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string LOCK_STEP_FENCE_FAILED = "Pre-day-boundary durable write fence failed tick=";

// One sample's value on a metrics page, -1 when absent.
s64 lock_step_sample(const std::string& page, const std::string& sample) {
  for (const std::string& line : lines_of(page))
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ')
      return std::stoll(line.substr(sample.size() + 1));
  return -1;
}

s64 lock_step_tick(Cluster_Fixture& cluster, const std::string& id) {
  return lock_step_sample(cluster.metrics_page(id), LOCK_STEP_TICK);
}

class Cluster_Lock_Step : public Migrated_Database_Test {};

TEST_F(Cluster_Lock_Step, AJoiningNodeAdoptsOneTickAndTheNodesStayWithinOneTick) {
  // a starts alone on a fresh world; the control node then gives b, and later c, a unit of it.
  Cluster_Fixture cluster(database_url(), LOCK_STEP_SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2");
  cluster.add("c", "127.0.0.3");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  // b starts once a holds its lease: a, the lower id prefix, is then the one admitted alone.
  ASSERT_TRUE(cluster.wait_for_output("a", "Game node lease acquired node=a ", LOCK_STEP_START_SECONDS))
      << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("a", LOCK_STEP_ADMITTED, LOCK_STEP_START_SECONDS))
      << cluster.node("a").process->output();
  EXPECT_EQ(cluster.count_output("a", "Game node admission requested a common tick boundary"), 0);

  ASSERT_TRUE(cluster.wait_for_output("b", LOCK_STEP_ADMITTED, LOCK_STEP_START_SECONDS + LOCK_STEP_JOIN_SECONDS))
      << cluster.node("b").process->output();
  const std::string b_output = cluster.node("b").process->output();
  const size_t requested = b_output.find("Game node admission requested a common tick boundary from 1 active nodes.");
  ASSERT_NE(requested, std::string::npos) << b_output;
  EXPECT_LT(requested, b_output.find(LOCK_STEP_ADMITTED)) << b_output;
  const s64 joined = cluster_number_after(b_output, LOCK_STEP_ADMITTED);
  ASSERT_GE(joined, 0) << b_output;
  EXPECT_TRUE(cluster.wait_for_output("a", "Game node b joined the simulation at tick " + std::to_string(joined) + ".",
                                      LOCK_STEP_JOIN_SECONDS))
      << cluster.node("a").process->output();

  // Reading a, then b, then a again brackets a's tick at the moment b was read, so b may lie at
  // most one tick outside [a before, a after].
  s64 first_tick = -1, last_tick = -1, samples = 0;
  const double sampling_ends = cluster_now() + LOCK_STEP_SAMPLE_SECONDS;
  for (int i = 0; i < 1000 && cluster_now() < sampling_ends; i++) {
    const s64 a_before = lock_step_tick(cluster, "a");
    const s64 b_tick = lock_step_tick(cluster, "b");
    const s64 a_after = lock_step_tick(cluster, "a");
    ASSERT_TRUE(a_before >= 0 && b_tick >= 0 && a_after >= 0) << "a metrics page could not be read";
    EXPECT_GE(b_tick, a_before - 1) << "sample " << i;
    EXPECT_LE(b_tick, a_after + 1) << "sample " << i;
    if (first_tick < 0) first_tick = b_tick;
    last_tick = b_tick;
    samples++;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(samples, 20);
  // Both kept simulating; a sanitizer build on a loaded machine still manages several ticks a second.
  EXPECT_GT(last_tick - first_tick, 100) << "from " << first_tick << " to " << last_tick;

  // A third node aligns on a tick both a and b completed, and refuses to join when the clocks
  // they report at that tick differ by more than 1e-6.
  ASSERT_TRUE(cluster.start("c", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("c", LOCK_STEP_ADMITTED, LOCK_STEP_START_SECONDS + LOCK_STEP_JOIN_SECONDS))
      << cluster.node("c").process->output();
  const std::string c_output = cluster.node("c").process->output();
  EXPECT_NE(c_output.find("Game node admission requested a common tick boundary from 2 active nodes."),
            std::string::npos)
      << c_output;
  EXPECT_EQ(c_output.find("active nodes disagreed on the world clock"), std::string::npos) << c_output;
  const s64 probed = cluster_number_after(c_output, LOCK_STEP_ADMITTED);
  EXPECT_GT(probed, last_tick);
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(cluster.wait_for_output(id, "Game node c joined the simulation at tick " + std::to_string(probed) + ".",
                                        LOCK_STEP_JOIN_SECONDS))
        << id << "\n"
        << cluster.node(id).process->output();
  }

  // Players logging in on two nodes see the same stored topology, byte for byte. Every node
  // republishes its units' measured costs every 2 s without a new topology revision, so the
  // store holds them as they are from here on.
  sql(cluster_keep_unit_costs_sql());
  std::vector<std::vector<u8>> snapshots;
  u64 account = 801;
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    Cluster_Node& node = cluster.node(id);
    // A login goes to the node owning the player's camera: each camera lies in a unit of its node.
    s64 chunk_x = 0, chunk_y = 0;
    std::istringstream(sql(std::string("SELECT min_x || ' ' || min_y FROM simulation_units WHERE owner_node_id = '") +
                           id + "' ORDER BY id LIMIT 1")) >>
        chunk_x >> chunk_y;
    sql(cluster_player_account_sql(std::string("player_") + id, account++, f32(chunk_x * CHUNK_IN_PIXELS + 100),
                                   f32(chunk_y * CHUNK_IN_PIXELS + 100)));
    Test_Client client;
    ASSERT_TRUE(client.connect(server_game_port(node.env), 10.0, node.host));
    client.send_hello();
    client.next_message();
    client.send_login(std::string("player_") + id, "pw");
    std::vector<u8> snapshot;
    for (int i = 0; i < 50 && snapshot.empty(); i++) {
      std::vector<u8> message = client.next_message();
      if (message.empty()) break;
      if (message[0] == u8(PACKET_TYPE::TOPOLOGY_SNAPSHOT)) snapshot = message;
    }
    ASSERT_FALSE(snapshot.empty()) << node.process->output();
    snapshots.push_back(snapshot);
  }
  EXPECT_EQ(snapshots[0], snapshots[1]);

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
  }
}

// Five game seconds before the first day ends.
constexpr f64 LOCK_STEP_STORED_CLOCK = 86400.0 - 5.0;

struct Lock_Step_Page {
  s64 tick = -1;
  s64 database_live = -1;
};

Lock_Step_Page lock_step_page(Cluster_Fixture& cluster, const std::string& id) {
  const std::string text = cluster.metrics_page(id);
  return {lock_step_sample(text, LOCK_STEP_TICK), lock_step_sample(text, LOCK_STEP_LIVE)};
}

// The tick whose completion comes right before the first tick of the new day, as the server
// advances the clock from the stored one.
s64 lock_step_last_tick_of_day(s64 first_tick) {
  s64 tick = first_tick;
  const f64 per_tick = simulation_fixed_step() * 60.0;
  for (f64 clock = LOCK_STEP_STORED_CLOCK;
       tick < first_tick + 1000 && std::floor((clock + per_tick) / 86400.0) == std::floor(clock / 86400.0);
       clock += per_tick)
    tick++;
  return tick;
}

class Cluster_Lock_Step_Day : public Migrated_Database_Test {
 protected:
  // Three nodes, each owning units and holding its ticks, with the world clock stored just before
  // the day ends; c also gets `c_faults`. The units are placed by a first run of the three on a
  // fresh world, which quits once all are admitted; placement needs ticks, so the held run comes
  // second. Returns once all three are admitted again (the tick they were admitted at in
  // `admitted`), or false.
  bool start_held_cluster(Cluster_Fixture& cluster, const std::string& c_faults, s64& admitted) {
    cluster.add("a", "127.0.0.1");
    cluster.add("b", "127.0.0.2");
    cluster.add("c", "127.0.0.3");
    // a registers first, so it keeps the lowest id prefix and is admitted first in both runs.
    cluster.start("a", {"b", "c"});
    if (!cluster.wait_for_output("a", "Game node lease acquired node=a ", LOCK_STEP_START_SECONDS)) {
      ADD_FAILURE() << cluster.node("a").process->output();
      return false;
    }
    cluster.start("b", {"a", "c"});
    cluster.start("c", {"a", "b"});
    for (const char* id : {"a", "b", "c"}) {
      if (!cluster.wait_for_metric(id, LOCK_STEP_LIVE, "3", LOCK_STEP_START_SECONDS + 2 * LOCK_STEP_JOIN_SECONDS)) {
        ADD_FAILURE() << id << "\n" << cluster.node(id).process->output();
        return false;
      }
    }
    std::map<std::string, int> codes = cluster.stop_all(30);
    for (const char* id : {"a", "b", "c"}) {
      if (codes[id] != 0) {
        ADD_FAILURE() << id << "\n" << cluster.node(id).process->output();
        return false;
      }
    }
    if (sql("SELECT count(DISTINCT owner_node_id) FROM simulation_units") != "3") {
      ADD_FAILURE() << "the first run left a node without units";
      return false;
    }
    sql("UPDATE world_clock SET elapsed_game_seconds = " + std::to_string(LOCK_STEP_STORED_CLOCK) + " WHERE id = 1");

    const std::string hold = "hold_simulation_ticks\n";
    cluster.start("a", {"b", "c"}, hold);
    if (!cluster.wait_for_output("a", "Game node lease acquired node=a ", LOCK_STEP_START_SECONDS)) {
      ADD_FAILURE() << cluster.node("a").process->output();
      return false;
    }
    cluster.start("b", {"a", "c"}, hold);
    cluster.start("c", {"a", "b"}, hold + c_faults);
    if (!cluster.wait_for_output("c", LOCK_STEP_ADMITTED, LOCK_STEP_START_SECONDS + 2 * LOCK_STEP_JOIN_SECONDS)) {
      ADD_FAILURE() << cluster.node("c").process->output();
      return false;
    }
    // Nobody ticked: all three were admitted at a's first tick, with a's clock.
    admitted = cluster_number_after(cluster.node("c").process->output(), LOCK_STEP_ADMITTED);
    for (const char* id : {"a", "b", "c"}) {
      EXPECT_EQ(cluster_number_after(cluster.node(id).process->output(), LOCK_STEP_ADMITTED), admitted)
          << id << "\n"
          << cluster.node(id).process->output();
      if (!cluster.wait_for_metric(id, LOCK_STEP_LIVE, "3", LOCK_STEP_JOIN_SECONDS)) {
        ADD_FAILURE() << id << "\n" << cluster.node(id).process->output();
        return false;
      }
    }
    return true;
  }
};

// Reads a, then the others, then a again: a's tick at the moment another was read lies between
// the two readings of a, so the other may lie at most one tick outside them.
void lock_step_expect_within_one_tick(Cluster_Fixture& cluster, const std::vector<std::string>& others, int samples) {
  for (int i = 0; i < samples; i++) {
    const s64 a_before = lock_step_tick(cluster, "a");
    std::vector<s64> ticks;
    for (const std::string& id : others) ticks.push_back(lock_step_tick(cluster, id));
    const s64 a_after = lock_step_tick(cluster, "a");
    for (size_t k = 0; k < others.size(); k++) {
      EXPECT_GE(ticks[k], a_before - 1) << others[k] << " sample " << i;
      EXPECT_LE(ticks[k], a_after + 1) << others[k] << " sample " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(Cluster_Lock_Step_Day, ThreeNodesFenceTheNewDayAndGoOnTogether) {
  Cluster_Fixture cluster(database_url(), LOCK_STEP_SECRET_HEX);
  s64 admitted = -1;
  ASSERT_TRUE(start_held_cluster(cluster, "", admitted));
  const s64 last_of_day = lock_step_last_tick_of_day(admitted);
  for (const char* id : {"a", "b", "c"}) cluster.set_faults(id, "");

  // Each completes the day's last tick only after its fence held, and none leaves the cluster.
  bool all_in_new_day = false;
  const double ends = cluster_now() + LOCK_STEP_RELEASE_SECONDS;
  for (int i = 0; i < 1000 && !all_in_new_day && cluster_now() < ends; i++) {
    all_in_new_day = true;
    for (const char* id : {"a", "b", "c"}) {
      Lock_Step_Page page = lock_step_page(cluster, id);
      EXPECT_EQ(page.database_live, 3) << id;
      all_in_new_day = all_in_new_day && page.tick > last_of_day + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(all_in_new_day) << cluster.node("a").process->output();
  lock_step_expect_within_one_tick(cluster, {"b", "c"}, 10);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(cluster.count_output(id, LOCK_STEP_FENCE_FAILED), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
  }
  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
}

TEST_F(Cluster_Lock_Step_Day, AFailedFenceStopsItsNodeAndNoOtherPassesThatTickWhileItIsLive) {
  Cluster_Fixture cluster(database_url(), LOCK_STEP_SECRET_HEX);
  s64 admitted = -1;
  ASSERT_TRUE(start_held_cluster(cluster, "fail_day_boundary_fence\n", admitted));
  const s64 last_of_day = lock_step_last_tick_of_day(admitted);
  cluster.set_faults("a", "");
  cluster.set_faults("b", "");
  cluster.set_faults("c", "fail_day_boundary_fence\n");

  // a and b, until both count only each other as database live and have entered the new day.
  std::vector<std::pair<Lock_Step_Page, Lock_Step_Page>> pages;
  bool moved_on = false;
  const double ends = cluster_now() + LOCK_STEP_RELEASE_SECONDS;
  for (int i = 0; i < 1000 && !moved_on && cluster_now() < ends; i++) {
    pages.emplace_back(lock_step_page(cluster, "a"), lock_step_page(cluster, "b"));
    const auto& [a, b] = pages.back();
    moved_on = a.database_live == 2 && b.database_live == 2 && a.tick > last_of_day + 1 && b.tick > last_of_day + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // c's fence failed at the last tick of the day, and c stopped.
  const std::string c_output = cluster.node("c").process->output();
  EXPECT_NE(c_output.find(LOCK_STEP_FENCE_FAILED + std::to_string(last_of_day) + " pending=true."), std::string::npos)
      << c_output;
  EXPECT_EQ(cluster.node("c").process->wait_exit(LOCK_STEP_RELEASE_SECONDS), 1) << c_output;
  // While a or b still counted c among the database-live nodes (one page holds both values of
  // one frame), neither passed that tick; then both fenced the day themselves and went on.
  ASSERT_TRUE(moved_on) << cluster.node("a").process->output();
  bool held_at_the_day_end = false;
  for (const auto& [a, b] : pages) {
    for (const Lock_Step_Page& page : {a, b}) {
      if (page.database_live == 3) {
        EXPECT_LE(page.tick, last_of_day);
      }
      held_at_the_day_end = held_at_the_day_end || (page.database_live == 3 && page.tick == last_of_day);
    }
  }
  EXPECT_TRUE(held_at_the_day_end) << "no page caught a node waiting at tick " << last_of_day;
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(cluster.count_output(id, LOCK_STEP_FENCE_FAILED), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
  }
  lock_step_expect_within_one_tick(cluster, {"b"}, 10);

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
}

}  // namespace
