#pragma once
// The walk leaf's pieces that are worth reaching on their own: the target a task's walk leads
// to and the hand-off tile of a leg that stops at a unit border. The leaf itself,
// update_behaviour_movement_node, is declared with the other leaf updaters in
// behaviour_runtime.h. State: runs on the worker of the quorl's unit; reads the unit storage and
// the navigation summaries, writes only the task it is given (and that task's journal entry).
#include "generated/records.h"

struct Walk_Target {
  world_tile tile{};
  bool found = false;
};
// The tile the task's next walk leads to: a claimed tool's slot first, otherwise by kind. The
// haul kinds advance their haul state as they choose (and journal the task), so the second walk
// of a haul goes to the destination; a haul already HAULING has nowhere left to go.
Walk_Target choose_walk_target(Quorl* quorl, Task* task);

enum class Walk_Handoff : u8 {
  NOT_APPLICABLE = 0,  // start and endpoint are not in one ready unit: no hand-off tile
  CHOSEN = 1,
  NONE_QUALIFIES = 2,  // every neighbour is inside the unit or unwalkable: the walk fails
};
struct Walk_Handoff_Choice {
  Walk_Handoff outcome = Walk_Handoff::NOT_APPLICABLE;
  world_tile tile{};
};
// For a leg that ends at the border of the unit it starts in: the neighbour of the endpoint
// outside that unit, walkable, nearest to the target (Manhattan), tried in the order
// (-1, 0), (+1, 0), (0, -1), (0, +1) so the earlier wins a tie.
Walk_Handoff_Choice choose_walk_handoff_tile(world_tile start, world_tile endpoint, world_tile target);
