// Task row injectors and appliers (see database_task_injectors.h). State: main thread only.
#include "targets/server/database/tasks/database_task_injectors.h"

#include <type_traits>

#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"

namespace {

// The three kinds that keep item kinds by name read with their own readers over the record they
// are given; every other kind is parsed over its declared defaults.
template <typename Kind>
bool apply_kind_json(Kind* record, std::string_view text) {
  if constexpr (std::is_same_v<Kind, CraftTask>) {
    return _crafttask_apply_specialization_from_json(record, text);
  } else if constexpr (std::is_same_v<Kind, CraftHaulTask>) {
    return _crafthaultask_apply_specialization_from_json(record, text);
  } else if constexpr (std::is_same_v<Kind, CartLoadTask>) {
    return _cartloadtask_apply_specialization_from_json(record, text);
  } else {
    Kind parsed{};
    if (!text.empty() && !task_read_kind_json(text, &parsed, type_of<Kind>())) return false;
    Task base = record->task;  // the base comes from the row or stays; only the kind's members change
    *record = parsed;
    record->task = base;
    return true;
  }
}

void set_row_members(Task& task, u64 owner_id, u64 parent_id, u64 assigned_quorl_id, TASK_STATE state, vec2l location) {
  task.owner_id = player_id{owner_id};
  task.parent_id = task_id{parent_id};
  task.assigned_quorl_id = entity_id{assigned_quorl_id};
  task.state = state;
  task.location = world_tile{location};
}

template <typename Kind>
Task* inject_kind(TaskManager* manager, u64 id, u64 owner_id, u64 parent_id, u64 assigned_quorl_id, TASK_STATE state,
                  vec2l location, std::string_view data) {
  Kind record{};
  if (!apply_kind_json(&record, data)) return nullptr;
  record.task.task_type = type_of<Kind>();
  record.task.id = task_id{id};
  set_row_members(record.task, owner_id, parent_id, assigned_quorl_id, state, location);
  if (!manager || !manager->tasks || !task_storage_add(*manager->tasks, record)) return nullptr;
  remember_task_id(id);
  Task* stored = find_task_in_storage(*manager->tasks, id);
  if (stored) task_persistence_mark_saved(stored);
  return stored;
}

template <typename Kind>
bool apply_kind(Task* existing, u64 owner_id, u64 parent_id, u64 assigned_quorl_id, TASK_STATE state, vec2l location,
                std::string_view data) {
  Kind* record = task_as<Kind>(existing);
  if (!record) return false;
  // Parsed into a copy, so a text that does not parse leaves the task as it was.
  Kind candidate = *record;
  if (!apply_kind_json(&candidate, data)) return false;
  *record = candidate;
  set_row_members(record->task, owner_id, parent_id, assigned_quorl_id, state, location);
  return true;
}

}  // namespace

Task* db_inject_task(TaskManager* manager, Db_Kind kind, u64 id, u64 owner_id, u64 parent_id, u64 assigned_quorl_id,
                     TASK_STATE state, vec2l location, std::string_view data) {
#define QUORLS_INJECT_TASK_KIND(Kind, name) \
  if (kind == type_of<Kind>())              \
    return inject_kind<Kind>(manager, id, owner_id, parent_id, assigned_quorl_id, state, location, data);
  QUORLS_KINDS_TASK(QUORLS_INJECT_TASK_KIND)
#undef QUORLS_INJECT_TASK_KIND
  return nullptr;
}

bool db_apply_task_to_existing(Task* existing, Db_Kind kind, u64 owner_id, u64 parent_id, u64 assigned_quorl_id,
                               TASK_STATE state, vec2l location, std::string_view data) {
  if (!existing || existing->task_type != kind) return false;
#define QUORLS_APPLY_TASK_KIND(Kind, name) \
  if (kind == type_of<Kind>()) return apply_kind<Kind>(existing, owner_id, parent_id, assigned_quorl_id, state, location, data);
  QUORLS_KINDS_TASK(QUORLS_APPLY_TASK_KIND)
#undef QUORLS_APPLY_TASK_KIND
  return false;
}
