#pragma once
// One simulation tick of a quorl: hunger, taking up a freshly assigned task (its behaviour tree
// and working state), ticking the tree, ending the task with the tree's final result, and the
// quorl's publication. State: owned by the worker of the quorl's unit during the unit phase.
#include "generated/records.h"

// The unit tick calls it for every quorl that is neither DESTROYED nor FROZEN.
void update(Quorl& quorl, f32 dt);

// The assigned, IDLE quorl takes its task up: the kind's tree and working state, then the task
// starts and the quorl is published. A task that no longer exists clears the assignment.
void quorl_pick_up_task(Quorl& quorl);

// The tree yielded SUCCESS (the task completes, repeats allowed) or FAILURE (a failed craft
// cycle is reset first, then the task is retried or cancelled); the tree is freed and the quorl
// published.
void quorl_finish_behaviour(Quorl& quorl, Task* task, BehaviourReturnType result);
// One UPDATE of the quorl in its unit's journal; a failed record is asserted.
void publish_quorl_update(Quorl& quorl);
