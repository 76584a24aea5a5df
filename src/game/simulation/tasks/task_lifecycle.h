#pragma once
// Moves of a task that are not assignment or completion: start, cancel with its whole tree,
// pause at a timetable change, and the links a task gives up when it stops (its parent's list,
// its quorl). Every change is journalled through the recorders; a failed record asserts.
// State: runs in the tick, on the main thread (tick phases) or on the worker of the quorl's unit
// (the quorl update and completion); on a worker the parent's children list is left alone.
#include "game/model/task_manager.h"

// ASSIGNED to RUNNING with its log line; the task and its live quorl are journalled. Any other
// state: nothing.
void task_start(Task* task);
// The reason given when a task's behaviour failed.
inline constexpr std::string_view TASK_CANCEL_REASON_BEHAVIOUR_FAILED = "behaviour failed";
// The plain cancel: the whole tree of the task.
void task_cancel(Task* task, std::string_view reason, u64 quorlid);
// Without cascade_from_parent the cancel climbs to the root first ("task.cancel dependency"),
// then cancels depth-first, children before their parent; with it, only the task's own subtree
// goes. The quorl is journalled once, by the outermost call unless defer_quorl_seek is set.
void task_cancel_internal(Task* task, std::string_view reason, u64 quorlid, bool cascade_from_parent,
                          u64 journal_quorl_hint, bool defer_quorl_seek);
// Removes the task from its parent's children and journals the parent (main thread); on a unit
// worker only parent_id is cleared. parent_id ends 0.
void task_unlink_from_parent(Task* task, u64 journal_quorl_hint);
// Frees the quorl (the task's own when quorlid is 0): drops its cargo on its tile (never the
// equipped tool), clears its task, makes it IDLE and releases its behaviour tree and path, so a
// later checkpoint saves no tree for a task it no longer has.
void task_clear_quorl_assignment(Task* task, u64 quorlid, bool publish_change);
// The first assigned quorl in the tree, depth-first in children order; 0 when none.
u64 task_tree_assigned_quorl(const Task* task);
// Journals the block of a finished build or sow task, or logs that it is gone.
void task_checkpoint_completed_block(Task* task);
// False while a craft runs, for trade runs and exchange tasks, and while a haul's goods are on
// their way (HAULING, or a stockpile haul's goods already in hand).
bool task_can_pause_for_schedule_transition(Task* task);
// Back to QUEUED as task_return_to_queue leaves it, the quorl freed; false (nothing changed)
// when not pausable.
bool task_pause_for_schedule_transition(Task* task, u64 quorlid);
// QUEUED again for any quorl to claim: what it holds released (a stockpile haul whose goods
// still lie at their source keeps them reserved), its assignment and executor cleared, its
// revision raised and the change journalled. False when the journal refused it.
bool task_return_to_queue(Task* task, u64 quorlid);
// Removes the task (and frees its children list) from the task storage.
bool task_remove_from_storage(Task* task);
// EatTask or SleepTask.
bool task_is_personal_activity(const Task* task);
