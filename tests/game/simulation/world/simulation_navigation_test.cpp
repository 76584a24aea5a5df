// Path finding over real simulation units: the boundary leg between two units and the worker
// context that makes another unit's chunks remote.
#include <gtest/gtest.h>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/navigation/path_search.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/simulation_fixture.h"

namespace {

// Searches paths across two neighbouring units with the real navigation ports in place. Setup
// connects the ports and empties the chunk summaries, the tests turn the tiles to grass so that
// terrain blocks nothing, and teardown undoes the setup and clears the worker context. That
// context decides whether a chunk may be computed on demand or must come from the cache.
class Simulation_Navigation_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
  }
  void TearDown() override {
    simulation_unit_worker = nullptr;
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Simulation_Test::TearDown();
  }
  static void all_grass(SimulationUnit* unit) {
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    });
  }
};

TEST_F(Simulation_Navigation_Test, PathStopsAtTheFirstTileOfTheNextUnit) {
  SimulationUnit* west = make_unit_with_chunks({-1, -1}, 2);
  SimulationUnit* east = make_unit_with_chunks({1, -1}, 2);
  ASSERT_TRUE(west && east);
  all_grass(west);
  all_grass(east);
  Path_Result r = find_path(make_world_tile(5, 5), make_world_tile(40, 5));
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.boundary_leg);
  // West covers tiles -32 to 31 and east 32 to 95, so x = 32 is the first column past the border.
  // The leg ends there, in row 0, and not at the goal (40, 5).
  EXPECT_EQ(r.endpoint.x, 32);
  EXPECT_EQ(r.endpoint.y, 0);
  EXPECT_EQ(find_simulation_unit_containing(world_tile_chunk(r.endpoint), true), east);
  // The caller has to free the path array of a found result.
  array_free(r.path);

  Path_Result inside = find_path(make_world_tile(-20, 5), make_world_tile(20, 5));
  ASSERT_TRUE(inside.found) << "two chunks of one unit";
  EXPECT_FALSE(inside.boundary_leg);
  array_free(inside.path);
}

TEST_F(Simulation_Navigation_Test, AWorkerReadsOtherUnitsOnlyFromTheCache) {
  SimulationUnit* west = make_unit_with_chunks({-1, -1}, 2);
  SimulationUnit* east = make_unit_with_chunks({1, -1}, 2);
  all_grass(west);
  all_grass(east);
  // Set on the test's own thread: the context, not a second thread, is what makes east remote.
  simulation_unit_worker = west;
  EXPECT_TRUE(navigation_tile_is_walkable(make_world_tile(5, 5))) << "its own chunk is computed";
  EXPECT_FALSE(navigation_tile_is_walkable(make_world_tile(40, 5))) << "nothing published for the other unit";
  Path_Result r = find_path(make_world_tile(5, 5), make_world_tile(40, 5));
  EXPECT_FALSE(r.found);
  simulation_unit_worker = nullptr;
  EXPECT_TRUE(navigation_tile_is_walkable(make_world_tile(40, 5))) << "the frame thread computes every local chunk";
}

}  // namespace
