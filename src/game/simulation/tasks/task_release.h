#pragma once
// What a task gives back when it stops holding the world: its tool claim, the stack it reserved
// or its quorl carries, its bed, its cart, its reserved exchange holdings and its craft order.
// State: runs in the tick, on the main thread or on the worker of the quorl's unit; each change
// is journalled where the recorders put it for that context. No locks.
#include "generated/records.h"

// Cancel and pause: the tool claim, then what the kind holds (see task_release.cpp's table).
void task_cancel_payload(Task* task);
// Success: the tool claim, a build-site haul's stack and a sleep task's bed.
void task_finalize_success_payload(Task* task);
// After the drop node delivered a haul's goods: the haul starts over without them. Any other
// kind asserts "task % type % cannot commit a delivered item" and changes nothing.
void task_mark_delivered_item(Task* task);
// A cancelled craft task's order waits again (INPROGRESS back to NONE, journalled), so the
// scheduler may make a new tree for it; a pause keeps the order, since its tree lives on. On a
// unit worker only a workshop of the worker's own unit is changed.
void task_return_craft_order(Task* task);

// Unreserves the claimed tool stack (when live and RESERVED); claimed_tool_id becomes 0 always.
// On a unit job a tool in another unit's pool is released by run_deferred_item_releases.
void task_release_tool_claim(Task* task);
// A stack carried by an entity is dropped on its carrier's tile (on `fallback` when the carrier
// is gone); a reserved one elsewhere loses RESERVED. Missing or DESTROYED stacks are left alone.
// On a unit job a stack in another unit's pool is left to run_deferred_item_releases.
void task_release_carried_or_reserved_item(u64 item_id, vec2l fallback);
// On a unit job: the stack lies in another unit's pool, which only that unit's job or the main
// thread may change (a task may hold a stack of any unit: the claim reserves it on the main
// thread). False on the main thread and for a missing stack.
bool item_held_by_other_unit(u64 item_id);
// Main thread, after the unit phase: the releases the jobs left for stacks of other units, made
// now, each journalled in the unit that holds its stack.
void run_deferred_item_releases();
// Advances the stack's revision (skipping 0) and records its UPDATE; asserts on failure.
void publish_item_state_update(ItemStack* stack);
