// Root growth on a lone node: once its root unit runs, a growth request doubles the world square
// in the store, and the three new quadrants become this node's units, load from the store
// through the generation workers, are made ready under a raised epoch and run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"

namespace root_growth_scenario_test {

namespace {

constexpr vec2l ROOT_MIN{-1, -1};
constexpr s64 UNIT_SIZE = 2;
// Frames for a lease renewal (every 2 s of real time), whose reconcile makes the admitted node
// see itself as the control node, the only node that may grow the root.
constexpr s32 RENEWAL_FRAMES = 10000;
// Frames for the growth itself: the driver runs in the next frame's network phase.
constexpr s32 GROWTH_FRAMES = 4;
// Frames for the next lease renewal, whose reconcile takes the new units, and for their chunks
// to load; the tick stands still while they hydrate.
constexpr s32 HYDRATION_FRAMES = 20000;
// Ticks the grown world runs afterwards: long enough for an idle animal to get up and wander.
constexpr u64 RUN_TICKS = 600;

struct Quadrant {
  const char* name;
  vec2l min;
};
// The old square keeps its corner and becomes the lowest quarter; the world grows toward
// positive coordinates.
const Quadrant NEW_QUADRANTS[] = {{"(1, -1)", {1, -1}}, {"(-1, 1)", {-1, 1}}, {"(1, 1)", {1, 1}}};

class Root_Growth_Scenario_Test : public Scenario_Test {
 protected:
  std::string unit_row(vec2l min) {
    return sql(tprint("SELECT id || ' ' || owner_node_id || ' ' || authority_epoch || ' ' || ready "
                      "FROM simulation_units WHERE min_x = % AND min_y = % AND size = %",
                      min.x, min.y, UNIT_SIZE));
  }
  std::vector<SimulationUnit*> grown_units() {
    std::vector<SimulationUnit*> units;
    for (const Quadrant& quadrant : NEW_QUADRANTS) units.push_back(find_simulation_unit(quadrant.min, UNIT_SIZE));
    return units;
  }
};

// Where each creature of the units stands and how far its idle timer ran.
std::map<u64, std::string> creature_states(const std::vector<SimulationUnit*>& units) {
  std::map<u64, std::string> states;
  for (SimulationUnit* unit : units) {
    for (Cow& cow : unit->entities._cow) {
      states[static_cast<u64>(cow.entity.id)] = tprint("% % %", cow.entity.p.x, cow.entity.p.y, cow.wander_think_timer);
    }
    for (Pig& pig : unit->entities._pig) {
      states[static_cast<u64>(pig.entity.id)] = tprint("% % %", pig.entity.p.x, pig.entity.p.y, pig.wander_think_timer);
    }
  }
  return states;
}

TEST_F(Root_Growth_Scenario_Test, TheGrownQuadrantsBecomeThisNodesUnitsHydrateAndRun) {
  SimulationUnit* root = add_unit(ROOT_MIN, UNIT_SIZE);
  ASSERT_NE(root, nullptr);
  const u64 root_id = root->id;
  const u64 root_epoch = root->authority_epoch;
  const u64 revision = std::stoull(sql("SELECT topology_revision FROM world_topology"));
  ASSERT_EQ(sql("SELECT min_x || ' ' || min_y || ' ' || size FROM world_topology"), "-1 -1 2");

  ASSERT_TRUE(run_frames_until([] { return server_control_node_cached; }, RENEWAL_FRAMES));
  // The planner asks for growth only when a node would stay without a unit; a node alone never
  // does, so the request is made here, as the planner would make it.
  server_simulation_root_growth_requested = true;
  server_simulation_unit_placement_requested = true;
  ASSERT_TRUE(run_frames_until([&] { return simulation_topology_revision > revision; }, GROWTH_FRAMES));
  EXPECT_FALSE(server_simulation_root_growth_requested) << "the request is used up";
  EXPECT_EQ(simulation_topology_revision, revision + 1);
  EXPECT_EQ(sql("SELECT min_x || ' ' || min_y || ' ' || size || ' ' || topology_revision FROM world_topology"),
            tprint("-1 -1 4 %", revision + 1));
  EXPECT_EQ(log_lines_containing(tprint("Reparented the SimulationUnit tree at topology revision %.", revision + 1)).size(),
            1u);
  EXPECT_EQ(sql("SELECT count(*) FROM simulation_units"), "4");
  EXPECT_EQ(unit_row(ROOT_MIN), tprint("% % % true", root_id, NODE_ID, root_epoch)) << "the root is left as it was";
  std::map<std::string, u64> grown_ids;
  for (const Quadrant& quadrant : NEW_QUADRANTS) {
    std::string row = unit_row(quadrant.min);
    ASSERT_NE(row, "") << quadrant.name << " has no unit";
    grown_ids[quadrant.name] = std::stoull(row);
    EXPECT_EQ(row, tprint("% % 1 false", grown_ids[quadrant.name], NODE_ID)) << quadrant.name << ": owned, not ready";
  }

  // The next lease renewal's reconcile takes the units in; the tick gate hydrates them.
  bool all_run = run_frames_until(
      [&] {
        for (SimulationUnit* unit : grown_units()) {
          if (!unit || !simulation_unit_runs(*unit)) return false;
        }
        return true;
      },
      HYDRATION_FRAMES);
  ASSERT_TRUE(all_run) << "the grown units did not become ready";

  std::vector<SimulationUnit*> grown = grown_units();
  s64 natural_blocks = 0;
  for (size_t i = 0; i < grown.size(); i++) {
    const Quadrant& quadrant = NEW_QUADRANTS[i];
    SimulationUnit* unit = grown[i];
    EXPECT_EQ(unit->id, grown_ids[quadrant.name]) << quadrant.name;
    EXPECT_EQ(unit->authority_epoch, 2u) << quadrant.name << ": raised by the readiness mark";
    EXPECT_EQ(unit_row(quadrant.min), tprint("% % 2 true", unit->id, NODE_ID)) << quadrant.name;
    EXPECT_EQ(sql(tprint("SELECT count(*) || ' ' || min(authority_epoch) || ' ' || max(authority_epoch) "
                         "FROM chunk_navigation_summaries WHERE simulation_unit_id = %",
                         unit->id)),
              "4 2 2")
        << quadrant.name << ": one summary per chunk under the new epoch";
    EXPECT_EQ(log_lines_containing(tprint("SimulationUnit ready id=% epoch=2 bounds=", unit->id)).size(), 1u)
        << quadrant.name;
    s64 chunks = 0;
    for_each_unit_chunk(unit, [&](Chunk* chunk) {
      chunks++;
      EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY) << quadrant.name;
      EXPECT_EQ(chunk->authority_epoch, 2u) << quadrant.name;
      s64 bare = 0;
      for (TILE_TYPE tile : chunk->tiles) bare += tile == TILE_TYPE::NONE ? 1 : 0;
      EXPECT_EQ(bare, 0) << quadrant.name << ": the terrain was generated";
      natural_blocks += chunk->blocks.count;  // nobody built here: all of it is generated
    });
    EXPECT_EQ(chunks, 4) << quadrant.name;
  }
  EXPECT_GT(natural_blocks, 0) << "population put trees, ore or bushes in the new quadrants";
  root = find_simulation_unit(ROOT_MIN, UNIT_SIZE);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(simulation_unit_runs(*root)) << "the root ran on";
  EXPECT_EQ(root->authority_epoch, root_epoch);
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT ready::text, ',') FROM simulation_units"), "true");

  // The grown world runs: the tick rises, every new unit's job runs, and its animals live.
  const std::map<u64, std::string> before = creature_states(grown);
  ASSERT_FALSE(before.empty()) << "the seeded world put animals in the new quadrants";
  const u64 start = tick();
  run_ticks(RUN_TICKS);
  EXPECT_EQ(tick(), start + RUN_TICKS);
  for (size_t i = 0; i < grown.size(); i++) {
    EXPECT_GT(grown[i]->tick_cost_ema_us, 0.0) << NEW_QUADRANTS[i].name << ": its unit job ran";
  }
  const std::map<u64, std::string> after = creature_states(grown);
  s64 changed = 0;
  for (const auto& [id, state] : before) {
    auto now = after.find(id);
    if (now != after.end() && now->second != state) changed++;
  }
  EXPECT_GT(changed, 0) << "no animal of the new quadrants moved or waited in " << RUN_TICKS << " ticks";
}

}  // namespace

}  // namespace root_growth_scenario_test
