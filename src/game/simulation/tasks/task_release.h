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
void task_release_tool_claim(Task* task);
// A stack carried by an entity is dropped on its carrier's tile (on `fallback` when the carrier
// is gone); a reserved one elsewhere loses RESERVED. Missing or DESTROYED stacks are left alone.
void task_release_carried_or_reserved_item(u64 item_id, vec2l fallback);
// Advances the stack's revision (skipping 0) and records its UPDATE; asserts on failure.
void publish_item_state_update(ItemStack* stack);
