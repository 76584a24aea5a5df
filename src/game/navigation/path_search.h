#pragma once
// Walking paths across chunks: portal routes filled in with one bounded tile search per chunk,
// never beyond the starting simulation unit. No state between calls, no locks; lists come from
// the caller's current allocator and every list but the returned path is freed.
#include "engine/array.h"
#include "game/world/coordinates.h"

struct Path_Result {
  Array<world_tile> path;  // endpoint first, start last, each tile once; the caller owns it
  world_tile endpoint{};
  bool boundary_leg = false;  // the path stops at the border of the starting unit
  bool found = false;
};

// Appends the segment from its last element to its first, skipping a tile equal to the path's
// current last tile, so a goal-to-start segment lands in walking order with joints once.
void append_path_segment_forward(Array<world_tile>* path, const Array<world_tile>& segment);
// Reverses the path into a copy from the current allocator, which becomes its storage.
void reverse_forward_path(Array<world_tile>* path);

Path_Result find_path(world_tile start, world_tile end);
// A path onto the target or, failing that, onto the best walkable tile next to it. With a
// required unit id, only tiles of that ready unit's chunks count.
Path_Result find_interaction_path(world_tile start, world_tile target, u64 required_unit_id,
                                  bool include_diagonal_neighbours);
// The same for a target that no ready unit of this node holds: only tiles outside this node's
// ready units count, so the path leads toward the target's own side (a border leg) instead of
// ending on a tile here, from which no quorl could act on the target.
Path_Result find_interaction_path_outside_ready_units(world_tile start, world_tile target,
                                                      bool include_diagonal_neighbours);
