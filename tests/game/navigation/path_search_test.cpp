// Portal routes, hierarchical paths with unit-boundary legs, and interaction paths, on small
// drawn worlds (one letter per chunk names its unit).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/log/log.h"
#include "engine/metrics.h"
#include "game/navigation/navigation_portals.h"
#include "game/navigation/path_search.h"
#include "game/navigation_world.h"
#include "support/log_capture.h"

namespace path_search_test {

namespace {

world_tile T(s64 x, s64 y) { return make_world_tile(x, y); }

std::string describe(const Array<world_tile>& path) {
  std::string s;
  for (world_tile t : path) s += tprint("%", t);
  return s;
}

// Ordered from the end back to the start, one step between neighbours, each tile once.
void expect_walkable_chain(const Path_Result& r, world_tile start, world_tile end) {
  // A failed ASSERT leaves only this helper, not the calling test. It has to come first because
  // the next lines read the first and last tiles.
  ASSERT_GT(r.path.count, 0);
  EXPECT_TRUE(world_tile_equal(r.path[0], end)) << describe(r.path);
  EXPECT_TRUE(world_tile_equal(r.path[r.path.count - 1], start)) << describe(r.path);
  std::set<std::pair<s64, s64>> seen;
  for (s64 i = 0; i < r.path.count; i++) {
    // insert reports false in second when the tile is already in the set, which is how a path that
    // crosses itself is caught.
    EXPECT_TRUE(seen.insert({r.path[i].x, r.path[i].y}).second) << "repeated " << tprint("%", r.path[i]);
    EXPECT_TRUE(is_traversable_generated_tile(r.path[i])) << tprint("%", r.path[i]);
    if (i == 0) continue;
    EXPECT_LE(std::abs(r.path[i].x - r.path[i - 1].x), 1) << describe(r.path);
    EXPECT_LE(std::abs(r.path[i].y - r.path[i - 1].y), 1) << describe(r.path);
  }
}

// Each layout string is a row of chunks, 32 tiles wide, so in "AA" the shared edge lies between x
// = 31 and x = 32.
struct Portal_Case {
  const char* name;
  std::vector<std::string> layout;
  // Tiles painted before the search: (origin, rows).
  std::vector<std::pair<world_tile, std::vector<std::string>>> drawings;
  world_tile start, end;
  bool found;
  std::vector<ChunkPortal> portals;  // nearest the end first
};

// Rows one tile wide, for painting a wall down a chunk edge with one gap at open_row. A negative
// open_row leaves no gap; otherwise it must be below height.
std::vector<std::string> column(s64 height, s64 open_row) {
  std::vector<std::string> rows(height, "#");
  if (open_row >= 0) rows[open_row] = ".";
  return rows;
}

// A portal pairs two tiles with the same y across an edge. With gaps at (31, 3) and (32, 4) the
// tiles touch only diagonally, so there is no route; with both at y = 3 the portal is (31, 3) to
// (32, 3).
TEST(Portal_Route, Table) {
  // For three chunks the walk crosses x = 31 to 32 and then 63 to 64, but the list starts at the
  // end, so the 63 to 64 portal comes first. The exit tile is on the start's side of the edge and
  // the entry tile on the end's side.
  const Portal_Case cases[] = {
      {"same chunk and component: found without a portal", {"A"}, {}, T(1, 1), T(20, 20), true, {}},
      {"edges walkable at y = 3 and y = 4 do not connect", {"AA"},
       {{T(31, 0), column(32, 3)}, {T(32, 0), column(32, 4)}}, T(0, 0), T(40, 0), false, {}},
      {"edges walkable at y = 3 on both sides connect there", {"AA"},
       {{T(31, 0), column(32, 3)}, {T(32, 0), column(32, 3)}}, T(0, 0), T(40, 0), true, {{T(31, 3), T(32, 3)}}},
      {"three chunks: lowest position of the first edge, end's portal first", {"AAA"}, {}, T(1, 1), T(70, 1), true,
       {{T(63, 0), T(64, 0)}, {T(31, 0), T(32, 0)}}},
      {"blocked start leaves through an adjacent component", {"AA"},
       {{T(10, 0), column(32, -1)}}, T(10, 5), T(40, 5), true, {{T(31, 0), T(32, 0)}}},
      {"blocked start without walkable neighbours fails", {"AA"}, {{T(4, 4), {"###", "###", "###"}}}, T(5, 5),
       T(40, 5), false, {}},
      {"unwalkable end fails even with walkable neighbours", {"AA"}, {{T(40, 5), {"~"}}}, T(1, 1), T(40, 5), false, {}},
      {"end chunk not loaded fails", {"A"}, {}, T(1, 1), T(40, 5), false, {}},
  };
  for (const Portal_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Navigation_World world(c.layout);
    for (const auto& [origin, rows] : c.drawings) world.draw(origin, rows);
    Navigation_Portal_Route route = find_navigation_portal_route(c.start, c.end);
    EXPECT_EQ(route.found, c.found);
    // The yes-or-no query has to agree with the full route search in each case.
    EXPECT_EQ(generated_tile_route_exists(c.start, c.end), c.found);
    // An ASSERT, because the loop below indexes the expected portals by the count that was found.
    ASSERT_EQ(route.portals.count, s64(c.portals.size()));
    for (s64 i = 0; i < route.portals.count; i++) {
      EXPECT_TRUE(world_tile_equal(route.portals[i].exit_tile, c.portals[i].exit_tile)) << i;
      EXPECT_TRUE(world_tile_equal(route.portals[i].entry_tile, c.portals[i].entry_tile)) << i;
    }
    array_free(route.portals);
  }
}

TEST(Portal_Route, InteractionRouteTriesNeighboursInOrder) {
  Navigation_World world({"AA"});
  // The drawing's corner is (39, 4), so the tree is on (40, 5) and the one open neighbour is (40,
  // 4).
  world.draw(T(39, 4), {"#.#", "#T#", "###"});  // only the tile above the tree is open
  EXPECT_TRUE(generated_interaction_route_exists(T(1, 1), T(40, 5), false));
  // Only the top row is repainted: (40, 4) closes while (39, 4) and (41, 4) open. The last
  // argument decides whether such diagonal neighbours count.
  world.draw(T(39, 4), {".#."});  // now only diagonal neighbours are open
  EXPECT_FALSE(generated_interaction_route_exists(T(1, 1), T(40, 5), false));
  EXPECT_TRUE(generated_interaction_route_exists(T(1, 1), T(40, 5), true));
}

// gtest builds a new fixture for each test, so each one starts with an empty log. The logger flags
// and the metric registry are global and are set up again in SetUp.
class Path_Search : public ::testing::Test {
 protected:
  void SetUp() override {
    project_logger_data.enabled_user_flags |= Log_Subsystem::PATHFINDING;
    // Without this, calls made by earlier tests would show up in the metric counts checked below.
    metric_registry_clear_for_testing();
  }
  Captured_Log log{VERBOSE};
};

TEST_F(Path_Search, ThreeChunksInOneUnit) {
  Navigation_World world({"AAA"});
  Path_Result r = find_path(T(1, 1), T(70, 1));
  ASSERT_TRUE(r.found);
  // The route crosses two chunk edges, but all three chunks belong to one unit, so the path runs
  // to the end in one piece.
  EXPECT_FALSE(r.boundary_leg);
  EXPECT_TRUE(world_tile_equal(r.endpoint, T(70, 1)));
  expect_walkable_chain(r, T(1, 1), T(70, 1));
  EXPECT_EQ(log.count_containing("hierarchical component route: start=(1, 1) end=(70, 1) start_chunk=(0, 0) "
                                 "end_chunk=(2, 0) portals=2"),
            1u);
  EXPECT_EQ(log.count_containing(tprint("hierarchical path succeeded: start=(1, 1) end=(70, 1) portals=2 tiles=%",
                                        r.path.count)),
            1u);
  array_free(r.path);
}

// The path goes one tile into the other unit and stops: the lowest open pair of the edge is (31,
// 0) and (32, 0), and the leg ends on (32, 0). The requested target survives only in the log line,
// so a caller has to remember it to continue.
TEST_F(Path_Search, LegStopsAtTheFirstTileOfAnotherUnit) {
  Navigation_World world({"AB"});
  Path_Result r = find_path(T(1, 1), T(40, 1));
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.boundary_leg);
  EXPECT_TRUE(world_tile_equal(r.endpoint, T(32, 0)));
  expect_walkable_chain(r, T(1, 1), T(32, 0));
  EXPECT_EQ(log.count_containing(tprint("path leg ready: start=(1, 1) target=(40, 1) endpoint=(32, 0) crossable=true "
                                        "tiles=%",
                                        r.path.count)),
            1u);
  array_free(r.path);
}

TEST_F(Path_Search, LegStopsAtTheExitTileWhenNoReadyUnitLiesBeyond) {
  Navigation_World world({"A"});
  // The next chunk belongs to another node, which announced an all-walkable summary.
  ChunkNavigationSummary open{};
  open.revision = 1;
  // Sets all eight bits of each byte, which marks each tile of the chunk walkable.
  for (u8& b : open.walkability_mask) b = 0xFF;
  ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(1, 0), 9, 1, open, "node-b", true));
  // The summary counts only while its owner is among the live peers; the test after this one shows
  // the route vanish without it.
  world.live_peers = {"node-b"};
  Path_Result r = find_path(T(1, 1), T(40, 1));
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.boundary_leg);
  // The leg ends on the near side of the edge, (31, 0), where the test above, with a ready unit
  // beyond, ends on (32, 0).
  EXPECT_TRUE(world_tile_equal(r.endpoint, T(31, 0)));
  expect_walkable_chain(r, T(1, 1), T(31, 0));
  EXPECT_EQ(log.count_containing("crossable=false"), 1u);
  array_free(r.path);
}

