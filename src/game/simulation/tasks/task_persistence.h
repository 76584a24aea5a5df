#pragma once
// The JSON of a task kind's own members that the `data` column of its row holds. The task's
// persistence state (saved, revision, dirty) is in persistence_state.h.
// State: none.
#include <string>
#include <string_view>

#include "game/simulation/changes/persistence_state.h"
#include "generated/records.h"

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
