// The quorl's per-tick update (see quorl_update.h), owned by the worker of the quorl's unit.
#include "game/simulation/creatures/quorl_update.h"

#include "engine/assert.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/model/task_manager.h"

namespace {

// WALKING through SLEEPING: the states in which the tree is ticked.
bool is_working_state(QUORL_STATE state) {
  return state >= QUORL_STATE::WALKING && state <= QUORL_STATE::SLEEPING;
}

}  // namespace

void update(Quorl& quorl, f32 dt) {
  bool hunger_changed = update_quorl_hunger(quorl, dt);
  if (has_flag(quorl.entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return;
  if (static_cast<u64>(quorl.taskid) == 0) {
    if (hunger_changed) publish_quorl_update(quorl);
    return;
  }
  if (quorl.assigned && quorl.state == QUORL_STATE::IDLE) {
    quorl_pick_up_task(quorl);
    return;
  }
  Task* task = get_task(static_cast<u64>(quorl.taskid));
  quorls_assert(task != nullptr, "");
  if (!task) return;
  if (!is_working_state(quorl.state)) {
    if (hunger_changed) publish_quorl_update(quorl);
    return;
  }
  // A working state without a tree (a WalkTask, whose walk no tree carries) fails its task
  // rather than holding the quorl forever.
  BehaviourReturnType result =
      quorl.behaviour ? update_node(&quorl, quorl.behaviour, dt) : BehaviourReturnType::FAILURE;
  if (result == BehaviourReturnType::RUNNING) {
    publish_quorl_update(quorl);
    return;
  }
  quorl_finish_behaviour(quorl, task, result);
}

