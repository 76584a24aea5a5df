// Real server processes as cluster nodes on 127.0.0.1/.2 sharing the test's database: a node
// that starts while another owns the whole world is given a unit by the control node at one
// agreed tick, takes it over from the store and is admitted, and both then tick together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double PLACEMENT_START_SECONDS = 60;  // a sanitizer build starts slowly
// b's start, the cycle, b's hydration, then admission steps retried 2 s apart.
constexpr double PLACEMENT_MOVE_SECONDS = 60;
const std::string PLACEMENT_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191b";
const std::string PLACEMENT_TICK = "torvane_server_simulation_tick";
const std::string PLACEMENT_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string PLACEMENT_COMMITTED = "SimulationUnit placement committed revision=";
const std::string PLACEMENT_FAILED_CLOSED = "Simulation paused after ambiguous";

double placement_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The number right after `prefix` in the text (its first occurrence), -1 when absent.
s64 placement_number_after(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  at += prefix.size();
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  return end == at ? -1 : std::stoll(text.substr(at, end - at));
}

s64 placement_tick(Cluster_Fixture& cluster, const std::string& id) {
  const std::string value = cluster.metric(id, PLACEMENT_TICK);
  return value.empty() ? -1 : std::stoll(value);
}

// The digest lines of one unit's objects (those filed under it, and blocks on its tiles; the
// square is "min_x min_y size" in chunks), without the fields a move may change.
std::vector<std::string> placement_unit_digest(const std::string& digest, s64 unit, const std::string& square) {
  s64 min_x = 0, min_y = 0, size = 0;
  std::istringstream(square) >> min_x >> min_y >> size;
  std::vector<std::string> out;
  for (const std::string& line : lines_of(digest)) {
    std::istringstream in(line);
    std::string field, kept;
    std::map<std::string, std::string> values;
    while (in >> field) {
      const size_t equals = field.find('=');
      const std::string key = equals == std::string::npos ? field : field.substr(0, equals);
      if (equals != std::string::npos) values[key] = field.substr(equals + 1);
      if (key == "revision" || key == "execution_state" || key.find("epoch") != std::string::npos) continue;
      kept += (kept.empty() ? "" : " ") + field;
    }
    bool inside = false;
    if (values.count("simulation_unit_id")) {
      inside = values["simulation_unit_id"] == std::to_string(unit);
    } else if (values.count("x") && values.count("y")) {
      const s64 x = std::stoll(values["x"]), y = std::stoll(values["y"]);
      inside = x >= min_x * CHUNK_SIDE_TILES && x < (min_x + size) * CHUNK_SIDE_TILES &&
               y >= min_y * CHUNK_SIDE_TILES && y < (min_y + size) * CHUNK_SIDE_TILES;
    }
    if (inside) out.push_back(kept);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Placement_Unit {
  s64 id = 0;
  std::string owner;
  s64 epoch = 0;
  s64 cost = 0;
  bool ready = false;
};

class Cluster_Placement : public Migrated_Database_Test {
 protected:
  // The store's units in id order, read in one statement.
  std::vector<Placement_Unit> units() {
    const std::string text = sql(
        "SELECT string_agg(id || ' ' || coalesce(owner_node_id, '-') || ' ' || authority_epoch || ' ' || tick_cost_us "
        "|| ' ' || ready::int, ' ' ORDER BY id) FROM simulation_units");
    std::vector<Placement_Unit> out;
    std::istringstream in(text);
    Placement_Unit unit;
    int ready = 0;
    while (in >> unit.id >> unit.owner >> unit.epoch >> unit.cost >> ready) {
      unit.ready = ready != 0;
      out.push_back(unit);
    }
    return out;
  }
  s64 count(const std::string& statement) { return std::stoll(sql(statement)); }
  // How many live creatures, stacks and open tasks the store files under the unit.
  std::string unit_rows(s64 unit) {
    const std::string id = std::to_string(unit);
    return sql("SELECT (SELECT count(*) FROM entities WHERE NOT deleted AND simulation_unit_id = " + id +
               ") || ' ' || (SELECT count(*) FROM item_stacks WHERE simulation_unit_id = " + id +
               ") || ' ' || (SELECT count(*) FROM tasks WHERE state IN (2, 3) AND executor_unit_id = " + id + ")");
  }
};

TEST_F(Cluster_Placement, ANewNodeIsGivenTheHeaviestUnitAtOneAgreedTickAndBothTickTogether) {
  sql(cluster_unit_owners_sql({"a", "a", "a", "a"}));
  Cluster_Fixture cluster(database_url(), PLACEMENT_SECRET_HEX);
  // a writes its digest at the drain, b after hydrating its new unit.
  cluster.add("a", "127.0.0.1").env.push_back("QUORLS_WORLD_DIGEST=digest.txt");
  cluster.add("b", "127.0.0.2").env.push_back("QUORLS_WORLD_DIGEST=digest.txt");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", PLACEMENT_ADMITTED, PLACEMENT_START_SECONDS))
      << cluster.node("a").process->output();
  bool ticking = false;
  const double tick_ends = placement_now() + PLACEMENT_START_SECONDS;
  for (int i = 0; i < 1000 && !ticking && placement_now() < tick_ends; i++) {
    ticking = placement_tick(cluster, "a") > 0;
    if (!ticking) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ticking) << cluster.node("a").process->output();
  // Costs as if a had published them: the third and fourth unit tie as the heaviest. a's own
  // publications may still overwrite them; the pick is checked against the costs last seen.
  sql("UPDATE simulation_units u SET tick_cost_us = c.cost FROM (SELECT id, (ARRAY[5, 40, 900, 900])[row_number() "
      "OVER (ORDER BY id)] AS cost FROM simulation_units) c WHERE u.id = c.id");
  ASSERT_TRUE(cluster.start("b", {"a"}));

  // The store as it was last seen before the move: the planner's pick is taken from its costs.
  std::vector<Placement_Unit> before = units();
  std::vector<Placement_Unit> after;
  const double move_ends = placement_now() + PLACEMENT_MOVE_SECONDS;
  for (int i = 0; i < 5000 && placement_now() < move_ends; i++) {
    std::vector<Placement_Unit> seen = units();
    bool moved = false;
    for (const Placement_Unit& unit : seen) moved = moved || unit.owner == "b";
    if (moved) {
      after = seen;
      break;
    }
    before = seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(after.size(), 4u) << cluster.node("a").process->output() << "\n---- b\n"
                              << cluster.node("b").process->output();
  size_t picked = 0;
  for (size_t i = 1; i < before.size(); i++)
    if (before[i].cost > before[picked].cost) picked = i;  // ties keep the lower id
  for (size_t i = 0; i < after.size(); i++) {
    SCOPED_TRACE(after[i].id);
    EXPECT_EQ(after[i].owner, i == picked ? "b" : "a");
    EXPECT_EQ(after[i].epoch, before[i].epoch + (i == picked ? 1 : 0));
  }
  const s64 moved_id = before[picked].id;
  const s64 moved_epoch = before[picked].epoch;
  const std::string moved_rows = unit_rows(moved_id);

  ASSERT_TRUE(cluster.wait_for_output("a", PLACEMENT_COMMITTED, PLACEMENT_MOVE_SECONDS))
      << cluster.node("a").process->output();
  const s64 committed = placement_number_after(cluster.node("a").process->output(), PLACEMENT_COMMITTED);
  EXPECT_EQ(std::to_string(committed), sql("SELECT topology_revision FROM world_topology WHERE id = 1"));
  const std::string drained_digest = read_file(cluster.node("a").process->path("digest.txt"));

  // b hydrates its unit, marks it ready (one more epoch) and is admitted.
  ASSERT_TRUE(cluster.wait_for_output("b", PLACEMENT_ADMITTED, PLACEMENT_MOVE_SECONDS))
      << cluster.node("b").process->output();
  const s64 committed_tick = placement_number_after(cluster.node("a").process->output(),
                                                    PLACEMENT_COMMITTED + std::to_string(committed) + " tick=");
  const s64 joined = placement_number_after(cluster.node("b").process->output(), PLACEMENT_ADMITTED);
  EXPECT_GT(joined, committed_tick);
  EXPECT_TRUE(cluster.wait_for_output("a", "Game node b joined the simulation at tick " + std::to_string(joined) + ".",
                                      PLACEMENT_MOVE_SECONDS))
      << cluster.node("a").process->output();
  // What b holds of the unit is what a held at its drain, but for the revisions, epochs and
  // saved execution states the move and the readiness mark change.
  const std::string square = sql("SELECT min_x || ' ' || min_y || ' ' || size FROM simulation_units WHERE id = " +
                                 std::to_string(moved_id));
  const std::vector<std::string> a_lines = placement_unit_digest(drained_digest, moved_id, square);
  const std::string hydrated_digest = read_file(cluster.node("b").process->path("digest.txt"));
  const std::vector<std::string> b_lines = placement_unit_digest(hydrated_digest, moved_id, square);
  EXPECT_FALSE(a_lines.empty());
  EXPECT_EQ(a_lines, b_lines);
  EXPECT_EQ(b_lines.size(), lines_of(hydrated_digest).size()) << "b holds more than its unit";
  std::vector<Placement_Unit> settled;
  const double ready_ends = placement_now() + PLACEMENT_MOVE_SECONDS;
  for (int i = 0; i < 1000 && placement_now() < ready_ends; i++) {
    settled = units();
    if (settled.size() == 4 && settled[picked].ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(settled.size(), 4u);
  EXPECT_TRUE(settled[picked].ready);
  EXPECT_EQ(settled[picked].owner, "b");
  EXPECT_EQ(settled[picked].epoch, moved_epoch + 2);

  // The unit's rows stay filed under it through the move and b's hydration, its open tasks
  // with the epoch the move gave it; b runs that one unit and a the other three.
  EXPECT_EQ(unit_rows(moved_id), moved_rows);
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE executor_unit_id = " + std::to_string(moved_id) +
                  " AND state IN (2, 3) AND executor_unit_epoch <> " + std::to_string(moved_epoch + 1)),
            0);
  EXPECT_EQ(cluster.metric("a", "torvane_server_simulation_units"), "3");
  EXPECT_EQ(cluster.metric("b", "torvane_server_simulation_units"), "1");

  // Both keep simulating within a tick of each other.
  const s64 first_tick = placement_tick(cluster, "b");
  s64 last_tick = first_tick;
  for (int i = 0; i < 10; i++) {
    const s64 a_before = placement_tick(cluster, "a");
    const s64 b_tick = placement_tick(cluster, "b");
    const s64 a_after = placement_tick(cluster, "a");
    EXPECT_GE(b_tick, a_before - 1) << "sample " << i;
    EXPECT_LE(b_tick, a_after + 1) << "sample " << i;
    last_tick = b_tick;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(last_tick, first_tick);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(cluster.metric(id, "torvane_cluster_nodes{state=\"database_live\"}"), "2") << id;
    EXPECT_EQ(cluster.metric(id, "torvane_server_topology_failed_closed"), "0") << id;
    EXPECT_EQ(cluster.metric(id, "torvane_server_simulation_topology_revision"), std::to_string(committed)) << id;
  }

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, PLACEMENT_FAILED_CLOSED), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
  }
  // a's digest at quit holds its own three units and nothing of the one it gave away.
  const std::string quit_digest = read_file(cluster.node("a").process->path("digest.txt"));
  EXPECT_NE(quit_digest.find("entities "), std::string::npos);
  EXPECT_EQ(placement_unit_digest(quit_digest, moved_id, square).size(), 0u);
}

}  // namespace
