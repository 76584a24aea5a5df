// The `data` JSON of task kinds (see task_persistence.h).
// State: none.
#include "game/simulation/tasks/task_persistence.h"

#include <cstring>

#include "engine/json/json.h"
#include "engine/memory.h"
#include "game/model/task_manager.h"

namespace {

// The embedded Task is stored in typed columns; item kinds named by DbTypeName are the one
// exception to JsonIgnore, because the dedicated readers take them back by name.
bool task_data_member_excluded(const Member_Info* member) {
  if (!member) return true;
  if (member->type == type_of<Task>()) return true;
  if (member->notes & NOTE_DB_TYPE_NAME) return false;
  return member_json_excluded(member);
}

// Item kinds come back by their type name; an unknown name leaves the member without a kind
// rather than failing the whole row.
bool resolve_item_kind(std::string_view name, const Type_Info** type) {
  const Type_Info* kind = item_name_to_type(name);
  *type = kind == type_of<Empty>() ? nullptr : kind;
  return true;
}

// The exchange kinds keep their item kind's name as text; the text read lives in temporary
// storage, so it is replaced by the kind's own name, which lives as long as the program.
void intern_item_type_name(String* name) {
  const Type_Info* kind = item_name_to_type(name->view());
  *name = kind == type_of<Empty>() ? String{} : item_type_name(item_type_to_index(kind));
}

template <typename Kind>
bool apply_dedicated(Kind* task, std::string_view text) {
  if (!task) return false;
  if (text.empty()) return true;
  Kind scratch = *task;
  scratch.task = Kind{}.task;  // the base stays out of the read: only the kind's members change
  if (!task_read_kind_json(text, &scratch, type_of<Kind>())) return false;
  Task base = task->task;
  *task = scratch;
  task->task = base;
  return true;
}

}  // namespace

std::string task_specialization_to_json(const Task* task) {
  if (!task || !task->task_type || task->task_type->kind_family != &kind_family_TASK_TYPE) return "{}";
  Json_Write_Options options;
  options.exclude = task_data_member_excluded;
  std::string out;
  // Every kind embeds its Task first, so the task is also the kind's record.
  json_write_value(out, task, task->task_type, options);
  return out;
}

bool task_read_kind_json(std::string_view text, void* scratch, const Type_Info* kind) {
  Json_Read_Options options;
  options.resolve_kind = resolve_item_kind;
  options.source = "tasks.data";
  options.allocator = temporary_allocator();
  if (!json_read_value(text, scratch, kind, options)) return false;
  if (kind == type_of<ExchangeDepositTask>()) {
    intern_item_type_name(&static_cast<ExchangeDepositTask*>(scratch)->item_type_name);
  } else if (kind == type_of<ExchangeWithdrawTask>()) {
    intern_item_type_name(&static_cast<ExchangeWithdrawTask*>(scratch)->item_type_name);
  }
  return true;
}

bool _crafttask_apply_specialization_from_json(CraftTask* task, std::string_view text) {
  return apply_dedicated(task, text);
}
bool _crafthaultask_apply_specialization_from_json(CraftHaulTask* task, std::string_view text) {
  return apply_dedicated(task, text);
}
bool _cartloadtask_apply_specialization_from_json(CartLoadTask* task, std::string_view text) {
  return apply_dedicated(task, text);
}
