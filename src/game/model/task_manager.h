#pragma once
// The node's one task manager and the small questions asked of any task: lookup by id, whether
// it is still live, and which kind it is. State: main thread only for init, deinit and every
// change to the storage; unit workers look tasks up while the main thread leaves the storage
// alone (the unit phase of a tick). No locks.
#include "game/model/task_storage.h"

struct TaskManager {
  TaskStorage* tasks = nullptr;  // none until init_task_manager
};

extern TaskManager task_manager;

// Allocates an empty storage when the manager has none; a manager that has one keeps it and
// the tasks in it.
void init_task_manager(TaskManager* manager);
// Frees every stored task's children list, empties and frees the storage; nothing without one.
void deinit_task_manager(TaskManager* manager);

// The task with the id in `task_manager`, whatever its state; none without storage.
Task* get_task(u64 id);
// QUEUED, ASSIGNED or RUNNING.
bool task_is_active(const Task* task);

// One comparison of the task's kind reference; false for null.
template <typename Kind>
bool task_is(const Task* task) {
  return task && task->task_type == type_of<Kind>();
}
// The kind record that embeds the task first, or null when it is another kind.
template <typename Kind>
Kind* task_as(Task* task) {
  return task_is<Kind>(task) ? reinterpret_cast<Kind*>(task) : nullptr;
}
// The kind's record name ("WoodCutTask"), "" for a task without a kind.
const char* task_kind_name(const Task* task);

inline u64 task_id_of(const Task& task) { return static_cast<u64>(task.id); }
