// The hierarchical path planner. Stateless; see path_search.h.
#include "game/navigation/path_search.h"

#include "engine/log/log.h"
#include "engine/metrics.h"
#include "game/navigation/navigation_portals.h"
#include "game/navigation/navigation_ports.h"
#include "game/navigation/path_local_search.h"

namespace {

// Returns 0 when no ready unit contains the tile's chunk. find_path tests for 0 before comparing
// ids, so two tiles without a ready unit never pass as being in the same unit.
u64 ready_unit_id_at(world_tile tile) {
  const SimulationUnit* unit = find_ready_unit_containing(world_tile_chunk(tile));
  return unit ? navigation_unit_facts(unit).id : 0;
}

bool ends_with(const Array<world_tile>& path, world_tile tile) {
  return path.count > 0 && world_tile_equal(path[path.count - 1], tile);
}

// Releases the tiles gathered so far and returns an empty result, so a half-built path never
// reaches the caller.
Path_Result failed_path(Array<world_tile>* forward) {
  if (forward) array_free(*forward);
  return {};
}

}  // namespace

// The segment is stored goal first, so counting down gives walking order. With path A, B and
// segment D, C, B, the shared B is skipped and the path becomes A, B, C, D. Only the current last
// tile is compared; an earlier repeat would be kept.
void append_path_segment_forward(Array<world_tile>* path, const Array<world_tile>& segment) {
  for (s64 i = segment.count - 1; i >= 0; i--) {
    if (ends_with(*path, segment[i])) continue;
    array_add(*path, segment[i]);
  }
}

void reverse_forward_path(Array<world_tile>* path) {
  Array<world_tile> reversed;
  if (path->count > 0) array_reserve_exact(reversed, path->count);
  for (s64 i = path->count - 1; i >= 0; i--) array_add(reversed, (*path)[i]);
  array_free(*path);
  *path = reversed;
}

Path_Result find_path(world_tile start, world_tile end) {
  timed("find_path_total");
  chunk_key start_chunk = world_tile_chunk(start), end_chunk = world_tile_chunk(end);
  // The start needs live terrain on this node because the tile search begins in its chunk. The end
  // is judged by its navigation summary instead, so it may lie in a chunk known here only from the
  // cache.
  if (!is_traversable_generated_tile(start)) {
    log_verbose(Log_Subsystem::PATHFINDING,
                "path rejected: start tile has no traversable generated terrain start=% end=% start_chunk=% end_chunk=%",
                start, end, start_chunk, end_chunk);
    return {};
  }
  if (!navigation_tile_is_walkable(end)) {
    log_verbose(Log_Subsystem::PATHFINDING,
                "path rejected: end tile has no traversable summary start=% end=% start_chunk=% end_chunk=%", start, end,
                start_chunk, end_chunk);
    return {};
  }

  if (chunk_key_equal(start_chunk, end_chunk)) {
    Local_Path_Result local;
    {
      timed("path_local_a_star");
      local = a_star_multi_goal(start, &end, 1, nullptr, 0);
    }
    log_verbose(Log_Subsystem::PATHFINDING, "local path %: start=% end=% chunk=% tiles=%",
                local.found ? "succeeded" : "failed", start, end, start_chunk, local.path.count);
    // The local search already returns goal first and start last, so its list goes to the caller
    // without the reversal that the hierarchical path needs.
    return {local.path, end, false, local.found};
  }

  Navigation_Portal_Route route;
  {
    timed("path_chunk_route");
    route = find_navigation_portal_route(start, end);
  }
  if (!route.found) {
    log_verbose(Log_Subsystem::PATHFINDING,
                "hierarchical path failed: no component route start=% end=% start_chunk=% end_chunk=%", start, end,
                start_chunk, end_chunk);
    array_free(route.portals);
    return {};
  }
  log_verbose(Log_Subsystem::PATHFINDING,
              "hierarchical component route: start=% end=% start_chunk=% end_chunk=% portals=%", start, end,
              start_chunk, end_chunk, route.portals.count);

  // The starting unit's id is the reference for the whole walk. The portal route is free to cross
  // other units, and the loop below cuts it at the first crossing that leaves this one.
  u64 current_unit = ready_unit_id_at(start);
  if (current_unit == 0) {
    array_free(route.portals);
    return {};
  }
  Array<world_tile> forward;
  world_tile current = start;
  // Portals are listed from the goal back to the start, so the last one is the first to be
  // crossed.
  for (s64 p = route.portals.count - 1; p >= 0; p--) {
    ChunkPortal portal = route.portals[p];
    // Both tiles lie in the same chunk: current is the start or the tile just entered, and the
    // portal's exit tile is on that chunk's edge.
    Local_Path_Result segment = a_star_multi_goal(current, &portal.exit_tile, 1, nullptr, 0);
    if (!segment.found) {
      log_verbose(Log_Subsystem::PATHFINDING,
                  "hierarchical path failed: no local portal segment start=% end=% current=% exit=% entry=%", start, end,
                  current, portal.exit_tile, portal.entry_tile);
      array_free(route.portals);
      return failed_path(&forward);
    }
    append_path_segment_forward(&forward, segment.path);
    array_free(segment.path);

    u64 exit_unit = ready_unit_id_at(portal.exit_tile);
    u64 entry_unit = ready_unit_id_at(portal.entry_tile);
    // The exit tile should still belong to the starting unit. If that unit is no longer ready
    // there, the tiles gathered so far are dropped and no partial leg is returned.
    if (exit_unit == 0 || exit_unit != current_unit) {
      array_free(route.portals);
      return failed_path(&forward);
    }
    if (entry_unit == 0 || entry_unit != exit_unit) {
      // The leg ends at the unit's border; the caller decides how to go on past it.
      world_tile endpoint = portal.exit_tile;
      // With a ready unit on the other side, the leg includes the first tile across the border.
      // Without one it stops on the exit tile, the last tile inside the starting unit.
      if (entry_unit != 0) {
        array_add(forward, portal.entry_tile);
        endpoint = portal.entry_tile;
      }
      array_free(route.portals);
      reverse_forward_path(&forward);
      log_verbose(Log_Subsystem::PATHFINDING, "path leg ready: start=% target=% endpoint=% crossable=% tiles=%", start,
                  end, endpoint, entry_unit != 0, forward.count);
      return {forward, endpoint, true, true};
    }
    // The entry tile is one step from the exit tile, so it needs no search. The next segment
    // starts on it, and the append skips that repeat.
    if (!ends_with(forward, portal.entry_tile)) array_add(forward, portal.entry_tile);
    current = portal.entry_tile;
  }
  // The count is saved for the final log line because the portal list is freed before it.
  s64 portal_count = route.portals.count;
  array_free(route.portals);

  Local_Path_Result last = a_star_multi_goal(current, &end, 1, nullptr, 0);
  if (!last.found) {
    log_verbose(Log_Subsystem::PATHFINDING, "hierarchical path failed: final local segment start=% end=% current=% end_chunk=%",
                start, end, current, end_chunk);
    return failed_path(&forward);
  }
  append_path_segment_forward(&forward, last.path);
  array_free(last.path);
  reverse_forward_path(&forward);
  log_verbose(Log_Subsystem::PATHFINDING, "hierarchical path succeeded: start=% end=% portals=% tiles=%", start, end,
              portal_count, forward.count);
  return {forward, end, false, true};
}
