// Task assignment: the phase, the durable assign and the tree order (see task_assignment.h).
// Main thread only.
#include "game/simulation/tasks/task_assignment.h"

#include <algorithm>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/radix_sort.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/world/coordinates.h"
#include "game/navigation/navigation_portals.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/simulation_ports.h"

bool task_phases_visit_everything = false;

namespace {

using Op = CommittedWorldOperation;

bool finished(const Task* task) {
  return task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED;
}

// The quorl's unit through the entity directory, when it runs here.
SimulationUnit* running_unit_of(const Quorl* quorl) {
  const u64* unit_id = tilemap.entity_to_simulation_unit.find(static_cast<u64>(quorl->entity.id));
  if (!unit_id) return nullptr;
  SimulationUnit* unit = get_simulation_unit(*unit_id);
  return unit && simulation_unit_runs(*unit) ? unit : nullptr;
}

template <typename Kind>
const Kind* task_as_const(const Task* task) {
  return task_is<Kind>(task) ? reinterpret_cast<const Kind*>(task) : nullptr;
}

u64 personal_task_target(const Task* task) {
  if (const auto* eat = task_as_const<EatTask>(task)) return static_cast<u64>(eat->target_quorl_id);
  if (const auto* sleep = task_as_const<SleepTask>(task)) return static_cast<u64>(sleep->target_quorl_id);
  return 0;
}

bool queued_root_is_local(const Task& task) {
  return find_simulation_unit_containing(world_tile_chunk(task.location), true) != nullptr;
}

struct Candidate {
  u64 id = 0;
  u64 owner = 0;
  u64 offered = 0;  // the tree's task on offer, 0 for none
};

// The live roots that offer a task, in ascending id order, with their owners; `live_count`
// counts every live root (the seek's log line reports it). Most trees have every task taken,
// and every idle quorl of the owner would look into each of them on every tick.
Array<Candidate> candidate_trees(s64* live_count) {
  Array<Candidate> trees{};
  *live_count = 0;
  if (!task_manager.tasks) return trees;
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    if (task.parent_id != task_id{0} || !task_is_active(&task)) return;
    if (task.state == TASK_STATE::QUEUED && !queued_root_is_local(task)) return;
    ++*live_count;
    const Task* offered = tree_task_on_offer(&task);
    if (!task_phases_visit_everything && !offered) return;
    array_add(trees, Candidate{task_id_of(task), static_cast<u64>(task.owner_id), offered ? task_id_of(*offered) : 0});
  });
  std::stable_sort(trees.data, trees.data + trees.count,
                   [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  return trees;
}

// The candidates grouped by owner, each group in ascending id order: every idle quorl would
// walk the whole list and pass every other owner's tree at its first check, which made the
// phase quadratic in the number of trees.
struct Trees_By_Owner {
  Array<Candidate> candidates{};
  Array<u64> ids{};
  Array<bool> taken{};
  Array<u64> offered{};
  Array<Task*> root_tasks{};
  Array<Task*> offered_tasks{};

  explicit Trees_By_Owner(Array<Candidate> sorted) : candidates(sorted) {
    std::stable_sort(candidates.data, candidates.data + candidates.count,
                     [](const Candidate& a, const Candidate& b) { return a.owner < b.owner; });
    array_reserve_exact(ids, candidates.count);
    array_reserve_exact(taken, candidates.count);
    array_reserve_exact(offered, candidates.count);
    array_reserve_exact(root_tasks, candidates.count);
    array_reserve_exact(offered_tasks, candidates.count);
    for (const Candidate& c : candidates) {
      array_add(ids, c.id);
      array_add(taken, false);
      array_add(offered, c.offered);
      array_add(root_tasks, get_task(c.id));
      array_add(offered_tasks, c.offered ? get_task(c.offered) : nullptr);
    }
  }
  // Each owner's group is found once: many quorls share an owner. Its owner_may_seek lives in
  // this table, so it holds only until the next owner is added: for one seek.
  Owned_Trees of(u64 owner) {
    Table_Find_Or_Add<Owner_Entry> known = by_owner.find_or_add(owner);
    if (known.added) *known.value = {find(owner), -1};
    Owned_Trees trees = known.value->trees;
    trees.owner_may_seek = &known.value->may_seek;
    return trees;
  }

 private:
  struct Owner_Entry {
    Owned_Trees trees;
    s8 may_seek = -1;
  };
  Hash_Table<u64, Owner_Entry> by_owner;
  Owned_Trees find(u64 owner) {
    const Candidate* begin = candidates.data;
    const Candidate* end = candidates.data + candidates.count;
    const Candidate* first =
        std::lower_bound(begin, end, owner, [](const Candidate& c, u64 o) { return c.owner < o; });
    const Candidate* last = std::upper_bound(first, end, owner, [](u64 o, const Candidate& c) { return o < c.owner; });
    const s64 at = first - begin;
    return {ids.data + at, taken.data + at, last - first, offered.data + at, root_tasks.data + at, offered_tasks.data + at};
  }
};

bool idle(const Quorl& quorl) { return !quorl.assigned && quorl.state == QUORL_STATE::IDLE; }

// An idle quorl's id with its record as the walk found it: null when get_quorl would not
// return it (not live). A live record of a running unit is the one its id finds, as the unit
// phase asserts of the entity directory every tick, so the phase need not look each id up again.
struct Idle_Quorl {
  u64 id = 0;
  Quorl* quorl = nullptr;
};

// Ascending ids: every tick sorts thousands of idle quorls, whose ids differ in a few low bytes.
void sort_by_id(Array<Idle_Quorl>& quorls) {
  Array<Idle_Quorl> scratch{};
  array_reserve_exact(scratch, quorls.count);
  radix_sort_in_place_by_key(quorls.data, scratch.data, quorls.count, [](const Idle_Quorl& q) { return q.id; });
}

Array<Idle_Quorl> idle_quorls() {
  Array<Idle_Quorl> quorls{};
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    for_each_quorl_loading_ahead(unit.entities._quorl, [&](Quorl& quorl) {
      if (has_flag(quorl.entity.lifecycle_state, ENTITY_STATE::DESTROYED) || !idle(quorl)) return true;
      array_add(quorls, Idle_Quorl{static_cast<u64>(quorl.entity.id), entity_is_live(quorl.entity) ? &quorl : nullptr});
      return true;
    });
  });
  sort_by_id(quorls);
  return quorls;
}

}  // namespace

