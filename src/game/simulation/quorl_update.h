#pragma once
// The quorl's per-tick update: taking up a freshly assigned task (its behaviour tree and working
// state), the end of the tree with its final result, and the quorl's publication.
// State: owned by the worker of the quorl's unit during the unit phase.
#include "generated/records.h"

// The assigned, IDLE quorl takes its task up: the kind's tree and working state, then the task
// starts and the quorl is published. A task that no longer exists clears the assignment.
void quorl_pick_up_task(Quorl& quorl);

// The tree yielded SUCCESS (the task completes, repeats allowed) or FAILURE (a failed craft
// cycle is reset first, then the task is retried or cancelled); the tree is freed and the quorl
// published.
void quorl_finish_behaviour(Quorl& quorl, Task* task, BehaviourReturnType result);
// One UPDATE of the quorl in its unit's journal; a failed record is asserted.
void publish_quorl_update(Quorl& quorl);
