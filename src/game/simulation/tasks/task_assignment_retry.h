#pragma once
// The per-quorl retry blocks a task keeps (eight slots) and its task-wide assignment delay.
// State: whoever holds the task (the main thread, or the worker of the task's quorl).
#include "generated/records.h"

constexpr f64 TASK_ASSIGN_RETRY_COOLDOWN_SECONDS = 10.0;
constexpr f64 TASK_ROUTE_RETRY_COOLDOWN_SECONDS = 1.0;
constexpr s64 TASK_ASSIGNMENT_RETRY_CAPACITY = 8;

// The quorl must still wait before it may take the task again; false for null or quorl 0.
bool task_assignment_retry_blocked(const Task* task, u64 quorl_id, f64 now);
// The quorl may take the task again only from now + delay: its own slot, else the first free
// one, else the slot with the earliest time is overwritten.
void defer_task_assignment_retry_for_quorl(Task* task, u64 quorl_id, f64 now, f64 delay);
// No quorl may take the task before now + TASK_ASSIGN_RETRY_COOLDOWN_SECONDS.
void defer_task_assignment_retry(Task* task, f64 now);
