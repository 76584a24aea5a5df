#pragma once
// Task rows into live tasks: build a task of the row's kind (declared defaults, then the kind's
// members from the `data` JSON, then the row's columns), or lay a row over a task that already
// exists. Every task kind has its branch; a kind outside the family matches none. Nothing here
// logs: the callers report failures.
// State: main thread only (touches the task manager's storage without locks).
#include <string_view>

#include "game/model/task_manager.h"
#include "targets/server/database/postgres_backend/database_state.h"

// The stored task, marked saved and clean at its (declared default) revision; none for a kind
// outside the family or data that does not parse. The caller checks that the id is not stored.
Task* db_inject_task(TaskManager* manager, Db_Kind kind, u64 id, u64 owner_id, u64 parent_id, u64 assigned_quorl_id,
                     TASK_STATE state, vec2l location, std::string_view data);
// False, changing nothing, for a missing task, another kind, or data that does not parse.
bool db_apply_task_to_existing(Task* existing, Db_Kind kind, u64 owner_id, u64 parent_id, u64 assigned_quorl_id,
                               TASK_STATE state, vec2l location, std::string_view data);
