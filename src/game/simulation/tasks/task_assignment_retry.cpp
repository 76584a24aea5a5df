// Per-quorl retry blocks of a task (see task_assignment_retry.h).
#include "game/simulation/tasks/task_assignment_retry.h"

// Keeps retry times per quorl in a task's own slots: deferring writes a time, and the quorl is
// blocked while that time is later than now, so a time equal to now no longer blocks. The
// task-wide wait is a separate field.
bool task_assignment_retry_blocked(const Task* task, u64 quorl_id, f64 now) {
  if (!task || quorl_id == 0) return false;
  for (const TaskAssignmentRetry& retry : task->assignment_retries) {
    if (static_cast<u64>(retry.quorl_id) == quorl_id && retry.retry_at > now) return true;
  }
  return false;
}

void defer_task_assignment_retry_for_quorl(Task* task, u64 quorl_id, f64 now, f64 delay) {
  if (!task || quorl_id == 0) return;
  f64 at = now + delay;
  TaskAssignmentRetry* free_slot = nullptr;
  TaskAssignmentRetry* earliest = nullptr;
  for (TaskAssignmentRetry& retry : task->assignment_retries) {
    u64 holder = static_cast<u64>(retry.quorl_id);
    if (holder == quorl_id) {
      retry.retry_at = at;
      return;
    }
    if (holder == 0) {
      if (!free_slot) free_slot = &retry;
    } else if (!earliest || retry.retry_at < earliest->retry_at) {
      earliest = &retry;
    }
  }
  // With no free slot, the entry that expires soonest is replaced: of times 12, 9 and 15 the 9
  // goes, ending that quorl's block early.
  TaskAssignmentRetry* slot = free_slot ? free_slot : earliest;
  slot->quorl_id = entity_id{quorl_id};
  slot->retry_at = at;
}

void defer_task_assignment_retry(Task* task, f64 now) {
  if (!task) return;
  task->next_assignment_attempt_time = now + TASK_ASSIGN_RETRY_COOLDOWN_SECONDS;
}
