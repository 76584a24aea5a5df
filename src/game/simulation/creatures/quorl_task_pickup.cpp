// Taking up an assigned task: the kind's behaviour tree and working state (see quorl_update.h).
// Owned by the worker of the quorl's unit.
#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/model/behaviour_builders.h"
#include "game/model/behaviour_nodes.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/model/task_manager.h"

namespace {

// The working state a task kind's quorl takes; the tree is the kind's own (expected_task_behaviour,
// the same one a restore lays saved state onto). A WalkTask gets no tree.
QUORL_STATE working_state_of(const Task* task) {
  struct Row {
    const Type_Info* kind;
    QUORL_STATE state;
  };
  static const Row ROWS[] = {
      {&type_info_BuildTask, QUORL_STATE::BUILDING},
      {&type_info_CraftTask, QUORL_STATE::CRAFTING},
      {&type_info_SowTask, QUORL_STATE::SOWING},
      {&type_info_ReapTask, QUORL_STATE::REAPING},
      {&type_info_GatherTask, QUORL_STATE::GATHERING},
      {&type_info_WoodCutTask, QUORL_STATE::WOODCUTTING},
      {&type_info_MineOreTask, QUORL_STATE::MINING},
      {&type_info_StockpileHaulTask, QUORL_STATE::HAULING},
      {&type_info_BuildsiteHaulTask, QUORL_STATE::HAULING},
      {&type_info_CraftHaulTask, QUORL_STATE::HAULING},
      {&type_info_CartDeployTask, QUORL_STATE::HAULING},
      {&type_info_CartLoadTask, QUORL_STATE::HAULING},
      {&type_info_ExchangeDepositTask, QUORL_STATE::HAULING},
      {&type_info_ExchangeWithdrawTask, QUORL_STATE::HAULING},
      {&type_info_TradeRunTask, QUORL_STATE::HAULING},
      {&type_info_HuntTask, QUORL_STATE::HUNTING},
      {&type_info_EatTask, QUORL_STATE::EATING},
      {&type_info_SleepTask, QUORL_STATE::SLEEPING},
      {&type_info_WalkTask, QUORL_STATE::WALKING},
  };
  for (const Row& row : ROWS) {
    if (task->task_type == row.kind) return row.state;
  }
  return QUORL_STATE::NONE;
}

void log_pickup(u64 quorl_id, Task* task) {
  u64 id = task_id_of(*task);
  if (auto* cut = task_as<WoodCutTask>(task)) {
    log_info(Log_Subsystem::TASKS, "quorl id=% picked up WoodCutTask id=% (treeid=%, location=%) -> WOODCUTTING",
             quorl_id, id, cut->treeid, task->location);
  } else if (auto* mine = task_as<MineOreTask>(task)) {
    log_info(Log_Subsystem::TASKS, "quorl id=% picked up MineOreTask id=% (oreid=%, location=%) -> MINING", quorl_id,
             id, mine->oreid, task->location);
  } else if (auto* run = task_as<TradeRunTask>(task)) {
    log_info(Log_Subsystem::TASKS, "quorl id=% picked up TradeRunTask id=% (cart=%, exchange=%) -> HAULING", quorl_id,
             id, run->cartid, run->exchangeid);
  }
}

void clear_invalid_assignment(Quorl& quorl) {
  u64 id = entity_id_of(quorl.entity);
  log_warning(Log_Subsystem::TASKS, "quorl id=% has invalid assigned task id=%; clearing assignment", id,
              quorl.taskid);
  quorl.assigned = false;
  quorl.taskid = task_id{0};
  bool recorded = record_entity_committed_change(&quorl.entity, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "invalid task assignment cleanup publication failed quorl=%", id);
}

}  // namespace

void quorl_pick_up_task(Quorl& quorl) {
  Task* task = get_task(static_cast<u64>(quorl.taskid));
  if (!task) {
    clear_invalid_assignment(quorl);
    return;
  }
  log_pickup(entity_id_of(quorl.entity), task);
  QUORL_STATE state = working_state_of(task);
  if (state != QUORL_STATE::NONE) {
    if (BehaviourNode* tree = expected_task_behaviour(task)) {
      // A tree left from an earlier task would otherwise leak when the new one takes its place.
      destroy_behaviour(quorl.behaviour);
      quorl.behaviour = tree;
    }
    quorl.state = state;
  }
  task_start(task);
  publish_quorl_update(quorl);
}
