// Path finding figures, each beside its baseline in the same run:
// - a_star_multi_goal with 1, 8 and 32 goals, on an open chunk (start in a corner, goals in the
//   far half) and on a set of random obstacle maps (0 to 45 % blocked, several seeds): the heap
//   search beside the full-scan reference that defines it. Target: at least 10x the full scan
//   for every goal count. Before timing, every goal count is checked on the obstacle maps and
//   the open chunk; a path that differs from the reference stops the run with an error;
// - find_path across 1, 3 and 8 chunks beside a flat A* over the whole tile grid on the same
//   tiles;
// - navigation-summary rebuilds per second of dense chunks (a block on every other tile) beside
//   chunks without blocks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/path_search.h"
#include "game/world/world_tiles.h"
#include "navigation_world.h"
#include "path_reference_scan.h"

namespace {

using namespace path_reference;

// Goals spread over the far half of the chunk, start in a corner.
std::vector<world_tile> spread_goals(s64 count) {
  std::vector<world_tile> goals;
  std::mt19937_64 random(7);
  for (s64 i = 0; i < count; i++) goals.push_back(make_world_tile(16 + s64(random() % 16), s64(random() % 32)));
  return goals;
}

// Random obstacle maps in chunk (0, 0): each density with several seeds, the start and the
// goals on random walkable tiles (the same tile may be drawn twice).
struct Search_Case {
  Mask mask;
  world_tile start;
  std::vector<world_tile> goals;
};

std::vector<Search_Case> obstacle_cases(s64 goal_count) {
  std::vector<Search_Case> cases;
  for (int blocked_percent : {0, 15, 30, 45}) {
    for (u64 seed = 1; seed <= 4; seed++) {
      std::mt19937_64 random(seed * 1000 + u64(blocked_percent));
      Search_Case c{Mask(NAVIGATION_MASK_BYTES, 0), {}, {}};
      std::vector<world_tile> walkable;
      for (s64 i = 0; i < 1024; i++) {
        if (s64(random() % 100) < blocked_percent) continue;
        c.mask[size_t(i >> 3)] |= u8(1u << (i & 7));
        walkable.push_back(make_world_tile(i & 31, i >> 5));
      }
      c.start = walkable[random() % walkable.size()];
      for (s64 g = 0; g < goal_count; g++) c.goals.push_back(walkable[random() % walkable.size()]);
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Goals spread over the far half of the open chunk, start in a corner.
Search_Case open_chunk_case(s64 goal_count) {
  return {Mask(NAVIGATION_MASK_BYTES, 0xFF), make_world_tile(0, 31), spread_goals(goal_count)};
}

// Every obstacle map and the open chunk with this many goals: the heap search must give the
// reference's path, reached goal and outcome. Marks the run failed otherwise.
bool heap_matches_reference(benchmark::State& state, s64 goal_count) {
  std::vector<Search_Case> cases = obstacle_cases(goal_count);
  cases.push_back(open_chunk_case(goal_count));
  s64 found = 0;
  for (const Search_Case& c : cases) {
    Search_Outcome want = reference_scan(c.mask, c.start, c.goals, {});
    Search_Outcome got = heap_search(c.mask, c.start, c.goals, {});
    if (!(got == want)) {
      std::string why = "the heap search and the full scan disagree: got " + describe(got) + " want " + describe(want);
      state.SkipWithError(why.c_str());
      return false;
    }
    found += want.found;
  }
  state.counters["maps_checked"] = double(cases.size());
  state.counters["maps_with_path"] = double(found);
  return true;
}

s64 heap_search_cost(const Search_Case& c) {
  Local_Path_Result r =
      a_star_multi_goal_over_mask(c.mask.data(), c.start, c.goals.data(), s64(c.goals.size()), nullptr, 0);
  s64 count = r.path.count;
  array_free(r.path);
  return count;
}

void BM_AStarMultiGoal_Heap(benchmark::State& state) {
  if (!heap_matches_reference(state, state.range(0))) return;
  Search_Case c = open_chunk_case(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(heap_search_cost(c));
}

void BM_AStarMultiGoal_FullScanReference(benchmark::State& state) {
  Search_Case c = open_chunk_case(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(reference_scan(c.mask, c.start, c.goals, {}).path.size());
}

// One iteration searches every obstacle map once.
void BM_AStarMultiGoal_ObstacleMaps_Heap(benchmark::State& state) {
  if (!heap_matches_reference(state, state.range(0))) return;
  std::vector<Search_Case> cases = obstacle_cases(state.range(0));
  for (auto _ : state) {
    for (const Search_Case& c : cases) benchmark::DoNotOptimize(heap_search_cost(c));
  }
  state.SetItemsProcessed(state.iterations() * s64(cases.size()));
}

void BM_AStarMultiGoal_ObstacleMaps_FullScanReference(benchmark::State& state) {
  std::vector<Search_Case> cases = obstacle_cases(state.range(0));
  for (auto _ : state) {
    for (const Search_Case& c : cases) {
      benchmark::DoNotOptimize(reference_scan(c.mask, c.start, c.goals, {}).path.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * s64(cases.size()));
}

BENCHMARK(BM_AStarMultiGoal_Heap)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_AStarMultiGoal_FullScanReference)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_AStarMultiGoal_ObstacleMaps_Heap)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_AStarMultiGoal_ObstacleMaps_FullScanReference)->Arg(1)->Arg(8)->Arg(32);

// Eight chunks in a row, one unit, with seeded scattered obstacles and a wall with one gap per
// chunk, so a search has to find its way rather than walk a straight line.
struct Strip_World {
  Navigation_World world{{"AAAAAAAA"}};
  Strip_World() {
    std::mt19937_64 random(11);
    for (s64 y = 0; y < 32; y++) {
      for (s64 x = 0; x < 256; x++) {
        if (random() % 100 < 15) world.draw(make_world_tile(x, y), {"#"});
      }
    }
    for (s64 c = 0; c < 8; c++) {
      s64 gap = c % 2 ? 3 : 28;
      for (s64 y = 0; y < 32; y++) world.draw(make_world_tile(c * 32 + 16, y), {y == gap ? "." : "#"});
      world.fill(make_world_tile(c * 32 + 14, gap - 1), make_world_tile(c * 32 + 18, gap + 1), '.');
      world.draw(make_world_tile(c * 32 + 16, gap - 1), {"#"});
      world.draw(make_world_tile(c * 32 + 16, gap + 1), {"#"});
      world.fill(make_world_tile(c * 32 + 30, 14), make_world_tile(c * 32 + 33, 18), '.');  // the chunk borders
    }
    world.fill(make_world_tile(0, 14), make_world_tile(3, 18), '.');
    for (s64 c = 0; c < 8; c++) {
      refresh_chunk_navigation_summary(world.chunk(c, 0));
      world.chunk(c, 0)->navigation_dirty = false;
    }
  }
};

// A* over the whole grid: the tile test on every neighbour, node tables sized to the grid.
s64 flat_grid_a_star(world_tile start, world_tile end, s64 width, s64 height) {
  struct Open {
    f32 f;
    s64 index;
    bool operator<(const Open& o) const { return f > o.f || (f == o.f && index > o.index); }
  };
  std::vector<f32> g(size_t(width * height), 3.4028235e38f);
  std::vector<s64> from(size_t(width * height), -1);
  std::vector<bool> closed(size_t(width * height), false);
  std::priority_queue<Open> open;
  auto index_of = [&](world_tile t) { return t.y * width + t.x; };
  s64 s = index_of(start), e = index_of(end);
  g[s] = 0;
  open.push({distance(start, end), s});
  while (!open.empty()) {
    Open top = open.top();
    open.pop();
    if (closed[top.index]) continue;
    closed[top.index] = true;
    if (top.index == e) break;
    world_tile here = make_world_tile(top.index % width, top.index / width);
    for (s64 d = 0; d < 8; d++) {
      world_tile next = make_world_tile(here.x + NAVIGATION_STEP_DX[d], here.y + NAVIGATION_STEP_DY[d]);
      if (next.x < 0 || next.y < 0 || next.x >= width || next.y >= height || !is_traversable(next)) continue;
      if (d >= 4 && !is_traversable(make_world_tile(next.x, here.y)) && !is_traversable(make_world_tile(here.x, next.y))) continue;
      s64 n = index_of(next);
      f32 candidate = g[top.index] + distance(here, next);
      if (candidate < g[n]) {
        g[n] = candidate;
        from[n] = top.index;
        open.push({candidate + distance(next, end), n});
      }
    }
  }
  s64 tiles = 0;
  for (s64 at = e; at >= 0 && from[at] != at; at = from[at]) tiles++;
  return from[e] < 0 && e != s ? 0 : tiles;
}

world_tile strip_end(s64 chunks) { return make_world_tile((chunks - 1) * 32 + 30, 16); }

void BM_FindPath_Hierarchical(benchmark::State& state) {
  Strip_World strip;
  world_tile start = make_world_tile(1, 16), end = strip_end(state.range(0));
  Path_Result check = find_path(start, end);
  if (!check.found) {
    state.SkipWithError("no path on the strip");
    return;
  }
  state.counters["tiles"] = double(check.path.count);
  array_free(check.path);
  for (auto _ : state) {
    Path_Result r = find_path(start, end);
    benchmark::DoNotOptimize(r.path.count);
    array_free(r.path);
  }
}

void BM_FindPath_FlatGridAStar(benchmark::State& state) {
  Strip_World strip;
  world_tile start = make_world_tile(1, 16), end = strip_end(state.range(0));
  if (flat_grid_a_star(start, end, 256, 32) == 0) {
    state.SkipWithError("no flat path on the strip");
    return;
  }
  state.counters["tiles"] = double(flat_grid_a_star(start, end, 256, 32) + 1);
  for (auto _ : state) benchmark::DoNotOptimize(flat_grid_a_star(start, end, 256, 32));
}

BENCHMARK(BM_FindPath_Hierarchical)->Arg(1)->Arg(3)->Arg(8);
BENCHMARK(BM_FindPath_FlatGridAStar)->Arg(1)->Arg(3)->Arg(8);

// Each iteration changes one tile so the refresh really rebuilds (mask, labels, entry).
void summary_rebuilds(benchmark::State& state, bool dense) {
  Navigation_World world({"A"});
  if (dense) {
    for (s64 y = 0; y < 32; y++) {
      for (s64 x = (y & 1); x < 32; x += 2) world.draw(make_world_tile(x, y), {"T"});
    }
  }
  Chunk* chunk = world.chunk(0, 0);
  refresh_chunk_navigation_summary(chunk);
  bool water = false;
  for (auto _ : state) {
    water = !water;
    chunk->tiles[1] = water ? TILE_TYPE::WATER : TILE_TYPE::GRASS;
    Navigation_Refresh_Result r = refresh_chunk_navigation_summary(chunk);
    if (!r.changed) state.SkipWithError("the refresh did not rebuild");
    benchmark::DoNotOptimize(r.summary.revision);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NavigationSummaryRebuild_Dense(benchmark::State& state) { summary_rebuilds(state, true); }
void BM_NavigationSummaryRebuild_NoBlocks(benchmark::State& state) { summary_rebuilds(state, false); }

BENCHMARK(BM_NavigationSummaryRebuild_Dense);
BENCHMARK(BM_NavigationSummaryRebuild_NoBlocks);

}  // namespace
