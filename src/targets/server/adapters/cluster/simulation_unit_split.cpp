// Durable split and merge of simulation units (see simulation_unit_split.h). Main thread only.
#include "targets/server/adapters/cluster/simulation_unit_split.h"

#include <limits>
#include <string_view>

#include "engine/format.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_unit_split_merge.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/cluster/topology_debug_snapshot.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_split.h"
#include "targets/server/database/topology/database_topology_changes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

Simulation_Unit_Merge_Planner_Port simulation_unit_merge_planner_port;
QUORLS_REGISTER_PORT(Simulation_Unit_Merge_Planner_Port, simulation_unit_merge_planner_port);

namespace {

constexpr std::string_view SPLIT = "SimulationUnit split";
constexpr std::string_view MERGE = "SimulationUnit merge";
constexpr std::string_view SPLIT_TASKS_DISAGREE = "runtime task revisions disagree with durable split";
constexpr std::string_view MERGE_TASKS_DISAGREE = "runtime task revisions disagree with durable merge";

struct Moved_Task {
  u64 id = 0;
  u64 revision = 0;
};

u64 current_tick() { return game_simulation.simulation_tick; }

// A cycle in flight owns the topology until it finishes; the store would refuse the change
// anyway, but the drain must not see units change under it.
bool placement_cycle_open() {
  return server_simulation_unit_placement_revision != 0 || server_simulation_unit_placement_paused;
}

// Common to both: not failed closed, no cycle open, no structural change already made this tick.
bool structural_change_allowed_now() {
  return !server_topology_failed_closed && !placement_cycle_open() &&
         server_simulation_unit_structural_tick != current_tick() + 1;
}

bool entity_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

bool resident_in(u64 entity_id, const SimulationUnit* unit) {
  const u64* indexed = tilemap.entity_to_simulation_unit.find(entity_id);
  return indexed && *indexed == unit->id;
}

Cart* resident_cart(SimulationUnit* unit, u64 id) {
  Entity* entity = find_entity_in_storage(unit->entities, id);
  if (!entity || entity->entity_type != &type_info_Cart || !resident_in(id, unit)) return nullptr;
  return reinterpret_cast<Cart*>(entity);
}

Quorl* resident_quorl(SimulationUnit* unit, u64 id) {
  Entity* entity = find_entity_in_storage(unit->entities, id);
  if (!entity || entity->entity_type != &type_info_Quorl || !resident_in(id, unit)) return nullptr;
  return reinterpret_cast<Quorl*>(entity);
}

// The quadrant of the split a chunk falls in: bit 0 east, bit 1 north.
s32 quadrant_of(const SimulationUnit* unit, vec2 p) {
  const chunk_key chunk = world_to_chunk(p);
  const s64 half = unit->size / 2;
  return (chunk.x >= unit->min.x + half ? 1 : 0) | (chunk.y >= unit->min.y + half ? 2 : 0);
}

bool entity_saved_and_clean(const Entity* entity) {
  return entity && entity_persistence_is_saved(entity) && !entity_persistence_is_dirty(entity);
}

// The active tasks one of `units` executes at `epoch`, with their revisions now.
std::vector<Moved_Task> active_tasks_of(const SimulationUnit* const* units, s32 count, u64 epoch) {
  std::vector<Moved_Task> tasks;
  if (!task_manager.tasks) return tasks;
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    if (task.state != TASK_STATE::ASSIGNED && task.state != TASK_STATE::RUNNING) return;
    if (task.executor_unit_epoch != epoch) return;
    for (s32 i = 0; i < count; i++) {
      if (static_cast<u64>(task.executor_unit_id) == units[i]->id) {
        tasks.push_back({task_id_of(task), task.revision});
        return;
      }
    }
  });
  return tasks;
}

// Each task is stored exactly as it is now: the store statement moves its row, so a write still
// in flight would be refused against the raised revision afterwards.
bool tasks_durable(const std::vector<Moved_Task>& tasks) {
  for (const Moved_Task& moved : tasks) {
    if (!get_task(moved.id)) return false;
    const TaskPersistenceState* state = task_persistence_state(moved.id, false);
    if (!state || !state->saved || state->dirty || state->saved_revision != moved.revision) return false;
  }
  return true;
}

// The begun barrier ends (when one began); a writer that cannot resume fails the node closed.
bool resume_writer(bool was_active, std::string_view operation, std::string_view detail) {
  if (!was_active || db_async_start(server_database)) return true;
  server_fail_closed_on_topology_ambiguity(operation, detail);
  return false;
}

