// Multi-goal A* inside one chunk: fixed cases, drawn golden paths, and a randomized comparison
// with a direct implementation of the full-scan search that the heap version must reproduce.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/navigation/navigation_cache.h"
#include "game/navigation_world.h"
#include "game/path_reference_scan.h"
#include "support/assert_capture.h"

namespace {

using namespace path_reference;

// '.', 'S', 'G' and '*' are walkable; anything else, and every undrawn tile, is blocked.
Mask mask_from_rows(const std::vector<std::string>& rows) {
  // Every bit starts at 0, so a tile the rows don't draw stays blocked without any further step.
  Mask mask(NAVIGATION_MASK_BYTES, 0);
  for (s64 y = 0; y < s64(rows.size()); y++) {
    for (s64 x = 0; x < s64(rows[y].size()); x++) {
      char c = rows[y][x];
      // One bit per tile in row order: tile (3, 1) is bit 1 * 32 + 3 = 35, which is byte 4, bit 3.
      // Rows longer than 32 characters would run on into the bits of the next row.
      if (c == '.' || c == 'S' || c == 'G' || c == '*') mask[(y * 32 + x) >> 3] |= u8(1u << ((y * 32 + x) & 7));
    }
  }
  return mask;
}

// Gives the first match, top row first. A character that was never drawn gives (-1, -1), which
// lies outside chunk (0, 0).
world_tile find_char(const std::vector<std::string>& rows, char c) {
  for (s64 y = 0; y < s64(rows.size()); y++) {
    size_t x = rows[y].find(c);
    if (x != std::string::npos) return make_world_tile(s64(x), y);
  }
  return make_world_tile(-1, -1);
}

// The maps sit in chunk (0, 0), so local and world coordinates are the same and the tiles below
// can be read straight off the drawing.
struct Table_Case {
  const char* name;
  std::vector<std::string> rows;  // drawn from local (0, 0)
  world_tile start;
  std::vector<world_tile> goals;
  // Empty for no biases, otherwise one per goal. A bias is added to the cost of reaching its goal.
  std::vector<f32> biases;
  bool found;
  world_tile reached;
  // Counts both the start and the goal, so a walk of two steps has 3 tiles; 0 when no path is
  // expected.
  s64 path_tiles;
};

TEST(Local_Search, Table) {
  std::vector<std::string> open5 = {".....", ".....", ".....", ".....", "....."};
  // In the farther-goal case the start (1, 0) is one step from (0, 0), which costs 1 + 10 = 11,
  // and three steps from (4, 0), which costs 3 + 0 = 3. The second goal wins with a path of 3 + 1
  // = 4 tiles.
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
      EXPECT_TRUE(world_tile_equal(got.path.front(), c.reached));
      EXPECT_TRUE(world_tile_equal(got.path.back(), c.start));
    } else {
      // A failure reports (0, 0), which is also a real tile, so callers have to look at found
      // before they use reached.
      EXPECT_TRUE(world_tile_equal(got.reached, make_world_tile(0, 0)));
    }
    // The table pins the expected answers, and this ties the same inputs to the reference, so the
    // two cannot drift apart unnoticed.
    EXPECT_TRUE(got == reference_scan(mask, c.start, c.goals, c.biases)) << describe(got);
  }
}

// Golden paths: the expected path is drawn with '*' between S and G. A path drawn this way has
// exactly the tiles found, in some walking order, and the search's order is end to start.
TEST(Local_Search, GoldenPathsOnDrawnMasks) {
  // In the third map the step from (0, 2) to (1, 3) passes the wall at (1, 2), because the other
  // straight neighbour, (0, 3), is open. Each map needs one S and one G.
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
    // The stars are wiped and then redrawn from the result, so both a missing tile and an extra
    // one show up as a difference from the drawing.
    std::vector<std::string> drawn = rows;
    for (auto& row : drawn) {
      for (char& c : row) c = c == '*' ? '.' : c;
    }
    // Both ends are skipped so that S and G keep their letters. Writing i + 1 < size, not i < size
    // - 1, keeps an empty path from wrapping the unsigned size.
    for (size_t i = 1; i + 1 < got.path.size(); i++) drawn[got.path[i].y][got.path[i].x] = '*';
    EXPECT_EQ(drawn, rows) << describe(got);
    EXPECT_TRUE(world_tile_equal(got.path.front(), goal));
    EXPECT_TRUE(world_tile_equal(got.path.back(), start));
    // The drawing comparison ignores order, so the steps are checked separately: neighbours in the
    // path differ by at most one tile on each axis.
    for (size_t i = 1; i < got.path.size(); i++) {
      EXPECT_LE(std::abs(got.path[i].x - got.path[i - 1].x), 1);
      EXPECT_LE(std::abs(got.path[i].y - got.path[i - 1].y), 1);
    }
    EXPECT_TRUE(got == reference_scan(mask, start, {goal}, {}));
  }
}