TEST_F(Path_Search, ALegIntoAnotherNodesChunkFollowsTheWallsItsOwnerAnnounces) {
  Navigation_World world({"A"});
  world.live_peers = {"node-b"};
  const chunk_key far = make_chunk_key(1, 0);
  // The far chunk as node-b announced it: all open, then (revision 2) a wall over the first ten
  // tiles of its west column, then (revision 3) that wall taken down again.
  ChunkNavigationSummary open{};
  open.revision = 1;
  for (u8& b : open.walkability_mask) b = 0xFF;
  // A copy, so open stays without the wall and can serve again as the base for reopened.
  ChunkNavigationSummary walled = open;
  walled.revision = 2;
  for (s64 y = 0; y < 10; y++) {
    const s64 i = local_tile_index(make_local_tile(0, y));
    // Clears the one bit and leaves the other seven. The complement is computed as a wider
    // integer, hence the cast back to u8.
    walled.walkability_mask[i >> 3] = u8(walled.walkability_mask[i >> 3] & ~(1u << (i & 7)));
  }
  ChunkNavigationSummary reopened = open;
  reopened.revision = 3;
  struct Step {
    const char* name;
    const ChunkNavigationSummary* summary;  // applied before the search, none for the first
    const char* owner;
    bool applied;
    world_tile exit;
  };
  // The steps share one world and must run in this order. The third and fourth send the same
  // summary, so a refused announcement must not use up revision 3, or the owner's own would be
  // refused as well.
  const Step steps[] = {
      {"the announced open chunk: the lowest tile of the edge", &open, "node-b", true, T(31, 0)},
      {"a wall on the far side moves the exit past it", &walled, "node-b", true, T(31, 10)},
      {"another node cannot take the wall down", &reopened, "node-c", false, T(31, 10)},
      {"the owner takes it down", &reopened, "node-b", true, T(31, 0)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(apply_chunk_navigation_summary(far, 9, 1, *step.summary, step.owner, true), step.applied);
    Path_Result r = find_path(T(1, 1), T(40, 20));
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.boundary_leg);
    // The wall covers y = 0 to 9 on the far side, so the lowest row open on both sides is 10,
    // although (31, 0) itself stays walkable.
    EXPECT_TRUE(world_tile_equal(r.endpoint, step.exit)) << tprint("%", r.endpoint);
    expect_walkable_chain(r, T(1, 1), step.exit);
    array_free(r.path);
  }
  // Once node-b is no longer live its summary is not trusted: no route into its chunk.
  world.live_peers.clear();
  Path_Result dead = find_path(T(1, 1), T(40, 20));
  EXPECT_FALSE(dead.found);
  EXPECT_EQ(dead.path.count, 0);
}