// After the store moved the tasks with revision + 1: the runtime copies must be where the store
// put them (an executor in `executors`, at `epoch`), at the recorded revision or one above it.
bool tasks_match_store(const std::vector<Moved_Task>& tasks, const u64* executors, s32 executor_count, u64 epoch) {
  for (const Moved_Task& moved : tasks) {
    const Task* task = get_task(moved.id);
    if (!task || moved.revision == std::numeric_limits<u64>::max()) return false;
    bool executor = false;
    for (s32 i = 0; i < executor_count; i++) executor |= static_cast<u64>(task->executor_unit_id) == executors[i];
    if (!executor || task->executor_unit_epoch != epoch) return false;
    if (task->revision != moved.revision && task->revision != moved.revision + 1) return false;
  }
  return true;
}

// The store moved each active task to the unit now holding its assigned quorl; the runtime
// moves creatures but leaves task bindings alone, so the tasks follow here. False when a quorl
// is not resident in one of `executors`.
bool rebind_to_quorl_units(const std::vector<Moved_Task>& tasks, const u64* executors, s32 executor_count) {
  for (const Moved_Task& moved : tasks) {
    Task* task = get_task(moved.id);
    if (!task) return false;
    const u64* at = tilemap.entity_to_simulation_unit.find(static_cast<u64>(task->assigned_quorl_id));
    bool known = false;
    for (s32 i = 0; at && i < executor_count; i++) known |= *at == executors[i];
    if (!known) return false;
    task->executor_unit_id = simulation_unit_id{*at};
  }
  return true;
}

// The runtime tasks take the store's revision, are journalled as updated and count as saved.
bool level_task_revisions(const std::vector<Moved_Task>& tasks) {
  for (const Moved_Task& moved : tasks) {
    Task* task = get_task(moved.id);
    if (task->revision == moved.revision) task->revision = moved.revision + 1;
    if (!record_task_committed_change(task, CommittedWorldOperation::UPDATE, 0, true)) return false;
    task_persistence_mark_saved(task);
  }
  return true;
}

void finish_structural_change() {
  server_simulation_unit_structural_tick = current_tick() + 1;
  server_simulation_unit_placement_requested = true;
  server_broadcast_topology_debug_snapshot();
}

// The planner's dry run over the placement list the merge would leave: the three siblings gone
// and the south-west unit doubled with their summed cost. False when the reads fail, the store
// moved on, the siblings are not all stored, or no usable plan exists.
bool merge_dry_run_passes(const Simulation_Unit_Siblings& siblings) {
  Db_List_Result<std::string> live = db_read_live_node_ids(server_database, false);
  if (!live.ok) return false;
  Db_List_Result<SimulationUnitPlacement> placements = db_read_simulation_unit_placements(server_database);
  if (!placements.ok) return false;
  Db_Result<u64> revision = db_read_world_topology_revision(server_database);
  if (!revision.ok || revision.value != simulation_topology_revision) return false;

  std::vector<SimulationUnitPlacement> merged;
  merged.reserve(placements.rows.size());
  s32 found = 0;
  s32 anchor_index = -1;
  u64 cost_sum = 0;
  bool overflow = false;
  for (const SimulationUnitPlacement& placement : placements.rows) {
    s32 sibling = -1;
    for (s32 i = 0; i < 4; i++) {
      if (placement.id == siblings.units[i]->id) sibling = i;
    }
    if (sibling >= 0) {
      found++;
      overflow |= placement.tick_cost_us > std::numeric_limits<u64>::max() - cost_sum;
      if (!overflow) cost_sum += placement.tick_cost_us;
    }
    if (sibling > 0) continue;
    if (sibling == 0) anchor_index = static_cast<s32>(merged.size());
    merged.push_back(placement);
  }
  if (found != 4 || anchor_index < 0 || overflow || cost_sum >= (u64{1} << 63)) return false;
  merged[anchor_index].size *= 2;
  merged[anchor_index].tick_cost_us = cost_sum;
  return simulation_unit_merge_planner_port.plan_placement(merged, live.rows);
}

