// The task read and its stale sweep (see database_task_store.h). State: main thread only, on
// the main connection.
#include <algorithm>
#include <vector>

#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_persistence.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_injectors.h"
#include "targets/server/database/tasks/database_task_store.h"

namespace {

// Brings the tasks in memory into line with the rows this node may hold. One query returns the
// rows; each passes through load_task_row, which keeps, overwrites or creates the task, and the
// ids of accepted rows go into a list. That list drives two later passes: the first links children
// to parents, the second drops resident tasks the list does not account for. Both passes need the
// complete list, so they run after the row loop. The shared state is the global task_manager,
// along with the persistence record looked up by task id.
constexpr u32 TASKS = Log_Subsystem::TASKS;

// The queued tasks whose tile lies in a unit of this node (when asked) and the active tasks that
// a unit of this node executes at the stored epoch, both only under this node's live lease; with
// the source stack of a stockpile haul, whose reservation a claim made in the database.
constexpr std::string_view TASK_READ_STATEMENT = R"SQL(SELECT task.id, task.task_type, task.owner_id, task.parent_id,
  task.assigned_quorl_id, task.state, task.location_x, task.location_y, task.order_index, task.data::text AS data,
  task.revision, task.executor_unit_id, task.executor_unit_epoch, task.claimed_tool_id, task.walk_failed,
  source.id AS source_id, source.state AS source_state, source.revision AS source_revision
FROM tasks task
LEFT JOIN item_stacks source
  ON task.task_type = (SELECT id FROM task_types WHERE name = 'StockpileHaulTask')
 AND source.id = NULLIF(task.data->>'itemid', '')::bigint
WHERE ($3 <> 0 AND task.state = 1 AND EXISTS (
        SELECT 1 FROM simulation_units u JOIN game_nodes g ON g.node_id = u.owner_node_id
        WHERE u.owner_node_id = $1 AND g.lease_token = $2 AND g.lease_expires_at > clock_timestamp()
          AND (task.location_x >> 5) >= u.min_x AND (task.location_x >> 5) < u.min_x + u.size
          AND (task.location_y >> 5) >= u.min_y AND (task.location_y >> 5) < u.min_y + u.size))
   OR (task.state IN (2, 3) AND EXISTS (
        SELECT 1 FROM simulation_units u JOIN game_nodes g ON g.node_id = u.owner_node_id
        WHERE u.id = task.executor_unit_id AND u.authority_epoch = task.executor_unit_epoch
          AND u.owner_node_id = $1 AND g.lease_token = $2 AND g.lease_expires_at > clock_timestamp()))
ORDER BY task.owner_id, COALESCE(task.parent_id, 0), task.order_index, task.id)SQL";

// Column numbers, found by name.
struct Task_Columns {
  // PQfnumber gives -1 for a name the result does not have; cell_u64 then reads 0 and cell_bool
  // reads false. The lookup runs once per result, not once per row.
  s32 id, task_type, owner_id, parent_id, assigned_quorl_id, state, location_x, location_y, data, revision,
      executor_unit_id, executor_unit_epoch, claimed_tool_id, walk_failed, source_id, source_state, source_revision;
  explicit Task_Columns(const PGresult* r)
      : id(PQfnumber(r, "id")), task_type(PQfnumber(r, "task_type")), owner_id(PQfnumber(r, "owner_id")),
        parent_id(PQfnumber(r, "parent_id")), assigned_quorl_id(PQfnumber(r, "assigned_quorl_id")),
        state(PQfnumber(r, "state")), location_x(PQfnumber(r, "location_x")), location_y(PQfnumber(r, "location_y")),
        data(PQfnumber(r, "data")), revision(PQfnumber(r, "revision")),
        executor_unit_id(PQfnumber(r, "executor_unit_id")), executor_unit_epoch(PQfnumber(r, "executor_unit_epoch")),
        claimed_tool_id(PQfnumber(r, "claimed_tool_id")), walk_failed(PQfnumber(r, "walk_failed")),
        source_id(PQfnumber(r, "source_id")), source_state(PQfnumber(r, "source_state")),
        source_revision(PQfnumber(r, "source_revision")) {}
};

// Goes through a signed 64-bit value, so a negative column survives the trip: -5 becomes 2^64 - 5
// here and is -5 again once the caller casts it to s64.
u64 cell_u64(const PGresult* r, s32 row, s32 col) {
  return col < 0 ? 0 : static_cast<u64>(parse_binary_s64(r, row, col).value);  // NULL reads as 0
}

// Expects the binary format, where a bool is a single byte of 0 or 1. In text format false is the
// letter 'f', which is not zero and would read as true.
bool cell_bool(const PGresult* r, s32 row, s32 col) {
  return col >= 0 && !PQgetisnull(r, row, col) && PQgetlength(r, row, col) == 1 && PQgetvalue(r, row, col)[0] != 0;
}

