// The task repository (see task_repository.h). State: main thread only.
#include "game/simulation/tasks/task_repository.h"

#include "engine/log/log.h"
#include "game/world/coordinates.h"
#include "game/simulation/simulation_tick.h"

// Creates tasks and answers small lookups over the stored ones. A caller fills a kind's record,
// gives it its id and common head with init_task, then passes it to task_add_root or
// task_add_child, which correct a copy and put that copy into storage. The pointer handed back is
// the stored task, so later changes must go through it and not through the caller's record. The
// lookups read the global task_manager, while storing uses the manager passed in.
void init_task(Task* task, TaskManager*, u64 owner_id, u64 parent_id) {
  if (!task) return;
  task->id = task_id{allocate_persistent_id(game_simulation.runtime.persistent_id_allocator)};
  task->owner_id = player_id{owner_id};
  task->parent_id = task_id{parent_id};
  task->assigned_quorl_id = entity_id{0};
  task->state = TASK_STATE::QUEUED;
  task->revision = 1;
  task->next_assignment_attempt_time = 0;
}

namespace {

template <typename Kind>
Kind* add_to_storage(TaskManager* manager, const Kind& task) {
  if (!manager || !manager->tasks) return nullptr;
  if (!task_storage_add(*manager->tasks, task)) return nullptr;
  // The stored copy is found again by its id, so the record needs its id from init_task before it
  // gets here.
  return task_as<Kind>(find_task_in_storage(*manager->tasks, task_id_of(task.task)));
}

template <typename Kind>
Kind* add_root(TaskManager* manager, const Kind& task) {
  // The parent and state are forced on a copy; the caller's record keeps its old values.
  Kind copy = task;
  copy.task.parent_id = task_id{0};
  copy.task.state = TASK_STATE::QUEUED;
  Kind* stored = add_to_storage(manager, copy);
  if (stored) {
    const Task& t = stored->task;
    log_info(Log_Subsystem::TASKS, "task.create root id=% type=% owner=% location=%", task_id_of(t),
             task_kind_name(&t), t.owner_id, t.location);
  }
  return stored;
}

template <typename Kind>
Kind* add_child(TaskManager* manager, u64 parent_id, const Kind& task) {
  Kind copy = task;
  copy.task.parent_id = task_id{parent_id};
  copy.task.state = TASK_STATE::QUEUED;
  Kind* stored = add_to_storage(manager, copy);
  Task* parent = get_task(parent_id);
  // The child is linked only once it is stored, so a refused duplicate id never enters the
  // parent's list a second time.
  if (stored && parent) {
    Push_Allocator heap(heap_allocator());  // children live as long as the task, never per frame
    array_add(parent->children, stored->task.id);
    const Task& t = stored->task;
    log_info(Log_Subsystem::TASKS, "task.create child id=% type=% parent=% owner=% location=%", task_id_of(t),
             task_kind_name(&t), parent_id, t.owner_id, t.location);
  }
  return stored;
}

}  // namespace

// The templates above are local to this source file; these macros stamp out the plain overloads
// that the header declares for other files to link against.
#define QUORLS_DEFINE_TASK_ADD_TO_STORAGE(Kind) \
  Kind* task_add_to_storage(TaskManager* manager, const Kind& task) { return add_to_storage(manager, task); }
#define QUORLS_DEFINE_TASK_ADD_ROOT(Kind) \
  Kind* task_add_root(TaskManager* manager, const Kind& task) { return add_root(manager, task); }
#define QUORLS_DEFINE_TASK_ADD_CHILD(Kind)                                      \
  Kind* task_add_child(TaskManager* manager, u64 parent_id, const Kind& task) { \
    return add_child(manager, parent_id, task);                                 \
  }
// The kind list passes two arguments, so this wrapper drops the name.
#define QUORLS_DEFINE_TASK_KIND_ADD_TO_STORAGE(Kind, name) QUORLS_DEFINE_TASK_ADD_TO_STORAGE(Kind)
QUORLS_KINDS_TASK(QUORLS_DEFINE_TASK_KIND_ADD_TO_STORAGE)
#undef QUORLS_DEFINE_TASK_KIND_ADD_TO_STORAGE
QUORLS_ROOT_TASK_KINDS(QUORLS_DEFINE_TASK_ADD_ROOT)
QUORLS_CHILD_TASK_KINDS(QUORLS_DEFINE_TASK_ADD_CHILD)
#undef QUORLS_DEFINE_TASK_ADD_TO_STORAGE
#undef QUORLS_DEFINE_TASK_ADD_ROOT
#undef QUORLS_DEFINE_TASK_ADD_CHILD

u64 task_order_index(const Task* task) {
  if (!task || static_cast<u64>(task->parent_id) == 0) return 0;
  const Task* parent = get_task(static_cast<u64>(task->parent_id));
  if (!parent) return 0;
  for (s64 i = 0; i < parent->children.count; i++) {
    // With children 7, 9 and 12, task 12 gives 2. Task 7 gives 0, the same as an unlisted task;
    // task_child_list_contains tells those two apart.
    if (parent->children[i] == task->id) return static_cast<u64>(i);
  }
  return 0;
}

bool task_child_list_contains(const Task* task, u64 id) {
  if (!task) return false;
  for (task_id child : task->children) {
    if (static_cast<u64>(child) == id) return true;
  }
  return false;
}

HuntTask* find_active_hunt_task_for_target(u64 target) {
  if (target == 0 || !task_manager.tasks) return nullptr;
  for (HuntTask& hunt : task_manager.tasks->_hunttask) {
    // Inactive hunts of the same target are passed over, so an old one does not hide a later
    // active one.
    if (static_cast<u64>(hunt.target) == target && task_is_active(&hunt.task)) return &hunt;
  }
  return nullptr;
}

GatherTask* find_active_gather_task_for_bush(u64 bush_id) {
  if (!task_manager.tasks) return nullptr;
  for (GatherTask& gather : task_manager.tasks->_gathertask) {
    if (static_cast<u64>(gather.bushid) == bush_id && task_is_active(&gather.task)) return &gather;
  }
  return nullptr;
}

// Calls the two-argument overload on the allocator that init_task draws new ids from.
void remember_task_id(u64 id) { remember_task_id(game_simulation.runtime.persistent_id_allocator, id); }