void assign_queued_tasks_before_simulation_units() {
  simulation_tick_port.db_flush_frame(false);
  Push_Allocator temporary(temporary_allocator());  // both lists live for this phase only
  Array<Idle_Quorl> quorls = idle_quorls();
  // Most ticks nobody is idle; then the walk over every task would only build an unread list.
  if (quorls.count == 0) return;
  // Every idle quorl checks its routes to every task on offer, and nothing in the phase changes
  // the navigation: each connected region is searched once for all of them (and kept for the
  // next phase while the chunks it was read from read the same).
  struct Route_Regions_Scope {
    Route_Regions_Scope() { begin_navigation_route_regions(); }
    ~Route_Regions_Scope() { end_navigation_route_regions(); }
  } route_regions;
  s64 tree_count = 0;
  Array<Candidate> trees = candidate_trees(&tree_count);
  Trees_By_Owner by_owner(trees);  // regroups the list in place
  Seek_Phase phase;
  for (s64 i = 0; i < quorls.count; i++) {
    // In id order the records lie scattered over the units' storage: the ones a few quorls
    // ahead are loaded while this one seeks, so their misses overlap.
    const s64 ahead = i + QUORL_PREFETCH_DISTANCE;
    if (ahead < quorls.count) prefetch_quorl_task_fields(quorls[ahead].quorl);
    const Idle_Quorl& idle_quorl = quorls[i];
    // The walk's record until a seek tries a task (see Seek_Phase::tried); from then on, and
    // when every lookup is made as written, the id is looked up again.
    Quorl* quorl = phase.tried || task_phases_visit_everything ? get_quorl(idle_quorl.id) : idle_quorl.quorl;
    if (!quorl || !idle(*quorl)) continue;
    quorl_seek_owned_task(quorl, by_owner.of(static_cast<u64>(quorl->entity.owner_id)), tree_count, true, &phase);
  }
  finish_seek_phase(phase);
}

bool task_assign(Task* task, Quorl* quorl) {
  if (!task || !quorl || task->state != TASK_STATE::QUEUED || task->owner_id != quorl->entity.owner_id) return false;
  const u64 quorl_id = static_cast<u64>(quorl->entity.id);
  if (task_is_personal_activity(task) && personal_task_target(task) != quorl_id) return false;
  SimulationUnit* unit = running_unit_of(quorl);
  if (!unit) return false;

  Task_Claim_Result claim = claim_task_assignment(task, quorl, unit);
  if (!claim.ok || claim.revision == 0) {
    // A failure whose outcome the store cannot know has already failed the node closed there.
    task->next_assignment_attempt_time = authoritative_scheduling_now() + TASK_CLAIM_RETRY_SECONDS;
    return false;
  }

  task->revision = claim.revision;
  task->state = TASK_STATE::ASSIGNED;
  task->assigned_quorl_id = quorl->entity.id;
  task->executor_unit_id = simulation_unit_id{unit->id};
  task->executor_unit_epoch = unit->authority_epoch;
  quorl->assigned = true;
  quorl->taskid = task->id;
  task_persistence_mark_saved(task);  // the stored row already holds this revision
  log_info(Log_Subsystem::TASKS, "task.assign id=% type=% owner=% quorl=%", task_id_of(*task), task_kind_name(task),
           task->owner_id, quorl_id);
  // The claimed revision is already the task's: the journal keeps it as it is.
  bool ok = record_task_committed_change(task, Op::UPDATE, 0, true);
  ok = record_entity_committed_change(&quorl->entity, Op::UPDATE) && ok;
  quorls_assert(ok, "task assignment publication failed task=% quorl=%", task_id_of(*task), quorl_id);
  return true;
}

Task* get_next_subtask(Task* task) {
  if (!task || finished(task)) return nullptr;
  for (task_id child_id : task->children) {
    Task* child = get_task(static_cast<u64>(child_id));
    if (!child) continue;
    if (Task* next = get_next_subtask(child)) return next;
    if (!finished(child)) return nullptr;
  }
  return task->state == TASK_STATE::QUEUED ? task : nullptr;
}

Task* get_next_subtask(u64 id) { return get_next_subtask(get_task(id)); }

Task* tree_task_on_offer(Task* root) {
  Task* task = get_next_subtask(root);  // none for a missing or finished root
  if (!task || !find_simulation_unit_containing(world_tile_chunk(task->location), true)) return nullptr;
  if (task_is_personal_activity(task)) return nullptr;  // only the timetable and sleep code give these
  return task;
}

bool task_has_generated_route(const Task* task, const Quorl* quorl) {
  if (!task || !quorl) return false;
  world_tile start = world_to_tile(quorl->entity.p, 0);
  world_tile target = task->location;
  if (const auto* haul = task_as_const<StockpileHaulTask>(task)) {
    if (haul->haul_state == HAUL_STATE::START) target = haul->source_location;
  }
  return generated_interaction_route_exists(start, target, true);
}