TEST(Local_Search, MatchesTheFullScanOnRandomMasksGoalsAndBiases) {
  // The fixed seed makes a failing round repeat in the same build. Adding or removing a draw
  // shifts every later round to other inputs.
  std::mt19937_64 random(20261213);
  for (int round = 0; round < 1500; round++) {
    Mask mask(NAVIGATION_MASK_BYTES);
    // From 0 to 59 percent blocked, so the rounds range from fully open chunks to ones where many
    // goals are cut off.
    int blocked_percent = int(random() % 60);
    for (s64 i = 0; i < 1024; i++) {
      if (s64(random() % 100) >= blocked_percent) mask[i >> 3] |= u8(1u << (i & 7));
    }
    // Keys from -3 to 3 on both axes, so chunks with negative world coordinates are searched too.
    chunk_key key = make_chunk_key(s64(random() % 7) - 3, s64(random() % 7) - 3);
    world_tile origin = chunk_extent(key).min;
    // Offsets run from -1 to 32, one tile past the chunk on each side, which mixes goals that must
    // be ignored with live ones.
    auto random_tile = [&] { return make_world_tile(origin.x + s64(random() % 34) - 1, origin.y + s64(random() % 34) - 1); };
    // The start is inside the chunk but may fall on a blocked tile, so failing starts are compared
    // as well.
    world_tile start = make_world_tile(origin.x + s64(random() % 32), origin.y + s64(random() % 32));
    std::vector<world_tile> goals(1 + random() % 40);
    for (auto& g : goals) g = random_tile();
    std::vector<f32> biases;
    // About half the rounds pass no biases at all. The others give each goal a multiple of 0.75
    // from 0 to 5.25, few enough values that ties are common.
    if (random() % 2) {
      for (size_t i = 0; i < goals.size(); i++) biases.push_back(f32(random() % 8) * 0.75f);
    }
    Search_Outcome got = heap_search(mask, start, goals, biases);
    Search_Outcome want = reference_scan(mask, start, goals, biases);
    ASSERT_TRUE(got == want) << "round " << round << "\n got " << describe(got) << "\nwant " << describe(want);
  }
}

// Biases that make the heuristic inconsistent (negative, fractional) reopen closed nodes and
// give f below earlier f, including negative f; non-finite ones must neither win a goal (NaN)
// nor upset the order. Repeated goal tiles check that the first live goal's bias counts.
TEST(Local_Search, MatchesTheFullScanWithUnusualBiasesAndRepeatedGoals) {
  constexpr f32 inf = std::numeric_limits<f32>::infinity();
  struct Palette {
    const char* name;
    std::vector<f32> values;
    int rounds;  // a -inf bias orders every node alike, so the reference scans nearly all of them
  };
  const Palette palettes[] = {
      {"negative and fractional", {-7.3f, -2.5f, -0.1f, 0.3f, 1.7f, 4.05f}, 60},
      {"signed zeros", {0.0f, -0.0f}, 60},
      {"non-finite beside finite", {-inf, inf, std::numeric_limits<f32>::quiet_NaN(), 0.0f, -1.0f, 2.0f}, 15},
  };
  std::mt19937_64 random(20261215);
  for (const Palette& palette : palettes) {
    for (int round = 0; round < palette.rounds; round++) {
      Mask mask(NAVIGATION_MASK_BYTES);
      int blocked_percent = int(random() % 50);
      for (s64 i = 0; i < 1024; i++) {
        if (s64(random() % 100) >= blocked_percent) mask[i >> 3] |= u8(1u << (i & 7));
      }
      world_tile origin = chunk_extent(make_chunk_key(s64(random() % 5) - 2, s64(random() % 5) - 2)).min;
      auto random_tile = [&] { return make_world_tile(origin.x + s64(random() % 32), origin.y + s64(random() % 32)); };
      world_tile start = random_tile();
      std::vector<world_tile> goals(1 + random() % 40);
      // About a quarter of the goals after the first copy an earlier one. The i > 0 test must come
      // first, since random() % i would divide by zero for the first goal.
      for (size_t i = 0; i < goals.size(); i++) goals[i] = i > 0 && random() % 4 == 0 ? goals[random() % i] : random_tile();
      std::vector<f32> biases;
      // Drawn per goal, not per tile, so two copies of one tile can carry different biases.
      for (size_t i = 0; i < goals.size(); i++) biases.push_back(palette.values[random() % palette.values.size()]);
      Search_Outcome got = heap_search(mask, start, goals, biases);
      Search_Outcome want = reference_scan(mask, start, goals, biases);
      ASSERT_TRUE(got == want) << palette.name << " round " << round << "\n got " << describe(got) << "\nwant "
                               << describe(want);
    }
  }
}

