// Task rebinding after hydration (see task_rebind.h). State: main thread only.
#include "game/simulation/tasks/task_rebind.h"

#include "engine/array.h"
#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/model/task_manager.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/world/entity_lookup.h"

namespace {

bool executed_by(const Task& task, const u64* unit_ids, s64 count) {
  for (s64 i = 0; i < count; ++i) {
    if (static_cast<u64>(task.executor_unit_id) == unit_ids[i]) return true;
  }
  return false;
}

// A quorl restored from its saved execution state (a unit moved between nodes) comes back
// holding its task and the tree it was running: it carries on, and the task stays as stored.
bool quorl_resumed(const Quorl* quorl, const Task& task) {
  return quorl && entity_is_live(quorl->entity) && quorl->entity.owner_id == task.owner_id &&
         static_cast<u64>(quorl->taskid) == task_id_of(task);
}

bool quorl_can_take_back(const Quorl* quorl, const Task& task) {
  return quorl && entity_is_live(quorl->entity) && quorl->entity.owner_id == task.owner_id && !quorl->assigned &&
         static_cast<u64>(quorl->taskid) == 0;
}

// The quorl takes the task up again with a fresh tree, which walks to the goods first: a haul
// stage recorded past that would send the first walk to the destination (or nowhere) and fail
// the pickup. Goods already in the quorl's hands are picked up where it stands.
bool restart_haul_stage(Task* task) {
  HAUL_STATE* stage = haul_task_state(task);
  if (!stage || *stage == HAUL_STATE::START) return true;
  *stage = HAUL_STATE::START;
  return record_task_committed_change(task, CommittedWorldOperation::UPDATE,
                                      static_cast<u64>(task->assigned_quorl_id), false);
}

}  // namespace

Task_Rebind_Counts rebind_tasks_of_hydrated_units(const u64* unit_ids, s64 count) {
  Task_Rebind_Counts counts;
  if (!task_manager.tasks) return counts;
  // Requeueing changes no storage, but collect first so the walk never sees a half-changed task.
  Array<Task*> active{};
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    bool bound = task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING;
    if (bound && executed_by(task, unit_ids, count)) array_add(active, &task);
  });
  for (Task* task : active) {
    Quorl* quorl = get_quorl(static_cast<u64>(task->assigned_quorl_id));
    if (quorl_resumed(quorl, *task)) {
      counts.resumed++;
    } else if (quorl_can_take_back(quorl, *task)) {
      bool recorded = restart_haul_stage(task);
      quorls_assert(recorded, "task haul stage restart publication failed task=%", task_id_of(*task));
      quorl->assigned = true;
      quorl->taskid = task->id;
      quorl->state = QUORL_STATE::IDLE;  // the next tick picks the task up and builds its tree
      counts.rebound++;
    } else {
      bool recorded = task_return_to_queue(task, 0);
      quorls_assert(recorded, "task requeue after hydration publication failed task=%", task_id_of(*task));
      counts.requeued++;
    }
  }
  array_free(active);
  if (counts.rebound + counts.requeued + counts.resumed > 0) {
    log_info(Log_Subsystem::TASKS, "task.rebind rebound=% requeued=% resumed=%", counts.rebound, counts.requeued,
             counts.resumed);
  }
  return counts;
}

bool forget_departed_task(u64 id) {
  Task* task = get_task(id);
  if (!task) return false;
  if (Task* parent = get_task(static_cast<u64>(task->parent_id))) {
    Array<task_id>& siblings = parent->children;
    for (s64 i = 0; i < siblings.count; i++) {
      if (static_cast<u64>(siblings[i]) != id) continue;
      for (s64 j = i + 1; j < siblings.count; j++) siblings[j - 1] = siblings[j];
      siblings.count--;
      break;
    }
  }
  if (!task_remove_from_storage(task)) return false;
  remove_task_persistence_state(id);
  return true;
}

s64 forget_tasks_of_departed_units(const u64* unit_ids, s64 count) {
  if (!task_manager.tasks || count <= 0) return 0;
  Array<u64> departed{};
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    bool bound = task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING;
    if (!bound || !executed_by(task, unit_ids, count)) return;
    // A row not yet written has its only copy here.
    const TaskPersistenceState* persisted = task_persistence_state(task_id_of(task), false);
    if (!persisted || !persisted->saved || persisted->dirty) return;
    array_add(departed, task_id_of(task));
  });
  s64 forgotten = 0;
  for (u64 id : departed) forgotten += forget_departed_task(id) ? 1 : 0;
  array_free(departed);
  if (forgotten > 0) log_info(Log_Subsystem::TASKS, "task.forget departed=% units=%", forgotten, count);
  return forgotten;
}