TEST_F(Path_Search, WaterSplittingTheChunkFailsLocallyWithoutTryingARoute) {
  Navigation_World world({"A", "A"});
  // Both corners are included, so the water fills column 10 from top to bottom and cuts the chunk
  // in two.
  world.fill(T(10, 0), T(10, 31), '~');  // a way round exists through the chunk below
  Path_Result r = find_path(T(5, 5), T(20, 5));
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.boundary_leg);
  EXPECT_EQ(r.path.count, 0);
  // This failure keeps the requested end as its endpoint, while the rejected start in the next
  // test reports (0, 0).
  EXPECT_TRUE(world_tile_equal(r.endpoint, T(20, 5)));
  EXPECT_EQ(log.count_containing("local path failed: start=(5, 5) end=(20, 5) chunk=(0, 0) tiles=0"), 1u);
  // Start and end share a chunk, so only the local search runs. Its failure is final even though a
  // route through the other chunk exists, as the last check shows.
  EXPECT_EQ(log.count_containing("hierarchical"), 0u);
  EXPECT_TRUE(generated_tile_route_exists(T(5, 5), T(20, 5))) << "the components do join below";
}

TEST_F(Path_Search, RejectionsAndTheSingleTilePath) {
  Navigation_World world({"Aa"});
  // Start and end on one tile is a success with a single-tile path, not an empty one.
  Path_Result same = find_path(T(3, 3), T(3, 3));
  ASSERT_TRUE(same.found);
  ASSERT_EQ(same.path.count, 1);
  EXPECT_EQ(log.count_containing("local path succeeded: start=(3, 3) end=(3, 3) chunk=(0, 0) tiles=1"), 1u);
  array_free(same.path);

  // The lower-case chunk is not ready, so even a search from a tile to itself is turned away
  // there.
  Path_Result not_ready = find_path(T(40, 3), T(40, 3));
  EXPECT_FALSE(not_ready.found);
  EXPECT_TRUE(world_tile_equal(not_ready.endpoint, T(0, 0)));
  EXPECT_EQ(log.count_containing("path rejected: start tile has no traversable generated terrain start=(40, 3) "
                                 "end=(40, 3) start_chunk=(1, 0) end_chunk=(1, 0)"),
            1u);

  // x = 100 lies in chunk 3, beyond the two in the layout. The start passes its check, so the
  // message names the end.
  Path_Result uncached = find_path(T(3, 3), T(100, 3));
  EXPECT_FALSE(uncached.found);
  EXPECT_EQ(log.count_containing("path rejected: end tile has no traversable summary start=(3, 3) end=(100, 3)"), 1u);

  // Drops the lines logged so far, so that the counts below see only the metrics report.
  log.clear();
  report_all_metrics(true);
  EXPECT_EQ(log.count_containing("find_path_total"), 1u) << "every call adds to the metric";
  EXPECT_EQ(log.count_containing("path_local_a_star"), 1u);
}

