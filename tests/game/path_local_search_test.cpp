// Multi-goal A* inside one chunk: fixed cases, drawn golden paths, and a randomized comparison
// with a direct implementation of the full-scan search that the heap version must reproduce.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "game/navigation_mask.h"
#include "game/path_local_search.h"
#include "support/assert_capture.h"

namespace {

using Mask = std::vector<u8>;

// '.', 'S', 'G' and '*' are walkable; anything else, and every undrawn tile, is blocked.
Mask mask_from_rows(const std::vector<std::string>& rows) {
  // Bits are walkable when set, so starting from zero leaves every undrawn tile blocked and the
  // drawing closed on all sides.
  Mask mask(NAVIGATION_MASK_BYTES, 0);
  for (s64 y = 0; y < s64(rows.size()); y++) {
    for (s64 x = 0; x < s64(rows[y].size()); x++) {
      char c = rows[y][x];
      // Tiles are numbered row by row, 32 to a row, and packed eight to a byte from the lowest
      // bit. Tile (3, 1) is number 35, which is bit 3 of byte 4.
      if (c == '.' || c == 'S' || c == 'G' || c == '*') mask[(y * 32 + x) >> 3] |= u8(1u << ((y * 32 + x) & 7));
    }
  }
  return mask;
}

// Returns the first match in row order, or (-1, -1) if the character is not drawn. Drawings start
// at (0, 0), so row and column serve directly as world coordinates.
world_tile find_char(const std::vector<std::string>& rows, char c) {
  for (s64 y = 0; y < s64(rows.size()); y++) {
    size_t x = rows[y].find(c);
    if (x != std::string::npos) return make_world_tile(s64(x), y);
  }
  return make_world_tile(-1, -1);
}

// The path runs from the reached goal back to the start. Equality compares it tile by tile, so two
// searches that break a tie differently count as different even when their paths cost the same.
struct Search_Outcome {
  std::vector<world_tile> path;
  world_tile reached{};
  bool found = false;
  bool operator==(const Search_Outcome& o) const {
    if (found != o.found || !world_tile_equal(reached, o.reached) || path.size() != o.path.size()) return false;
    for (size_t i = 0; i < path.size(); i++) {
      if (!world_tile_equal(path[i], o.path[i])) return false;
    }
    return true;
  }
};

std::string describe(const Search_Outcome& r) {
  std::string s = r.found ? "found reached=" + tprint("%", r.reached) + " path=" : "not found";
  for (world_tile t : r.path) s += tprint("%", t);
  return s;
}

Search_Outcome heap_search(const Mask& mask, world_tile start, const std::vector<world_tile>& goals,
                           const std::vector<f32>& biases) {
  Local_Path_Result r = a_star_multi_goal_over_mask(mask.data(), start, goals.data(), s64(goals.size()), biases.data(),
                                                    s64(biases.size()));
  // The path is copied into a vector before array_free releases the array that the search
  // returned. An empty bias list is passed on with a count of 0.
  Search_Outcome out{std::vector<world_tile>(r.path.begin(), r.path.end()), r.reached_goal, r.found};
  array_free(r.path);
  return out;
}

// The reference: every iteration scans all 1024 nodes for the smallest f (lowest index on
// ties), exactly as the search is defined; only the heap version is used by the game.
Search_Outcome reference_scan(const Mask& mask, world_tile start, const std::vector<world_tile>& goals,
                              const std::vector<f32>& biases) {
  Search_Outcome out;
  chunk_key chunk = world_tile_chunk(start);
  world_tile origin = chunk_extent(chunk).min;
  // Valid only for tiles inside the chunk. The start is inside by construction, and the goal
  // filter below tests the chunk before it calls this.
  auto index_of = [&](world_tile t) { return (t.y - origin.y) * 32 + (t.x - origin.x); };
  // The inverse of index_of: number 35 gives column 3 and row 1, added to the chunk's origin.
  auto tile_of = [&](s64 i) { return make_world_tile(origin.x + (i & 31), origin.y + (i >> 5)); };
  if (!navigation_mask_bit(mask.data(), index_of(start))) return out;
  std::vector<world_tile> live;
  std::vector<f32> live_bias;
  // The limit applies to live goals, so goals skipped as blocked or outside the chunk do not use
  // up places.
  for (size_t i = 0; i < goals.size() && live.size() < MAX_PATH_GOALS; i++) {
    if (!chunk_key_equal(world_tile_chunk(goals[i]), chunk) || !navigation_mask_bit(mask.data(), index_of(goals[i]))) continue;
    live.push_back(goals[i]);
    // Goals are skipped together with their biases, so live_bias[k] still belongs to live[k] after
    // the indices shift.
    live_bias.push_back(biases.empty() ? 0.0f : biases[i]);
  }
  if (live.empty()) return out;
  // stamped means that a cost and a predecessor have been recorded; closed means that the node has
  // been expanded.
  struct Node {
    f32 g = 0;
    s64 from = 0;
    bool stamped = false, closed = false;
  } nodes[1024];
  s64 s = index_of(start);
  // The start is its own predecessor at cost 0. No step can improve on that, so following from
  // ends here.
  nodes[s] = {0.0f, s, true, false};
  f32 best_goal = PATH_NO_DISTANCE;
  s64 reached = -1;
  for (;;) {
    s64 best = -1;
    f32 best_f = 0;
    for (s64 i = 0; i < 1024; i++) {
      if (!nodes[i].stamped || nodes[i].closed) continue;
      f32 f = nodes[i].g + nearest_goal_distance(tile_of(i), live.data(), s64(live.size()), live_bias.data(),
                                                 s64(live_bias.size()));
      // The strict comparison keeps the earlier node on equal f, which gives the lowest index.
      if (best < 0 || f < best_f) best = i, best_f = f;
    }
    // Ends when no open node is left, or when none can beat the best goal so far. Closing a goal
    // is not enough to stop: its cost includes its bias, so a farther goal with a smaller bias may
    // still win. In the table case with bias 10 at (0, 0), the goal at (4, 0) closes at cost 3.
    // The open node (0, 0) has f = 1 + 4 = 5, so the search ends there.
    if (best < 0 || best_goal <= best_f) break;
    nodes[best].closed = true;
    for (size_t k = 0; k < live.size(); k++) {
      if (!world_tile_equal(tile_of(best), live[k])) continue;
      // Strict again, so of two goals with equal cost the one closed first stays. The break after
      // it means that a tile listed twice as a goal counts with its first bias.
      if (nodes[best].g + live_bias[k] < best_goal) best_goal = nodes[best].g + live_bias[k], reached = best;
      break;
    }
    s64 x = best & 31, y = best >> 5;
    for (s64 d = 0; d < 8; d++) {
      // The step must be approved before its index is formed. From column 31, a step to the right
      // would otherwise number column 0 of the next row.
      if (!navigation_step_allowed(mask.data(), x, y, NAVIGATION_STEP_DX[d], NAVIGATION_STEP_DY[d])) continue;
      s64 n = (y + NAVIGATION_STEP_DY[d]) * 32 + x + NAVIGATION_STEP_DX[d];
      f32 candidate = nodes[best].g + distance(tile_of(best), tile_of(n));
      // Writing the whole node also clears closed, so a cheaper route found later reopens a node
      // that was already expanded.
      if (!nodes[n].stamped || nodes[n].g > candidate) nodes[n] = {candidate, best, true, false};
    }
  }
  if (reached < 0) return out;
  // Follows predecessors from the goal and stops before the start, which is added afterwards. When
  // the start itself is the goal, the loop does not run and the path is just [start].
  for (s64 at = reached; at != s; at = nodes[at].from) out.path.push_back(tile_of(at));
  out.path.push_back(start);
  out.reached = tile_of(reached);
  out.found = true;
  return out;
}

// path_tiles counts both ends, so a straight walk from (0, 0) to (3, 0) is 4, and a failed search
// is 0. An empty biases list means no bias for any goal.
struct Table_Case {
  const char* name;
  std::vector<std::string> rows;  // drawn from local (0, 0)
  world_tile start;
  std::vector<world_tile> goals;
  std::vector<f32> biases;
  bool found;
  world_tile reached;
  s64 path_tiles;
};

TEST(Local_Search, Table) {
  std::vector<std::string> open5 = {".....", ".....", ".....", ".....", "....."};
  const Table_Case cases[] = {
      {"start equal to a goal gives [start]", open5, make_world_tile(2, 2), {make_world_tile(2, 2)}, {}, true,
       make_world_tile(2, 2), 1},
      {"goals outside the chunk are ignored", open5, make_world_tile(0, 0), {make_world_tile(40, 0), make_world_tile(3, 0)},
       {}, true, make_world_tile(3, 0), 4},
      {"every goal outside the chunk: no live goal", open5, make_world_tile(0, 0),
       {make_world_tile(-1, 0), make_world_tile(32, 5)}, {}, false, {}, 0},
      {"a goal on a blocked tile is no live goal", {"..#"}, make_world_tile(0, 0), {make_world_tile(2, 0)}, {}, false, {}, 0},
      {"equal distance, bias 5 against bias 0: the unbiased goal", open5, make_world_tile(2, 2),
       {make_world_tile(0, 2), make_world_tile(4, 2)}, {5.0f, 0.0f}, true, make_world_tile(4, 2), 3},
      {"a bias can make the farther goal win", open5, make_world_tile(1, 0),
       {make_world_tile(0, 0), make_world_tile(4, 0)}, {10.0f, 0.0f}, true, make_world_tile(4, 0), 4},
      {"blocked start fails", {"#.."}, make_world_tile(0, 0), {make_world_tile(2, 0)}, {}, false, {}, 0},
      {"a diagonal between two blocked straight neighbours is not taken", {".#", "#."}, make_world_tile(0, 0),
       {make_world_tile(1, 1)}, {}, false, {}, 0},
      {"one free straight neighbour allows the diagonal", {"..", "#."}, make_world_tile(0, 0), {make_world_tile(1, 1)},
       {}, true, make_world_tile(1, 1), 2},
      {"goal walled off", {"..#.", "..#.", "..#."}, make_world_tile(0, 0), {make_world_tile(3, 1)}, {}, false, {}, 0},
  };
  for (const Table_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mask mask = mask_from_rows(c.rows);
    Search_Outcome got = heap_search(mask, c.start, c.goals, c.biases);
    EXPECT_EQ(got.found, c.found) << describe(got);
    EXPECT_EQ(s64(got.path.size()), c.path_tiles) << describe(got);
    if (c.found) {
      EXPECT_TRUE(world_tile_equal(got.reached, c.reached)) << describe(got);
      // The path order is part of the contract: goal at the front, start at the back.
      EXPECT_TRUE(world_tile_equal(got.path.front(), c.reached));
      EXPECT_TRUE(world_tile_equal(got.path.back(), c.start));
    } else {
      // A failed search must leave reached zeroed rather than naming some tile it visited.
      EXPECT_TRUE(world_tile_equal(got.reached, make_world_tile(0, 0)));
    }
    EXPECT_TRUE(got == reference_scan(mask, c.start, c.goals, c.biases)) << describe(got);
  }
}

// Golden paths: the expected path is drawn with '*' between S and G. A path drawn this way has
// exactly the tiles found, in some walking order, and the search's order is end to start.
TEST(Local_Search, GoldenPathsOnDrawnMasks) {
  // The third map winds through 8 tiles: (0, 0), (0, 1), (0, 2), (1, 3), (2, 2), (3, 1), (4, 2),
  // (4, 3). Walls leave no shorter way.
  const std::vector<std::vector<std::string>> maps = {
      {"S***G"},
      {"S....",
       ".*...",
       "..*..",
       "...*.",
       "....G"},
      {"S#...",
       "*#.*.",
       "*#*#*",
       ".*.#G"},
      // The wall corner between (1, 1) and (2, 0) is not cut: the path goes round below.
      {"S.#G.",
       "*#.#*",
       ".**#*",
       "...*."},
  };
  for (const auto& rows : maps) {
    SCOPED_TRACE(rows[0]);
    Mask mask = mask_from_rows(rows);
    world_tile start = find_char(rows, 'S'), goal = find_char(rows, 'G');
    Search_Outcome got = heap_search(mask, start, {goal}, {});
    ASSERT_TRUE(got.found);
    std::vector<std::string> drawn = rows;
    for (auto& row : drawn) {
      for (char& c : row) c = c == '*' ? '.' : c;
    }
    // The stars were turned back into dots above, and the found path is drawn instead. Both ends
    // are left out so that S and G stay in place, and the result must match the original map.
    for (size_t i = 1; i + 1 < got.path.size(); i++) drawn[got.path[i].y][got.path[i].x] = '*';
    EXPECT_EQ(drawn, rows) << describe(got);
    EXPECT_TRUE(world_tile_equal(got.path.front(), goal));
    EXPECT_TRUE(world_tile_equal(got.path.back(), start));
    // The drawing shows which tiles were used but not their order, so each pair of neighbours in
    // the path must be at most one tile apart.
    for (size_t i = 1; i < got.path.size(); i++) {
      EXPECT_LE(std::abs(got.path[i].x - got.path[i - 1].x), 1);
      EXPECT_LE(std::abs(got.path[i].y - got.path[i - 1].y), 1);
    }
    EXPECT_TRUE(got == reference_scan(mask, start, {goal}, {}));
  }
}

TEST(Local_Search, MatchesTheFullScanOnRandomMasksGoalsAndBiases) {
  // The fixed seed repeats the same rounds on each run, so a reported round number can be
  // reproduced.
  std::mt19937_64 random(20261213);
  for (int round = 0; round < 1500; round++) {
    Mask mask(NAVIGATION_MASK_BYTES);
    // From 0 to 59 percent blocked, covering open chunks as well as mazes with unreachable goals.
    int blocked_percent = int(random() % 60);
    for (s64 i = 0; i < 1024; i++) {
      if (s64(random() % 100) >= blocked_percent) mask[i >> 3] |= u8(1u << (i & 7));
    }
    // Chunk coordinates run from -3 to 3, so tiles with negative world coordinates are covered
    // too.
    chunk_key key = make_chunk_key(s64(random() % 7) - 3, s64(random() % 7) - 3);
    world_tile origin = chunk_extent(key).min;
    // Offsets run from -1 to 32, one tile beyond the chunk on each side, so some goals must be
    // ignored. The start below stays inside but may be blocked.
    auto random_tile = [&] { return make_world_tile(origin.x + s64(random() % 34) - 1, origin.y + s64(random() % 34) - 1); };
    world_tile start = make_world_tile(origin.x + s64(random() % 32), origin.y + s64(random() % 32));
    std::vector<world_tile> goals(1 + random() % 40);
    for (auto& g : goals) g = random_tile();
    std::vector<f32> biases;
    if (random() % 2) {
      // Multiples of 0.75 up to 5.25 are exact in f32 and repeat often, which brings up equal
      // costs. The rounds without biases pass an empty list.
      for (size_t i = 0; i < goals.size(); i++) biases.push_back(f32(random() % 8) * 0.75f);
    }
    Search_Outcome got = heap_search(mask, start, goals, biases);
    Search_Outcome want = reference_scan(mask, start, goals, biases);
    ASSERT_TRUE(got == want) << "round " << round << "\n got " << describe(got) << "\nwant " << describe(want);
  }
}

TEST(Local_Search, GenerationWrapClearsStampsOfOldSearches) {
  PathScratch* scratch = get_path_scratch();
  // Both calls must give the same scratch; otherwise the values planted below would not reach the
  // search.
  ASSERT_EQ(scratch, get_path_scratch());
  // A node left from a search long ago, stamped 1 and closed with a tiny cost, would look like
  // part of the search after the wrap unless the stamps are cleared.
  scratch->generation = 0xFFFFFFFFu;
  // Node 1 is tile (1, 0), which the one-row corridor has to cross. Taken as current, its closed
  // state and zero cost would keep the search from ever passing it.
  scratch->nodes[1] = PathNode{0.0f, 1, 1, true};
  Mask mask = mask_from_rows({"...."});
  Search_Outcome got = heap_search(mask, make_world_tile(0, 0), {make_world_tile(3, 0)}, {});
  // Adding one to the largest 32-bit value gives 0, and the search is expected to run as
  // generation 1, not 0.
  EXPECT_EQ(scratch->generation, 1u);
  EXPECT_TRUE(got == reference_scan(mask, make_world_tile(0, 0), {make_world_tile(3, 0)}, {})) << describe(got);
}

TEST(Local_Search, NearestGoalDistance) {
  world_tile goals[2] = {make_world_tile(3, 4), make_world_tile(0, 1)};
  f32 biases[2] = {0.0f, 10.0f};
  // The goals lie at distances 5 and 1, so the second is nearest without biases. With biases the
  // sums are 5 + 0 and 1 + 10, and the first wins with 5.
  EXPECT_FLOAT_EQ(nearest_goal_distance({0, 0}, goals, 2, nullptr, 0), 1.0f);
  EXPECT_FLOAT_EQ(nearest_goal_distance({0, 0}, goals, 2, biases, 2), 5.0f);
  // Without goals the result is the largest finite float, so any real distance compares as
  // smaller.
  EXPECT_EQ(nearest_goal_distance({0, 0}, goals, 0, nullptr, 0), 3.4028235e38f);
}

}  // namespace
