/*
 * Runs one search two ways over the walkability mask of a single 32x32-tile chunk and brings both
 * results into the same form. heap_search calls the game's search and copies its result out, while
 * reference_scan finds the answer by plain scanning over a fixed node array. Both take the same
 * mask, start, goals and biases. Outcomes compare tile by tile, so a route of equal cost over
 * other tiles counts as a difference.
 */
#pragma once
// The multi-goal search exactly as it is defined: every step scans all 1024 nodes for the
// smallest f, lowest index on ties. Only the tests (as the reference the heap version must
// match) and the benchmark (as its baseline) use it.
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/navigation/navigation_mask.h"
#include "game/navigation/path_local_search.h"

namespace path_reference {

using Mask = std::vector<u8>;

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

inline std::string describe(const Search_Outcome& r) {
  std::string s = r.found ? "found reached=" + tprint("%", r.reached) + " path=" : "not found";
  for (world_tile t : r.path) s += tprint("%", t);
  return s;
}

inline Search_Outcome heap_search(const Mask& mask, world_tile start, const std::vector<world_tile>& goals,
                           const std::vector<f32>& biases) {
  Local_Path_Result r = a_star_multi_goal_over_mask(mask.data(), start, goals.data(), s64(goals.size()), biases.data(),
                                                    s64(biases.size()));
  Search_Outcome out{std::vector<world_tile>(r.path.begin(), r.path.end()), r.reached_goal, r.found};
  // The path was copied into the outcome above, so the search's own array can be released here.
  array_free(r.path);
  return out;
}

inline Search_Outcome reference_scan(const Mask& mask, world_tile start, const std::vector<world_tile>& goals,
                              const std::vector<f32>& biases) {
  Search_Outcome out;
  chunk_key chunk = world_tile_chunk(start);
  world_tile origin = chunk_extent(chunk).min;
  // Row-major index within the chunk: with origin (32, 0), tile (35, 2) gives 2 * 32 + 3 = 67, and
  // tile_of splits 67 back into x 3, y 2.
  auto index_of = [&](world_tile t) { return (t.y - origin.y) * 32 + (t.x - origin.x); };
  auto tile_of = [&](s64 i) { return make_world_tile(origin.x + (i & 31), origin.y + (i >> 5)); };
  if (!navigation_mask_bit(mask.data(), index_of(start))) return out;
  std::vector<world_tile> live;
  std::vector<f32> live_bias;
  for (size_t i = 0; i < goals.size() && live.size() < MAX_PATH_GOALS; i++) {
    // The chunk test comes first because a goal in another chunk has no valid index into this
    // mask.
    if (!chunk_key_equal(world_tile_chunk(goals[i]), chunk) || !navigation_mask_bit(mask.data(), index_of(goals[i]))) continue;
    live.push_back(goals[i]);
    // Read at the goal's original position, so skipped goals do not shift the biases.
    live_bias.push_back(biases.empty() ? 0.0f : biases[i]);
  }
  if (live.empty()) return out;
  struct Node {
    f32 g = 0;
    s64 from = 0;
    bool stamped = false, closed = false;
  } nodes[1024];
  s64 s = index_of(start);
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
      if (best < 0 || f < best_f) best = i, best_f = f;
    }
    // Closing a goal does not end the search, since its bias counts too: a goal at g 3 with bias 4
    // costs 7 and loses to one at g 5 with bias 0. It ends once no open node has an f below the
    // best goal cost.
    if (best < 0 || best_goal <= best_f) break;
    nodes[best].closed = true;
    for (size_t k = 0; k < live.size(); k++) {
      if (!world_tile_equal(tile_of(best), live[k])) continue;
      if (nodes[best].g + live_bias[k] < best_goal) best_goal = nodes[best].g + live_bias[k], reached = best;
      break;
    }
    s64 x = best & 31, y = best >> 5;
    for (s64 d = 0; d < 8; d++) {
      // Tested before n is formed, because a step off the edge would wrap: from x 31, one step
      // east gives x 0 of the next row.
      if (!navigation_step_allowed(mask.data(), x, y, NAVIGATION_STEP_DX[d], NAVIGATION_STEP_DY[d])) continue;
      s64 n = (y + NAVIGATION_STEP_DY[d]) * 32 + x + NAVIGATION_STEP_DX[d];
      f32 candidate = nodes[best].g + distance(tile_of(best), tile_of(n));
      // A cheaper route reopens a closed node. An equal one keeps the earlier predecessor, which
      // decides the path on ties.
      if (!nodes[n].stamped || nodes[n].g > candidate) nodes[n] = {candidate, best, true, false};
    }
  }
  if (reached < 0) return out;
  // Follows the predecessors from the goal, so the path is stored goal first and start last.
  for (s64 at = reached; at != s; at = nodes[at].from) out.path.push_back(tile_of(at));
  out.path.push_back(start);
  out.reached = tile_of(reached);
  out.found = true;
  return out;
}

}  // namespace path_reference
