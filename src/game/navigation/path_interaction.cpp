// Paths onto or next to an interaction target. Stateless; see path_search.h.
#include "engine/metrics.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_portals.h"
#include "game/navigation/navigation_ports.h"
#include "game/navigation/path_local_search.h"
#include "game/navigation/path_search.h"

namespace {

// Which tiles a quorl may stand on for the interaction.
struct Stand_Rule {
  u64 required_unit_id = 0;          // with an id: only that ready unit's tiles
  bool outside_ready_units = false;  // only tiles in no ready unit of this node
};

// outside_ready_units is tested first, so it overrides any required id; with neither set, every
// tile passes. A tile in no ready unit fails when an id is required.
bool may_stand_on(world_tile tile, Stand_Rule rule) {
  if (rule.outside_ready_units) return find_ready_unit_containing(world_tile_chunk(tile)) == nullptr;
  if (rule.required_unit_id == 0) return true;
  const SimulationUnit* unit = find_ready_unit_containing(world_tile_chunk(tile));
  return unit && navigation_unit_facts(unit).id == rule.required_unit_id;
}

Path_Result interaction_path(world_tile start, world_tile target, Stand_Rule rule, bool include_diagonal_neighbours) {
  // Both entry points share the one metric of the interaction search.
  Timed_Section timing{std::source_location::current(), "find_interaction_path", "find_interaction_path_total"};
  // The target itself wins whenever a path to it is found, even if a neighbour would be nearer.
  if (may_stand_on(target, rule) && navigation_tile_is_walkable(target)) {
    Path_Result direct = find_path(start, target);
    if (direct.found) return direct;
    array_free(direct.path);
  }

  world_tile local[8], remote[8];
  s64 local_count = 0, remote_count = 0;
  chunk_key start_chunk = world_tile_chunk(start);
  for (s64 i = 0; i < (include_diagonal_neighbours ? 8 : 4); i++) {
    world_tile candidate = target + make_world_tile(INTERACTION_NEIGHBOUR_DX[i], INTERACTION_NEIGHBOUR_DY[i]);
    if (!navigation_tile_is_walkable(candidate) || !may_stand_on(candidate, rule)) continue;
    // The local search drops goals outside the start's chunk, so candidates are split here. With
    // start and target (31, 5) both in chunk (0, 0), neighbour (32, 5) is remote and the other
    // three straight ones are local.
    if (chunk_key_equal(world_tile_chunk(candidate), start_chunk)) {
      local[local_count++] = candidate;
    } else {
      remote[remote_count++] = candidate;
    }
  }

  Path_Result best;
  if (local_count > 0) {
    // One search covers all the local candidates; without biases the cheapest one to reach wins.
    Local_Path_Result near = a_star_multi_goal(start, local, local_count, nullptr, 0);
    if (near.found) {
      // best takes over the path's storage here, so near.path must not be freed on this branch.
      best = {near.path, near.reached_goal, false, true};
    } else {
      array_free(near.path);
    }
  }
  for (s64 i = 0; i < remote_count; i++) {
    Path_Result far = find_path(start, remote[i]);
    // Lengths are compared by tile count, not step cost, and strictly: a remote path of 7 tiles
    // does not replace a best of 7, so local candidates and then earlier neighbours win ties.
    // best.found is tested because an unset best has count 0, which no path could beat.
    if (far.found && (!best.found || far.path.count < best.path.count)) {
      array_free(best.path);
      best = far;
    } else {
      array_free(far.path);
    }
  }
  // Still the default result when no candidate was reached; otherwise the caller owns its path.
  return best;
}

}  // namespace

Path_Result find_interaction_path(world_tile start, world_tile target, u64 required_unit_id,
                                  bool include_diagonal_neighbours) {
  return interaction_path(start, target, Stand_Rule{required_unit_id, false}, include_diagonal_neighbours);
}

Path_Result find_interaction_path_outside_ready_units(world_tile start, world_tile target,
                                                      bool include_diagonal_neighbours) {
  return interaction_path(start, target, Stand_Rule{0, true}, include_diagonal_neighbours);
}