TEST_F(Path_Search, PathsAreQuietWithoutThePathfindingSection) {
  // Has to follow SetUp, which turns the section on, and come before the search whose silence is
  // checked.
  project_logger_data.enabled_user_flags &= ~Log_Subsystem::PATHFINDING;
  Navigation_World world({"AA"});
  Path_Result r = find_path(T(1, 1), T(40, 1));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(log.count_containing("path"), 0u);
  array_free(r.path);
}

TEST_F(Path_Search, InteractionPathsAddToTheirMetric) {
  Navigation_World world({"A"});
  world.draw(make_world_tile(9, 9), {"###", "#T#", "###"});
  Path_Result direct = find_interaction_path(T(1, 1), T(3, 3), 0, true);
  // The target and its eight neighbours are all blocked, so this call takes the failing way out
  // and the one before it the successful one.
  Path_Result blocked = find_interaction_path(T(1, 1), T(10, 10), 0, true);
  EXPECT_TRUE(direct.found);
  EXPECT_FALSE(blocked.found);
  array_free(direct.path);
  log.clear();
  report_all_metrics(true);
  std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":find_interaction_path:"), std::string::npos) << lines[0];
  size_t at = lines[0].find("find_interaction_path_total=");
  ASSERT_NE(at, std::string::npos) << lines[0];
  // The search for the count starts at the metric's own name, so a count printed earlier in the
  // line cannot be picked up. Five characters is the length of "(n=2)".
  EXPECT_EQ(lines[0].substr(lines[0].find("(n=", at), 5), "(n=2)") << "both ways out are timed";
}

