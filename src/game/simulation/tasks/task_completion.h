#pragma once
// The end of a quorl's behaviour for its task: success completes the task or queues it for
// another trip (hauls that have more to carry); failure retries a failed walk or cancels the
// task's tree. State: the worker of the quorl's unit during the quorl update (or the main
// thread in tests and tools); journal records go where the recorders put them.
#include "game/model/task_manager.h"

// Completes the task unless (with allow_repeat) a repeat check queued it for another trip.
void task_complete(Task* task, u64 quorlid, bool allow_repeat);
// A failed walk is retried when the kind allows; everything else cancels the tree, except that
// a trade run's cart load goes alone, so the run can go on with what it has loaded.
void finish_failed_task(Task* task, u64 quorlid);
// Back to QUEUED after a failed walk, the quorl blocked from it for 10 s; false (nothing
// changed) for kinds that are never requeued and for a stockpile haul that had already picked
// its goods up (they are dropped elsewhere, so its source no longer holds them).
bool task_requeue_for_retry(Task* task, u64 quorlid);

// Each tests its own kind and condition; true when it queued the task for another trip.
bool repeat_buildsite_haul_if_needed(Task* task, u64 quorlid);
bool repeat_craft_haul_if_needed(Task* task, u64 quorlid);
// While a carry limit is set. A trade run's load stops once its cart is full or no loose goods
// of its kind are left near the cart, since the run waits for its loads to finish.
bool repeat_cart_load_if_needed(Task* task, u64 quorlid);
bool repeat_exchange_deposit_if_needed(Task* task, u64 quorlid);

// Some entry of the block's needed materials names a kind with an amount above 0.
bool build_block_needs_materials(const Block* block);