// Does nothing when the parent id is 0, the parent is not resident or the child is not listed.
void remove_child_id(u64 parent_id, u64 child_id) {
  Task* parent = parent_id ? find_task_in_storage(*task_manager.tasks, parent_id) : nullptr;
  if (!parent) return;
  Array<task_id>& children = parent->children;
  for (s64 i = 0; i < children.count; i++) {
    if (static_cast<u64>(children[i]) != child_id) continue;
    // Shifts the later children down one place instead of swapping in the last one, because the
    // array's order is the sibling order.
    for (s64 j = i + 1; j < children.count; j++) children[j - 1] = children[j];
    children.count--;
    return;
  }
}

// Ids copied out of a row, so linking and sweeping can run after the result is cleared.
struct Loaded_Task {
  u64 id = 0;
  u64 parent_id = 0;
};

// The two counts can overlap: a task that loaded but whose parent is missing counts in both. Three
// good rows, one with an absent parent, give loaded=3 skipped=1.
struct Read_Counts {
  s64 loaded = 0;
  s64 skipped = 0;
};

// A claim made in the database reserved the haul's source stack; the resident stack takes that
// reservation when its own copy is older.
void take_source_stack_state(const PGresult* r, s32 row, const Task_Columns& c) {
  // The left join leaves the source columns NULL for other task kinds and for a haul whose stack
  // row is not found.
  if (c.source_id < 0 || PQgetisnull(r, row, c.source_id)) return;
  ItemStack* stack = get_item_raw(cell_u64(r, row, c.source_id));
  u64 revision = cell_u64(r, row, c.source_revision);
  // An equal revision also keeps the resident state. With the row at 6, a stack at 4 takes the
  // row's state and becomes 6; a stack already at 6 or 7 is left alone.
  if (!stack || stack->revision >= revision) return;
  stack->state = static_cast<ITEM_STATE>(cell_u64(r, row, c.source_state) & 0xFF);
  stack->revision = revision;
}

// One row into the task manager: kept, applied over the resident task, or injected. False when
// the row was skipped.
bool load_task_row(DatabaseState& db, const PGresult* r, s32 row, const Task_Columns& c) {
  u64 id = cell_u64(r, row, c.id);
  s64 type_id = static_cast<s64>(cell_u64(r, row, c.task_type));
  Db_Kind kind = db_task_type_from_id(db, type_id);
  if (!kind || kind == db_no_kind()) {
    log_warning(TASKS, "read.tasks: task % has unknown task_type id=%; skipping.", id, type_id);
    return false;
  }
  std::string_view kind_name = db_task_type_name(kind);
  u64 owner_id = cell_u64(r, row, c.owner_id);
  // Owners must be resident before tasks are read, otherwise their rows are skipped.
  if (!get_player(owner_id)) {
    log_warning(TASKS, "read.tasks: task % type=% has missing owner %; skipping.", id, kind_name, owner_id);
    return false;
  }
  u8 state = static_cast<u8>(cell_u64(r, row, c.state) & 0xFF);
  if (state < 1 || state > 3) {
    log_warning(TASKS, "read.tasks: task % type=% has invalid active state=%; skipping.", id, kind_name, state);
    return false;
  }
  u64 parent_id = cell_u64(r, row, c.parent_id);
  u64 assigned = cell_u64(r, row, c.assigned_quorl_id);
  vec2l location{static_cast<s64>(cell_u64(r, row, c.location_x)), static_cast<s64>(cell_u64(r, row, c.location_y))};
  std::string_view data = db_text_value(r, row, c.data);
  u64 revision = cell_u64(r, row, c.revision);

  Task* task = find_task_in_storage(*task_manager.tasks, id);
  if (task) {
    const TaskPersistenceState* persisted = task_persistence_state(id, false);
    // Returning true still puts the id on the loaded list, which shields the task from the sweep.
    // At equal revisions, say 7 and 7, the resident copy stays as well.
    if (task->revision >= revision || (persisted && persisted->dirty)) return true;  // this node's copy is newer
    // Read before the apply, which overwrites parent_id with the row's value.
    u64 old_parent = static_cast<u64>(task->parent_id);
    if (!db_apply_task_to_existing(task, kind, owner_id, parent_id, assigned, TASK_STATE(state), location, data)) {
      log_error(TASKS, "read.tasks: subtype changed for task %; keeping local value.", id);
      return false;
    }
    // Only the old link is undone here; link_loaded_children adds the new one once all rows are
    // in.
    if (old_parent != parent_id) remove_child_id(old_parent, id);
  } else {
    task = db_inject_task(&task_manager, kind, id, owner_id, parent_id, assigned, TASK_STATE(state), location, data);
    if (!task) {
      log_warning(TASKS, "read.tasks: invalid subtype JSON for task % type=%; skipping.", id, kind_name);
      return false;
    }
  }
  // Neither the apply nor the inject sets the revision or the executor, tool and walk members, so
  // both paths get them here.
  task->revision = revision;
  task->executor_unit_id = simulation_unit_id{cell_u64(r, row, c.executor_unit_id)};
  task->executor_unit_epoch = cell_u64(r, row, c.executor_unit_epoch);
  task->claimed_tool_id = item_id{cell_u64(r, row, c.claimed_tool_id)};
  task->walk_failed = cell_bool(r, row, c.walk_failed);
  // Comes after the revision is set: an injected task was already marked saved, but at its default
  // revision.
  task_persistence_mark_saved(task);
  return true;
}

