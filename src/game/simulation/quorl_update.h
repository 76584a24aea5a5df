#pragma once
// The quorl's per-tick update: the end of its behaviour tree and its publication.
// State: owned by the worker of the quorl's unit during the unit phase.
#include "generated/records.h"

// The tree yielded SUCCESS (the task completes, repeats allowed) or FAILURE (a failed craft
// cycle is reset first, then the task is retried or cancelled); the tree is freed and the quorl
// published.
void quorl_finish_behaviour(Quorl& quorl, Task* task, BehaviourReturnType result);
// One UPDATE of the quorl in its unit's journal; a failed record is asserted.
void publish_quorl_update(Quorl& quorl);
