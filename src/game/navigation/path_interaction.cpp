// Paths onto or next to an interaction target. Stateless; see path_search.h.
#include "engine/metrics.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/navigation/path_local_search.h"
#include "game/navigation/path_search.h"

namespace {

// Straight neighbours first, then the diagonals; earlier ones win ties.
constexpr s64 TARGET_NEIGHBOUR_DX[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
constexpr s64 TARGET_NEIGHBOUR_DY[8] = {0, -1, 0, 1, -1, -1, 1, 1};

bool in_required_unit(world_tile tile, u64 required_unit_id) {
  if (required_unit_id == 0) return true;
  const SimulationUnit* unit = find_ready_unit_containing(world_tile_chunk(tile));
  return unit && navigation_unit_facts(unit).id == required_unit_id;
}

}  // namespace

Path_Result find_interaction_path(world_tile start, world_tile target, u64 required_unit_id,
                                  bool include_diagonal_neighbours) {
  timed("find_interaction_path_total");
  if (in_required_unit(target, required_unit_id) && navigation_tile_is_walkable(target)) {
    Path_Result direct = find_path(start, target);
    if (direct.found) return direct;
    array_free(direct.path);
  }

  world_tile local[8], remote[8];
  s64 local_count = 0, remote_count = 0;
  chunk_key start_chunk = world_tile_chunk(start);
  for (s64 i = 0; i < (include_diagonal_neighbours ? 8 : 4); i++) {
    world_tile candidate = target + make_world_tile(TARGET_NEIGHBOUR_DX[i], TARGET_NEIGHBOUR_DY[i]);
    if (!navigation_tile_is_walkable(candidate) || !in_required_unit(candidate, required_unit_id)) continue;
    if (chunk_key_equal(world_tile_chunk(candidate), start_chunk)) {
      local[local_count++] = candidate;
    } else {
      remote[remote_count++] = candidate;
    }
  }

  Path_Result best;
  if (local_count > 0) {
    Local_Path_Result near = a_star_multi_goal(start, local, local_count, nullptr, 0);
    if (near.found) {
      best = {near.path, near.reached_goal, false, true};
    } else {
      array_free(near.path);
    }
  }
  for (s64 i = 0; i < remote_count; i++) {
    Path_Result far = find_path(start, remote[i]);
    if (far.found && (!best.found || far.path.count < best.path.count)) {
      array_free(best.path);
      best = far;
    } else {
      array_free(far.path);
    }
  }
  return best;
}
