#pragma once
// What the store knows of each task: whether it was ever written, the revision last written
// (the expected revision of the next write) and whether it changed since; and the JSON of a
// kind's own members that the `data` column holds.
// State: main thread only (the table is read and written by the tick's main-thread phases and
// the store's statements, never by unit workers).
#include <string>
#include <string_view>

#include "engine/hash_table.h"
#include "generated/records.h"

struct TaskPersistenceState {
  bool dirty = false;
  bool saved = false;
  u64 saved_revision = 0;
};

extern Hash_Table<u64, TaskPersistenceState> task_persistence_states;

// The task's state; none when it has none and `create` is false.
TaskPersistenceState* task_persistence_lookup(u64 task_id, bool create);
// Saved and clean at the task's current revision (after a write or a read of its row).
void task_persistence_mark_saved(const Task* task);
void remove_task_persistence_state(u64 task_id);
// Marks the state dirty; true when it was clean (the caller then queues the id for the flush).
bool task_persistence_mark_dirty(u64 task_id);

// JSON of the kind's own members for the `data` column: the embedded Task and members noted
// JsonIgnore stay out, except item kinds the store keeps by name (DbTypeName), which are
// written as the kind's type name. "{}" for a task without a known kind.
std::string task_specialization_to_json(const Task* task);

// The three kinds that hold an item kind by name: applies the kind's own members from `text`
// onto the task (an unknown item name gives no kind). Empty text changes nothing (true); text
// that does not parse changes nothing (false).
bool _crafttask_apply_specialization_from_json(CraftTask* task, std::string_view text);
bool _crafthaultask_apply_specialization_from_json(CraftHaulTask* task, std::string_view text);
bool _cartloadtask_apply_specialization_from_json(CartLoadTask* task, std::string_view text);

// Reads `text` over `*scratch` (a record of the kind `kind`, base included) with the store's
// rules: item kinds by name (unknown: none), exchange item names kept as the kind's own name.
// On false the record must be discarded. Used by the row injectors.
bool task_read_kind_json(std::string_view text, void* scratch, const Type_Info* kind);