// Each loaded task joins its parent's children (rows come in sibling order).
void link_loaded_children(const std::vector<Loaded_Task>& loaded, Read_Counts& counts) {
  // A separate pass, because a child's row can precede its parent's. Rows sort by parent id within
  // an owner, so task 30 under parent 9 comes before task 9 under parent 20.
  for (const Loaded_Task& entry : loaded) {
    if (entry.parent_id == 0) continue;
    Task* parent = find_task_in_storage(*task_manager.tasks, entry.parent_id);
    // The task itself stays in storage; it is just not linked. The parent may also be a resident
    // task that this read did not return.
    if (!parent) {
      log_warning(TASKS, "read.tasks: task % missing active parent %.", entry.id, entry.parent_id);
      counts.skipped++;
      continue;
    }
    bool listed = false;
    // A resident task may already be listed from before; it keeps its place and is not added
    // twice.
    for (task_id child : parent->children) listed |= static_cast<u64>(child) == entry.id;
    if (!listed) array_add(parent->children, task_id{entry.id});
  }
}

// Saved, clean tasks that this node no longer holds in the database and that no resident unit
// executes are another node's now (or gone): they leave. Dirty and never-saved tasks stay, since
// their only copy is here.
void sweep_stale_tasks(const std::vector<Loaded_Task>& loaded) {
  std::vector<u64> loaded_ids;
  loaded_ids.reserve(loaded.size());
  for (const Loaded_Task& entry : loaded) loaded_ids.push_back(entry.id);
  std::sort(loaded_ids.begin(), loaded_ids.end());
  // Collected first and removed afterwards, so storage does not change while it is being walked.
  std::vector<u64> stale;
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    u64 id = task_id_of(task);
    if (std::binary_search(loaded_ids.begin(), loaded_ids.end(), id)) return;
    const TaskPersistenceState* persisted = task_persistence_state(id, false);
    if (!persisted || !persisted->saved || persisted->dirty) return;
    u64 executor = static_cast<u64>(task.executor_unit_id);
    if (executor != 0 && get_simulation_unit(executor)) return;
    stale.push_back(id);
  });
  for (u64 id : stale) {
    Task* task = find_task_in_storage(*task_manager.tasks, id);
    if (!task) continue;
    remove_child_id(static_cast<u64>(task->parent_id), id);
    // Freed while the record can still be reached through storage.
    array_free(task->children);
    remove_task_from_storage(*task_manager.tasks, id);
    // Persistence state is kept by id apart from the record, so it has to be removed separately.
    remove_task_persistence_state(id);
  }
}

}  // namespace

// Returns the number of accepted rows, including those where the resident copy was newer and
// stayed.
Db_Result<s64> db_read_tasks(DatabaseState& db, bool include_queued) {
  Db_Result<s64> out;
  if (!task_manager.tasks) {
    out.error = "read.tasks: no task manager";
    return out;
  }
  Db_Params<3> params;
  params.text(db_local_node_id(), DB_OID_TEXT);
  // The token is compared inside the statement, so a lease that does not match or has expired
  // gives a successful result with no rows, not an error.
  params.u64_as_int8(db_game_node_lease_token());
  params.int8(include_queued ? 1 : 0);
  // The callers bracket the read with a barrier; one left open here would make the
  // statement fail on a pipelined connection.
  bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "task read")) {
    out.error = "read.tasks: could not enter synchronous barrier";
    return out;
  }
  f64 started = db_log_begin();
  // The final 1 asks for binary results, which the cell readers depend on.
  PGresult* result = db_pq_exec_params(db, TASK_READ_STATEMENT, params.count, params.types, params.values,
                                       params.lengths, params.formats, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "tasks");
  // Leaves before the sweep, so a failed query is not mistaken for an empty one. The barrier
  // opened above is closed on this path too.
  if (!check.ok) {
    PQclear(result);
    if (barrier) db_sync_barrier_end(db);
    out.error = check.error;
    return out;
  }
  Task_Columns columns(result);
  s32 rows = PQntuples(result);
  Read_Counts counts;
  std::vector<Loaded_Task> loaded;
  for (s32 row = 0; row < rows; ++row) {
    if (!load_task_row(db, result, row, columns)) {
      counts.skipped++;
      continue;
    }
    loaded.push_back({cell_u64(result, row, columns.id), cell_u64(result, row, columns.parent_id)});
    counts.loaded++;
    // Runs for kept tasks as well, since the stack's revision is compared independently of the
    // task's.
    take_source_stack_state(result, row, columns);
  }
  PQclear(result);
  link_loaded_children(loaded, counts);
  sweep_stale_tasks(loaded);
  // By now the rows are already in memory; a failure here reports an error without undoing them.
  if (barrier && !db_sync_barrier_end(db)) {
    out.error = "read.tasks: could not resume the database pipeline";
    return out;
  }
  db_log_finish("read", "tasks", started, rows, tprint("loaded=% skipped=%", counts.loaded, counts.skipped));
  out.ok = true;
  out.value = counts.loaded;
  return out;
}