// The JSON array of {"quorl_id":..,"cart_id":..} pairs, one per live quorl of the unit that tows
// a cart, when every such pair is consistent (both resident here, hitched to each other) and lies
// in one quadrant of the split; false when a pair would stop the split.
bool simulation_unit_hitched_closures(SimulationUnit* unit, std::string* closures) {
  std::string text = "[";
  bool first = true;
  for (Quorl& quorl : unit->entities._quorl) {
    const u64 cart_id = static_cast<u64>(quorl.towed_cart_id);
    if (entity_destroyed(quorl.entity) || cart_id == 0) continue;
    const Cart* cart = resident_cart(unit, cart_id);
    if (!cart || entity_destroyed(cart->entity) || cart->state != CART_STATE::HITCHED ||
        static_cast<u64>(cart->hitched_quorl_id) != entity_id_of(quorl.entity)) {
      return false;
    }
    if (quadrant_of(unit, quorl.entity.p) != quadrant_of(unit, cart->entity.p)) return false;
    if (!first) text += ",";
    text += tprint(R"({"quorl_id":%,"cart_id":%})", entity_id_of(quorl.entity), cart_id);
    first = false;
  }
  for (Cart& cart : unit->entities._cart) {
    const u64 quorl_id = static_cast<u64>(cart.hitched_quorl_id);
    if (entity_destroyed(cart.entity) || quorl_id == 0) continue;
    const Quorl* quorl = resident_quorl(unit, quorl_id);
    if (cart.state != CART_STATE::HITCHED || !quorl ||
        static_cast<u64>(quorl->towed_cart_id) != entity_id_of(cart.entity)) {
      return false;
    }
  }
  text += "]";
  *closures = std::move(text);
  return true;
}

}  // namespace

bool request_simulation_unit_split_for_target(SimulationUnit* unit) {
  if (!unit || !structural_change_allowed_now() || unit->size < 2) return false;
  const bool forced = unit->id == server_forced_simulation_unit_split;
  if (!forced && !simulation_unit_should_split(unit)) return false;
  if (!simulation_unit_topology_quiescent(unit)) return false;

  std::string closures;
  if (!simulation_unit_hitched_closures(unit, &closures)) return false;
  const SimulationUnit* const self[1] = {unit};
  const std::vector<Moved_Task> tasks = active_tasks_of(self, 1, unit->authority_epoch);

  Persistent_Id_Allocator& ids = game_simulation.runtime.persistent_id_allocator;
  const u64 child_ids[3] = {allocate_persistent_id(ids), allocate_persistent_id(ids), allocate_persistent_id(ids)};
  if (child_ids[0] == 0 || child_ids[1] == 0 || child_ids[2] == 0) return false;

  db_flush_frame(server_database, true);
  const bool was_active = server_database.async_active;
  if (was_active && !db_sync_barrier_begin(server_database, SPLIT)) return false;

  bool fenced = tasks_durable(tasks);
  for (const Quorl& quorl : unit->entities._quorl) {
    if (!fenced) break;
    if (entity_destroyed(quorl.entity) || static_cast<u64>(quorl.towed_cart_id) == 0) continue;
    fenced = entity_saved_and_clean(&quorl.entity) &&
             entity_saved_and_clean(find_entity_in_storage(unit->entities, static_cast<u64>(quorl.towed_cart_id)));
  }
  if (!fenced) {
    resume_writer(was_active, SPLIT, "could not resume after persistence fence");
    return false;
  }

  const u64 tick = current_tick();
  Db_List_Result<SimulationUnitPlacement> quarters =
      db_split_simulation_unit(server_database, unit->id, server_node_id(), unit->authority_epoch,
                               server_game_node_lease_token, child_ids, closures, simulation_topology_revision,
                               tick + 1);
  const bool resumed = !was_active || db_async_start(server_database);
  if (!quarters.ok || !resumed) {
    server_fail_closed_on_topology_ambiguity(SPLIT, !quarters.ok ? std::string_view(quarters.error)
                                                                 : SERVER_PIPELINE_RESUME_ERROR);
    return false;
  }
  if (quarters.rows.empty()) return false;
  if (quarters.rows.size() != 4) {
    server_fail_closed_on_topology_ambiguity(SPLIT, "partial result");
    return false;
  }

  if (!split_simulation_unit(unit, child_ids[0], child_ids[1], child_ids[2], 0, forced)) {
    server_fail_closed_on_topology_ambiguity(SPLIT, "runtime apply failed");
    return false;
  }
  const u64 executors[4] = {unit->id, child_ids[0], child_ids[1], child_ids[2]};
  if (!rebind_to_quorl_units(tasks, executors, 4) || !tasks_match_store(tasks, executors, 4, unit->authority_epoch) ||
      !level_task_revisions(tasks)) {
    server_fail_closed_on_topology_ambiguity(SPLIT, SPLIT_TASKS_DISAGREE);
    return false;
  }
  finish_structural_change();
  if (forced) server_forced_simulation_unit_split = 0;
  return true;
}

