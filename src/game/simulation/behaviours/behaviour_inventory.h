#pragma once
// The two leaves that put items into a quorl's hands: equipping the tool the task claimed, and
// picking up one carry load of a haul task's goods. Each finishes in the tick it runs.
// State: runs on the worker of the quorl's unit during the unit phase, without locks; the
// item moves and journal entries stay in that unit.
#include "game/world/coordinates.h"
#include "generated/records.h"

// Where the quorl stands and the id its goods are owned under.
inline world_tile quorl_tile(const Quorl* quorl) { return world_to_tile(quorl->entity.p, 0); }
inline u64 quorl_id(const Quorl* quorl) { return static_cast<u64>(quorl->entity.id); }

// EQUIP_TOOL: the claimed tool (live, the quorl's owner's, able to do the task's tool work)
// becomes the quorl's equipped tool, after any other equipped tool was dropped at its tile; the
// task's claim is cleared. SUCCESS or FAILURE.
BehaviourReturnType update_equip_tool_node(Quorl* quorl, Task* task);
// ITEM_PICKUP: the haul task's stack, or one carry load split off it, goes into the quorl's
// hands; a split points the task at the carried part. SUCCESS or FAILURE.
BehaviourReturnType update_item_pickup_node(Quorl* quorl, Task* task);
