// The node's task manager (see task_manager.h). State: main thread only, except lookups.
#include "game/model/task_manager.h"

// Holds the node's single task manager and answers lookups and state tests on its tasks. Init and
// deinit act on whichever manager they are given, but get_task reads this global alone, so it
// finds nothing until the global has its storage.
TaskManager task_manager;

void init_task_manager(TaskManager* manager) {
  if (!manager || manager->tasks) return;
  manager->tasks = new TaskStorage();
}

void deinit_task_manager(TaskManager* manager) {
  if (!manager || !manager->tasks) return;
  // The lists are reached through the stored records, so they must go before the reset that drops
  // those records.
  for_each_stored_task(*manager->tasks, [](Task& task) { array_free(task.children); });
  reset_task_storage(*manager->tasks);
  delete manager->tasks;
  manager->tasks = nullptr;
}

Task* get_task(u64 id) {
  if (!task_manager.tasks) return nullptr;
  return find_task_in_storage(*task_manager.tasks, id);
}

bool task_is_active(const Task* task) {
  if (!task) return false;
  return task->state == TASK_STATE::QUEUED || task->state == TASK_STATE::ASSIGNED ||
         task->state == TASK_STATE::RUNNING;
}

const char* task_kind_name(const Task* task) {
  return task && task->task_type && task->task_type->name ? task->task_type->name : "";
}