bool request_simulation_unit_merge_for_target(SimulationUnit* anchor) {
  if (!anchor || !structural_change_allowed_now() || !simulation_unit_should_merge(anchor)) return false;
  const Simulation_Unit_Siblings siblings = simulation_unit_siblings(anchor);
  if (!siblings.found || siblings.units[0] != anchor) return false;
  for (const SimulationUnit* sibling : siblings.units) {
    if (!simulation_unit_topology_quiescent(sibling)) return false;
  }
  // Without the planner nothing can tell whether the merged unit leaves a usable placement, and
  // a merge once made is not undone by a split soon enough to matter.
  if (!simulation_unit_merge_planner_port.plan_placement) {
    static bool warned = false;
    if (!warned) log_warning(DB, "SimulationUnit merge refused: no placement planner to check it against.");
    warned = true;
    return false;
  }
  const SimulationUnit* const retiring[3] = {siblings.units[1], siblings.units[2], siblings.units[3]};
  const std::vector<Moved_Task> tasks = active_tasks_of(retiring, 3, anchor->authority_epoch);

  db_flush_frame(server_database, true);
  const bool was_active = server_database.async_active;
  if (was_active && !db_sync_barrier_begin(server_database, MERGE)) return false;
  if (!tasks_durable(tasks)) {
    resume_writer(was_active, MERGE, "could not resume after persistence fence");
    return false;
  }
  if (!merge_dry_run_passes(siblings)) {
    resume_writer(was_active, MERGE, "could not resume after merge dry-run");
    return false;
  }

  const u64 sibling_ids[3] = {siblings.units[1]->id, siblings.units[2]->id, siblings.units[3]->id};
  const u64 tick = current_tick();
  Db_Result<SimulationUnitPlacement> merged =
      db_merge_simulation_units(server_database, anchor->id, server_node_id(), anchor->authority_epoch,
                                server_game_node_lease_token, sibling_ids, simulation_topology_revision, tick + 1);
  const bool resumed = !was_active || db_async_start(server_database);
  if (!merged.ok || !resumed) {
    server_fail_closed_on_topology_ambiguity(MERGE, !merged.ok ? std::string_view(merged.error)
                                                               : SERVER_PIPELINE_RESUME_ERROR);
    return false;
  }
  if (merged.value.id == 0) return false;

  if (!merge_simulation_units(anchor)) {
    server_fail_closed_on_topology_ambiguity(MERGE, "runtime apply failed");
    return false;
  }
  // The store moved the retiring siblings' tasks to the south-west unit; the runtime merge
  // leaves task bindings alone.
  for (const Moved_Task& moved : tasks) {
    if (Task* task = get_task(moved.id)) task->executor_unit_id = simulation_unit_id{anchor->id};
  }
  const u64 executor[1] = {anchor->id};
  if (!tasks_match_store(tasks, executor, 1, anchor->authority_epoch) || !level_task_revisions(tasks)) {
    server_fail_closed_on_topology_ambiguity(MERGE, MERGE_TASKS_DISAGREE);
    return false;
  }
  finish_structural_change();
  return true;
}

void server_receive_simulation_unit_split_request(const Node_Call_Context& context,
                                                  const RpcNodeSimulationUnitSplitRequestArgs& args) {
  const ServerNode* node = context.network_node;
  if (!node || node->id.empty() || !node->database_live || node->stale) return;
  if (args.unit_id == 0 || args.epoch == 0 || args.topology_revision == 0) return;
  Db_Result<std::string> control;
  Db_Result<u64> revision;
  std::string resume_error;
  const bool done = server_sync_call("SimulationUnit split request", resume_error, [&] {
    control = db_read_control_node_id(server_database);
    if (control.ok) revision = db_read_world_topology_revision(server_database);
  });
  if (!done || !control.ok || !revision.ok) return;
  if (control.value != node->id || revision.value != args.topology_revision) return;
  const SimulationUnit* unit = get_simulation_unit(args.unit_id);
  if (!unit || !simulation_unit_runs(*unit) || unit->size <= 1 || unit->authority_epoch != args.epoch) return;
  server_forced_simulation_unit_split = args.unit_id;
}
