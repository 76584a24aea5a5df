#pragma once
// Craft orders on workshops and the craft cycle: making and removing orders, taking the active
// recipe's inputs, finding the drop tile, placing the outputs, and finishing or failing a cycle.
// State: runs inside the tick of the unit that owns the workshop's chunk (behaviours) or on the
// main thread (commands, scheduling); touches only the workshop, its orders, the live-order
// count and the journals, so no lock.
#include "engine/array.h"
#include "generated/records.h"

// A new order (fresh persistent id, state NONE, revision 1); the live-order count grows by one.
// The caller appends it to the workshop's orders and records its CREATE.
CraftOrder make_craftorder(CRAFT_ORDER_TYPE type, const Type_Info* item_type, s32 amount);
// Removes the first order with the id (the last order takes its place) and lowers the live-order
// count, never below 0. False for no workshop or no such order.
bool remove_craft_order(Workshop* workshop, u64 order_id);

struct Workshop_Output_Tile {
  vec2l tile{};
  bool found = false;
};
// The first of the four neighbours of the workshop's anchor tile (+x, -x, +y, -y) that lies in
// the workshop's own authoritative, ready unit and is traversable.
Workshop_Output_Tile find_workshop_output_tile(const Workshop* workshop);

// Ends a finished cycle of the order: progress 0, recipe cleared; a NONE order (or a MANY order
// whose last craft this was) is destroyed, MANY counts down, INFINITE waits again.
void finish_craft_order_cycle(Workshop* workshop, u64 orderid);
// Ends a failed cycle: the workshop rests (IDLE, progress 0, recipe cleared) and the order waits
// to be scheduled again. Inputs already consumed stay consumed.
void fail_craft_order_cycle(Workshop* workshop, u64 orderid);

// Releases what the server holds for a workshop when its chunk's contents are torn down: its
// slots (each stack removed from the workshop; a slot whose stack cannot be removed is dropped),
// its orders, and the cycle in progress (progress 0, state NONE, no recipe). Records nothing.
void deinit_workshop_authoritative_runtime(Workshop* workshop);

// True when the workshop's slots hold every input row of the active recipe (live stacks only).
bool is_recipe_satisfied(const Workshop* workshop);
// Takes the active recipe's inputs out of the workshop's slots, all or nothing; records each
// touched stack and the workshop's UPDATE.
bool consume_recipe_inputs(Workshop* workshop);
// Puts back count, state and revision of each consumed stack, last first.
void rollback_consumption(const Array<ItemConsumptionChange>& entries);

// Places every output of the active recipe on the drop tile, all or nothing; then records one
// change per touched stack and the production event.
bool create_workshop_outputs(Workshop* workshop, vec2l drop_pos);
// Removes created stacks and takes merged amounts back out, last first.
void rollback_outputs(const Array<WorkshopOutputRollback>& entries);
