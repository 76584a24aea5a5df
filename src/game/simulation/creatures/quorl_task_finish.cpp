// The end of a quorl's behaviour tree and the quorl's publication (see quorl_update.h). Owned
// by the worker of the quorl's unit.
#include "engine/assert.h"
#include "game/model/behaviour_nodes.h"
#include "game/block/block_getters.h"
#include "game/entity/creatures.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/tasks/task_completion.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/model/task_manager.h"

namespace {

// The workshop rests and its order waits again, so a failed craft does not hold the order.
void reset_failed_craft_cycle(Task* task) {
  CraftTask* craft = task_as<CraftTask>(task);
  if (!craft) return;
  Workshop* workshop = get_workshop_from_chunk(task->location, static_cast<u64>(craft->workshopid));
  if (workshop) fail_craft_order_cycle(workshop, static_cast<u64>(craft->craftorderid));
}

}  // namespace

void publish_quorl_update(Quorl& quorl) {
  bool recorded = record_entity_committed_change(&quorl.entity, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "quorl update publication failed quorl=%", entity_id_of(quorl.entity));
}

void quorl_finish_behaviour(Quorl& quorl, Task* task, BehaviourReturnType result) {
  u64 id = entity_id_of(quorl.entity);
  if (result == BehaviourReturnType::FAILURE) {
    if (quorl.state == QUORL_STATE::CRAFTING) reset_failed_craft_cycle(task);
    finish_failed_task(task, id);
  } else {
    task_complete(task, id, true);
  }
  // Completion and failure usually free the tree with the assignment; this catches the rest.
  destroy_behaviour(quorl.behaviour);
  quorl.behaviour = nullptr;
  publish_quorl_update(quorl);
}