// The target lies in another unit, so the result compared is a boundary leg that ends short of it,
// not a complete path.
TEST(Interaction_Path, WalkableTargetGivesTheFindPathResult) {
  Navigation_World world({"AB"});
  Path_Result direct = find_path(T(1, 1), T(40, 1));
  Path_Result via = find_interaction_path(T(1, 1), T(40, 1), 0, true);
  EXPECT_EQ(via.found, direct.found);
  EXPECT_EQ(via.boundary_leg, direct.boundary_leg);
  EXPECT_TRUE(world_tile_equal(via.endpoint, direct.endpoint));
  // Comparing the printed tiles checks both their number and their order at once.
  EXPECT_EQ(describe(via.path), describe(direct.path));
  array_free(direct.path);
  array_free(via.path);
}

struct Interaction_Case {
  const char* name;
  std::vector<std::string> layout;
  std::vector<std::pair<world_tile, std::vector<std::string>>> drawings;
  world_tile start, target;
  // 0 sets no restriction. With 1, candidates in the chunk lettered A count and those in B do not.
  u64 required_unit;
  bool diagonals;
  bool found;
  world_tile endpoint;
  s64 tiles;  // 0: not checked
};

// In the equal-length case the only crossing is (31, 10), and the drawing blocks the tiles left
// and right of the tree at (40, 10). That leaves (40, 9) and (40, 11), which mirror each other, so
// the neighbour order decides for (40, 9).
TEST(Interaction_Path, CandidatesAndTieBreaks) {
  // In the replacement case the walls force the local walk to (31, 5) through (30, 3), (29, 4),
  // (29, 5) and (30, 6), 6 tiles in all. Crossing the edge at y = 3 gives (31, 3), (32, 3), (32,
  // 4), only 3 tiles, so the remote candidate wins although a local one was found.
  const Interaction_Case cases[] = {
      {"tree target: one local search ends on the nearest neighbour", {"A"}, {{T(10, 10), {"T"}}}, T(3, 10),
       T(10, 10), 0, true, true, T(9, 10), 7},
      {"only diagonal neighbours open, without diagonals: failure", {"A"},
       {{T(9, 9), {".#.", "#T#", ".#."}}}, T(3, 10), T(10, 10), 0, false, false, T(0, 0), 0},
      {"only diagonal neighbours open, with diagonals: the nearer diagonal", {"A"},
       {{T(9, 9), {".#.", "#T#", ".#."}}}, T(3, 10), T(10, 10), 0, true, true, T(9, 9), 7},
      {"remote candidates of equal length: the earlier in neighbour order", {"AA"},
       {{T(31, 0), column(32, 10)}, {T(39, 10), {"#T#"}}}, T(20, 10), T(40, 10), 0, false, true, T(40, 9), 0},
      {"a remote path shorter than the local one replaces it", {"AA"},
       {{T(31, 0), column(3, -1)}, {T(32, 0), column(3, -1)}, {T(29, 4), {".##.", ".#.T", "....."}}}, T(31, 3),
       T(32, 5), 0, false, true, T(32, 4), 3},
      {"required unit: the target in another unit is not tried, nor its neighbours there", {"AB"}, {}, T(1, 1),
       T(40, 1), 1, true, false, T(0, 0), 0},
      {"required unit: only the candidate inside the unit counts", {"AB"}, {{T(32, 5), {"T"}}}, T(20, 5), T(32, 5), 1,
       false, true, T(31, 5), 12},
      {"everything blocked: empty failure", {"A"}, {{T(9, 9), {"###", "#T#", "###"}}}, T(3, 10), T(10, 10), 0, true,
       false, T(0, 0), 0},
  };
  for (const Interaction_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Navigation_World world(c.layout);
    for (const auto& [origin, rows] : c.drawings) world.draw(origin, rows);
    Path_Result r = find_interaction_path(c.start, c.target, c.required_unit, c.diagonals);
    EXPECT_EQ(r.found, c.found) << describe(r.path);
    EXPECT_TRUE(world_tile_equal(r.endpoint, c.endpoint)) << tprint("%", r.endpoint);
    // In all of these cases the result reaches its candidate or fails; none ends as a leg at a
    // unit boundary.
    EXPECT_FALSE(r.boundary_leg);
    if (c.found) {
      expect_walkable_chain(r, c.start, c.endpoint);
    } else {
      EXPECT_EQ(r.path.count, 0);
    }
    if (c.tiles) {
      EXPECT_EQ(r.path.count, c.tiles) << describe(r.path);
    }
    array_free(r.path);
  }
}

}  // namespace

}  // namespace path_search_test