TEST(Local_Search, GenerationWrapClearsStampsOfOldSearches) {
  PathScratch* scratch = get_path_scratch();
  // The calls on one thread share a scratch, so the state planted here is what heap_search will
  // meet.
  ASSERT_EQ(scratch, get_path_scratch());
  // A node left from a search long ago, stamped 1 and closed with a tiny cost, would look like
  // part of the search after the wrap unless the stamps are cleared.
  scratch->generation = 0xFFFFFFFFu;
  scratch->nodes[1] = PathNode{0.0f, 1, 1, true};
  // A single open row leaves no way round: the walk to (3, 0) has to cross each tile between, so a
  // stale node there could not be bypassed.
  Mask mask = mask_from_rows({"...."});
  Search_Outcome got = heap_search(mask, make_world_tile(0, 0), {make_world_tile(3, 0)}, {});
  // Adding one to 0xFFFFFFFF gives 0, yet the search ends up on 1, so 0 is not used as a live
  // generation.
  EXPECT_EQ(scratch->generation, 1u);
  EXPECT_TRUE(got == reference_scan(mask, make_world_tile(0, 0), {make_world_tile(3, 0)}, {})) << describe(got);
}

TEST(Local_Search, EachThreadSearchesInItsOwnScratch) {
  PathScratch* mine = get_path_scratch();
  Mask mask = mask_from_rows({"........"});
  Search_Outcome want = reference_scan(mask, make_world_tile(0, 0), {make_world_tile(7, 0)}, {});
  PathScratch* theirs = nullptr;
  Search_Outcome got;
  std::thread worker([&] {
    theirs = get_path_scratch();
    got = heap_search(mask, make_world_tile(0, 0), {make_world_tile(7, 0)}, {});
  });
  // The join must come before the checks: it makes the worker's writes to theirs and got visible
  // here. After it, theirs is only compared, not followed, as its thread has ended.
  worker.join();
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(got == want) << describe(got);
}

TEST(Local_Search, NearestGoalDistance) {
  world_tile goals[2] = {make_world_tile(3, 4), make_world_tile(0, 1)};
  f32 biases[2] = {0.0f, 10.0f};
  // Without biases the distances from (0, 0) are 5 and 1, so the nearer goal decides.
  EXPECT_FLOAT_EQ(nearest_goal_distance({0, 0}, goals, 2, nullptr, 0), 1.0f);
  // With biases the sums are 5 + 0 = 5 and 1 + 10 = 11, so the farther goal now gives the minimum.
  EXPECT_FLOAT_EQ(nearest_goal_distance({0, 0}, goals, 2, biases, 2), 5.0f);
  // With no goals the result is the largest finite f32, not infinity.
  EXPECT_EQ(nearest_goal_distance({0, 0}, goals, 0, nullptr, 0), 3.4028235e38f);
}

TEST(Local_Search, LiveChunkSearchUsesTheCurrentTilesAndChecksBiasCounts) {
  Navigation_World world({"Aa"});
  // Water on (1, 0) forces the path (0, 0), (1, 1), (2, 0), which is the 3 tiles expected below.
  // The goal at (40, 0) is in the next chunk and is ignored.
  world.draw(make_world_tile(0, 0), {".~."});
  world_tile goals[2] = {make_world_tile(2, 0), make_world_tile(40, 0)};
  Local_Path_Result r = a_star_multi_goal(make_world_tile(0, 0), goals, 2, nullptr, 0);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.path.count, 3) << "round the water";
  array_free(r.path);

  // Builds a summary of the chunk while the way round is still open, and the flag is then cleared
  // so that it counts as current.
  ASSERT_TRUE(refresh_chunk_navigation_summary(world.chunk(0, 0)).ok);
  world.chunk(0, 0)->navigation_dirty = false;
  // This closes (0, 1) and (1, 1), the last open tiles beside the start. A search on the older
  // mask would still find the path.
  world.draw(make_world_tile(0, 1), {"~~~"});  // marks the chunk dirty: the cached mask is stale
  r = a_star_multi_goal(make_world_tile(0, 0), goals, 2, nullptr, 0);
  EXPECT_FALSE(r.found);

  EXPECT_FALSE(a_star_multi_goal(make_world_tile(33, 0), goals, 2, nullptr, 0).found) << "unit not ready";
  {
    // The capture records the failed assertion, so the test can go on to check both the message
    // and the not-found result.
    Assert_Capture asserts;
    f32 one_bias = 1.0f;
    EXPECT_FALSE(a_star_multi_goal(make_world_tile(0, 0), goals, 2, &one_bias, 1).found);
    ASSERT_EQ(asserts.all().size(), 1u);
    EXPECT_NE(asserts.all()[0].find("a_star_multi_goal: goal_biases must be empty or match goals (goals=2 biases=1)"),
              std::string::npos);
  }
}

}  // namespace
