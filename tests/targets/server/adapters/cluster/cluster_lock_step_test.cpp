// Real server processes as cluster nodes on 127.0.0.1/.2/.3 sharing the test's database: a node
// that starts while another already simulates joins it at one exact tick with the same world
// clock, the nodes then never drift more than a tick apart, and a new game day is made durable on
// every node before its first tick, a failed fence stopping the node and holding the others.
// Each node owns units in the store before it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "game/simulation/simulation_tick.h"
#include "support/cluster_fixture.h"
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

double lock_step_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The number right after `prefix` in the text (its first occurrence), -1 when absent.
s64 lock_step_number_after(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  at += prefix.size();
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  return end == at ? -1 : std::stoll(text.substr(at, end - at));
}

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
  // a owns two units, b one; c, started last, only probes the others' clocks.
  sql(cluster_unit_owners_sql({"a", "a", "b", "c"}));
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
  const s64 joined = lock_step_number_after(b_output, LOCK_STEP_ADMITTED);
  ASSERT_GE(joined, 0) << b_output;
  EXPECT_TRUE(cluster.wait_for_output("a", "Game node b joined the simulation at tick " + std::to_string(joined) + ".",
                                      LOCK_STEP_JOIN_SECONDS))
      << cluster.node("a").process->output();

  // Reading a, then b, then a again brackets a's tick at the moment b was read, so b may lie at
  // most one tick outside [a before, a after].
  s64 first_tick = -1, last_tick = -1, samples = 0;
  const double sampling_ends = lock_step_now() + LOCK_STEP_SAMPLE_SECONDS;
  for (int i = 0; i < 1000 && lock_step_now() < sampling_ends; i++) {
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
  const s64 probed = lock_step_number_after(c_output, LOCK_STEP_ADMITTED);
  EXPECT_GT(probed, last_tick);
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(cluster.wait_for_output(id, "Game node c joined the simulation at tick " + std::to_string(probed) + ".",
                                        LOCK_STEP_JOIN_SECONDS))
        << id << "\n"
        << cluster.node(id).process->output();
  }

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
  }
}

struct Lock_Step_Page {
  s64 tick = -1;
  s64 database_live = -1;
};

TEST_F(Cluster_Lock_Step, EveryNodeFencesTheNewDayAndAFailedFenceHoldsTheOthersUntilItLeaves) {
  // Five game seconds before the first day ends.
  constexpr f64 STORED_CLOCK = 86400.0 - 5.0;
  sql(cluster_unit_owners_sql({"a", "a", "b", "c"}));
  sql("UPDATE world_clock SET elapsed_game_seconds = " + std::to_string(STORED_CLOCK) + " WHERE id = 1");
  Cluster_Fixture cluster(database_url(), LOCK_STEP_SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2");
  cluster.add("c", "127.0.0.3");
  // Every node holds its ticks until all three are admitted, so the day ends with all of them.
  const std::string hold = "hold_simulation_ticks\n";
  ASSERT_TRUE(cluster.start("a", {"b", "c"}, hold));
  ASSERT_TRUE(cluster.wait_for_output("a", "Game node lease acquired node=a ", LOCK_STEP_START_SECONDS))
      << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a", "c"}, hold));
  ASSERT_TRUE(cluster.start("c", {"a", "b"}, hold + "fail_day_boundary_fence\n"));
  ASSERT_TRUE(cluster.wait_for_output("c", LOCK_STEP_ADMITTED, LOCK_STEP_START_SECONDS + 2 * LOCK_STEP_JOIN_SECONDS))
      << cluster.node("c").process->output();
  const s64 admitted = lock_step_number_after(cluster.node("c").process->output(), LOCK_STEP_ADMITTED);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(lock_step_number_after(cluster.node(id).process->output(), LOCK_STEP_ADMITTED), admitted) << id;
    EXPECT_TRUE(cluster.wait_for_metric(id, LOCK_STEP_LIVE, "3", LOCK_STEP_JOIN_SECONDS)) << id;
  }

  // The tick whose completion comes right before the first tick of the new day, as the server
  // advances the clock.
  s64 last_of_day = admitted;
  for (f64 clock = STORED_CLOCK; std::floor((clock + simulation_fixed_step() * 60.0) / 86400.0) == std::floor(clock / 86400.0);
       clock += simulation_fixed_step() * 60.0)
    last_of_day++;

  cluster.set_faults("a", "");
  cluster.set_faults("b", "");
  cluster.set_faults("c", "fail_day_boundary_fence\n");
  std::vector<std::pair<Lock_Step_Page, Lock_Step_Page>> pages;
  bool moved_on = false;
  const double ends = lock_step_now() + LOCK_STEP_RELEASE_SECONDS;
  for (int i = 0; i < 1000 && !moved_on && lock_step_now() < ends; i++) {
    std::pair<Lock_Step_Page, Lock_Step_Page> sample;
    for (Lock_Step_Page* page : {&sample.first, &sample.second}) {
      const std::string text = cluster.metrics_page(page == &sample.first ? "a" : "b");
      page->tick = lock_step_sample(text, LOCK_STEP_TICK);
      page->database_live = lock_step_sample(text, LOCK_STEP_LIVE);
    }
    pages.push_back(sample);
    moved_on = sample.first.database_live == 2 && sample.second.database_live == 2 &&
               sample.first.tick > last_of_day + 1 && sample.second.tick > last_of_day + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // c's fence failed at the last tick of the day, and c stopped.
  const std::string c_output = cluster.node("c").process->output();
  EXPECT_NE(c_output.find(LOCK_STEP_FENCE_FAILED + std::to_string(last_of_day) + " pending=true."), std::string::npos)
      << c_output;
  EXPECT_EQ(cluster.node("c").process->wait_exit(LOCK_STEP_RELEASE_SECONDS), 1) << c_output;
  // While a or b still counted c among the database-live nodes, neither passed that tick; then
  // both fenced the day themselves, entered it and went on together.
  ASSERT_TRUE(moved_on) << cluster.node("a").process->output();
  for (const auto& [a, b] : pages) {
    if (a.database_live == 3) {
      EXPECT_LE(a.tick, last_of_day);
    }
    if (b.database_live == 3) {
      EXPECT_LE(b.tick, last_of_day);
    }
  }
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(cluster.count_output(id, LOCK_STEP_FENCE_FAILED), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
  }
  for (int i = 0; i < 10; i++) {
    const s64 a_before = lock_step_tick(cluster, "a");
    const s64 b_tick = lock_step_tick(cluster, "b");
    const s64 a_after = lock_step_tick(cluster, "a");
    EXPECT_GE(b_tick, a_before - 1) << "sample " << i;
    EXPECT_LE(b_tick, a_after + 1) << "sample " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
}

}  // namespace
