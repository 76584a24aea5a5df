// Timetable reconciliation (see timetable_reconciliation.h). Main thread only.
#include "game/simulation/tasks/timetable_reconciliation.h"

#include <algorithm>
#include <cmath>

#include "engine/array.h"
#include "engine/assert.h"
#include "engine/hash_table.h"
#include "engine/memory.h"
#include "game/item/item_pool.h"
#include "game/domain/player_timetable.h"
#include "game/domain/players.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/creatures/quorl_sleep.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_creation.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_release.h"

namespace {

using Activity = QUORL_TIMETABLE_ACTIVITY;
using Op = CommittedWorldOperation;

u64 quorl_key(const Quorl* quorl) { return static_cast<u64>(quorl->entity.id); }
u64 current_task_id(const Quorl* quorl) { return static_cast<u64>(quorl->taskid); }

Array<u64> temporary_ids() {
  Array<u64> ids;
  ids.allocator = temporary_allocator();
  return ids;
}

// A quorl of an owner as the reconciliation counts it: in any unit, destroyed ones left out.
struct Owned_Quorl {
  u64 owner = 0;
  u64 id = 0;
};

template <typename Visit>
void for_each_counted_quorl(Visit visit) {
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for (Quorl& quorl : unit.entities._quorl) {
      if (has_flag(quorl.entity.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
      visit(quorl);
    }
  });
}

// An open eat or sleep task of the tick's start, by the quorl it is for; kept in bucket order
// (eat tasks, then sleep tasks) within one quorl.
struct Personal_Task {
  u64 quorl = 0;
  u64 task = 0;
};

// The tasks still open for the quorl, of the player, that are not the quorl's current task.
bool stale_personal_task(const Task* task, const Player* player, const Quorl* quorl) {
  return task && static_cast<u64>(task->owner_id) == player_key(player) && task_id_of(*task) != current_task_id(quorl) &&
         task->state != TASK_STATE::COMPLETED && task->state != TASK_STATE::CANCELLED;
}

void cancel_stale_personal_tasks(const Array<u64>& ids) {
  for (u64 id : ids) {
    if (Task* task = get_task(id)) task_cancel_internal(task, "stale timetable personal task", 0, false, 0, false);
  }
}

template <typename Kind>
void collect_personal_tasks_for(const Player* player, const Quorl* quorl, Array<u64>& out,
                                Bucket_Array<Kind, TASK_STORAGE_BUCKET_SIZE>& tasks) {
  for (Kind& task : tasks) {
    if (static_cast<u64>(task.target_quorl_id) == quorl_key(quorl) && stale_personal_task(&task.task, player, quorl)) {
      array_add(out, task_id_of(task.task));
    }
  }
}

// The tick builds this once, so each quorl finds its own eat and sleep tasks without scanning
// every one of them. Tasks made during the phase are the current task of a quorl already
// reconciled, so the index misses nothing that the scan would find.
struct Personal_Task_Index {
  Array<Personal_Task> tasks;
};

Personal_Task_Index build_personal_task_index() {
  Personal_Task_Index index;
  index.tasks.allocator = temporary_allocator();
  if (!task_manager.tasks) return index;
  for (EatTask& task : task_manager.tasks->_eattask) {
    array_add(index.tasks, Personal_Task{static_cast<u64>(task.target_quorl_id), task_id_of(task.task)});
  }
  for (SleepTask& task : task_manager.tasks->_sleeptask) {
    array_add(index.tasks, Personal_Task{static_cast<u64>(task.target_quorl_id), task_id_of(task.task)});
  }
  std::stable_sort(index.tasks.begin(), index.tasks.end(),
                   [](const Personal_Task& a, const Personal_Task& b) { return a.quorl < b.quorl; });
  return index;
}

void remove_stale_personal_tasks_indexed(const Personal_Task_Index& index, Player* player, Quorl* quorl) {
  const u64 id = quorl_key(quorl);
  const Personal_Task* first = std::lower_bound(index.tasks.begin(), index.tasks.end(), id,
                                                [](const Personal_Task& t, u64 q) { return t.quorl < q; });
  Array<u64> stale = temporary_ids();
  for (const Personal_Task* t = first; t != index.tasks.end() && t->quorl == id; t++) {
    if (stale_personal_task(get_task(t->task), player, quorl)) array_add(stale, t->task);
  }
  cancel_stale_personal_tasks(stale);
}

// Step 2 of applying an activity: what the quorl follows now; `desired` for a quorl already at
// its eat or sleep task.
Activity followed_activity(const Quorl* quorl, Activity desired) {
  if (quorl->active_timetable_activity != Activity::NONE) return quorl->active_timetable_activity;
  if (current_task_id(quorl) == 0) return Activity::NONE;
  if (task_is_personal_activity(get_task(current_task_id(quorl)))) return desired;
  return Activity::WORK;
}

void start_activity(Player* player, Quorl* quorl, Activity desired, f64 game_seconds) {
  switch (desired) {
    case Activity::SLEEP: quorl_timetable_request_sleep(quorl, game_seconds); break;
    case Activity::FREE_TIME: quorl_timetable_set_idle_state(quorl, QUORL_STATE::FREE_TIME); break;
    case Activity::EAT: quorl_timetable_start_eating(player, quorl, game_seconds); break;
    default: quorl_timetable_set_idle_state(quorl, QUORL_STATE::IDLE); break;
  }
}

void apply_activity(Player* player, Quorl* quorl, Activity desired, f64 game_seconds) {
  const Activity current = followed_activity(quorl, desired);
  if (current == desired) {
    quorl->pending_timetable_activity = Activity::NONE;
    if (current_task_id(quorl) != 0) return;
    start_activity(player, quorl, desired, game_seconds);
    return;
  }
  if (Task* task = current_task_id(quorl) ? get_task(current_task_id(quorl)) : nullptr) {
    if (task_is_personal_activity(task)) {
      task_cancel_internal(task, "timetable activity changed", quorl_key(quorl), false, 0, false);
    } else if (!task_pause_for_schedule_transition(task, quorl_key(quorl))) {
      // The task cannot let go now (a craft in progress, goods on the way); try next tick.
      quorl->pending_timetable_activity = desired;
      return;
    }
  }
  quorl->active_timetable_activity = desired;
  quorl->pending_timetable_activity = Activity::NONE;
  quorl->timetable_retry_at = 0;
  if (current_task_id(quorl) != 0) return;
  start_activity(player, quorl, desired, game_seconds);
}

// The owned quorls' ids, ascending; the count is every one collected.
s64 reconcile_ids(Player* player, const u64* ids, s64 count, f64 game_seconds, const Personal_Task_Index* index) {
  const Activity desired = player_timetable_activity_at(player->timetable, game_seconds);
  for (s64 i = 0; i < count; i++) {
    Quorl* quorl = get_quorl(ids[i]);
    if (!quorl) continue;
    if (index) {
      remove_stale_personal_tasks_indexed(*index, player, quorl);
    } else {
      quorl_timetable_remove_stale_personal_tasks(player, quorl);
    }
    apply_activity(player, quorl, desired, game_seconds);
  }
  return count;
}

// A stack's reservation made for this eat start, given back (live and RESERVED only).
void release_food_reservation(u64 stack_id) {
  ItemStack* stack = get_item_raw(stack_id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED) || !has_flag(stack->state, ITEM_STATE::RESERVED)) return;
  stack->state = stack->state & ~ITEM_STATE::RESERVED;
  publish_item_state_update(stack);
}

// Whether bringing the quorl in line would only clear its pending activity: it follows the
// hour's activity already and holds a task, or rests in that activity's idle state with nothing
// to start before its retry time (apply_activity and start_activity, read without acting).
bool only_clears_pending(const Quorl& quorl, Activity desired, f64 game_seconds) {
  if (followed_activity(&quorl, desired) != desired) return false;
  if (current_task_id(&quorl) != 0) return true;
  switch (desired) {
    case Activity::SLEEP: return quorl.state == QUORL_STATE::IDLE && quorl.timetable_retry_at > game_seconds;
    case Activity::FREE_TIME: return quorl.state == QUORL_STATE::FREE_TIME;
    case Activity::EAT:
      return quorl.state == QUORL_STATE::IDLE && (quorl.hunger >= 100.0f || quorl.timetable_retry_at > game_seconds);
    default: return quorl.state == QUORL_STATE::IDLE;
  }
}

// An open eat or sleep task that is not the current task of the quorl its id finds: the walk
// may cancel it. Counted whatever its owner, which can only send the tick the full way.
template <typename Kind>
bool any_personal_task_not_current(Bucket_Array<Kind, TASK_STORAGE_BUCKET_SIZE>& tasks) {
  for (Kind& task : tasks) {
    if (task.task.state == TASK_STATE::COMPLETED || task.task.state == TASK_STATE::CANCELLED) continue;
    const Quorl* target = get_quorl(static_cast<u64>(task.target_quorl_id));
    if (target && current_task_id(target) != task_id_of(task.task)) return true;
  }
  return false;
}

// The tick's usual case without the walk's sort and lookups: when every quorl the walk would
// reconcile would only have its pending activity cleared, clears it and gives the walk's count.
// Decided before anything is changed, so the order of the walk cannot matter; false (nothing
// changed) when any quorl has more to do, and the walk then runs in its own order.
bool reconcile_when_nothing_starts(f64 game_seconds, s64* total) {
  if (task_manager.tasks && (any_personal_task_not_current(task_manager.tasks->_eattask) ||
                             any_personal_task_not_current(task_manager.tasks->_sleeptask))) {
    return false;
  }
  Array<Quorl*> to_clear{};
  to_clear.allocator = temporary_allocator();
  s64 counted = 0;
  bool all_settled = true;
  // Each owner's player and hour's activity, read once: storage order mixes the owners.
  struct Owner_Activity {
    bool reconciled = false;  // a known player with a valid timetable
    Activity desired = Activity::NONE;
  };
  Hash_Table<u64, Owner_Activity> owners(temporary_allocator());
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!all_settled) return;
    for_each_quorl_loading_ahead(unit.entities._quorl, [&](Quorl& stored) {
      if (has_flag(stored.entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return true;
      const u64 owner = static_cast<u64>(stored.entity.owner_id);
      Table_Find_Or_Add<Owner_Activity> known = owners.find_or_add(owner);
      if (known.added) {
        const Player* player = owner != 0 ? get_player(owner) : nullptr;
        if (player && player_timetable_valid(player->timetable)) {
          *known.value = {true, player_timetable_activity_at(player->timetable, game_seconds)};
        } else {
          *known.value = {};
        }
      }
      if (!known.value->reconciled) return true;
      const Activity desired = known.value->desired;
      counted++;
      // A live quorl of an authoritative unit is the one its id finds: the unit phase asserts
      // that entry of the entity directory every tick. Elsewhere the lookup decides, as in the walk.
      Quorl* quorl = unit.authoritative ? (entity_is_live(stored.entity) ? &stored : nullptr)
                                        : get_quorl(quorl_key(&stored));
      if (!quorl) return true;
      if (!only_clears_pending(*quorl, desired, game_seconds)) {
        all_settled = false;
        return false;
      }
      if (quorl->pending_timetable_activity != Activity::NONE) array_add(to_clear, quorl);
      return true;
    });
  });
  if (!all_settled) return false;
  for (Quorl* quorl : to_clear) quorl->pending_timetable_activity = Activity::NONE;
  *total = counted;
  return true;
}

}  // namespace

s64 reconcile_all_player_timetables(f64 game_seconds) {
  if (s64 total = 0; !task_phases_visit_everything && reconcile_when_nothing_starts(game_seconds, &total)) {
    return total;
  }
  // One pass over the quorls for all players, sorted by owner then id, instead of one per player.
  Array<Owned_Quorl> owned;
  owned.allocator = temporary_allocator();
  for_each_counted_quorl([&](Quorl& quorl) {
    array_add(owned, Owned_Quorl{static_cast<u64>(quorl.entity.owner_id), quorl_key(&quorl)});
  });
  std::sort(owned.begin(), owned.end(),
            [](const Owned_Quorl& a, const Owned_Quorl& b) { return a.owner != b.owner ? a.owner < b.owner : a.id < b.id; });
  Array<u64> ids = temporary_ids();
  for (const Owned_Quorl& q : owned) array_add(ids, q.id);

  const Personal_Task_Index index = build_personal_task_index();
  s64 total = 0;
  for (auto& entry : authoritative_players) {
    Player* player = &entry.value;
    if (entry.key == 0 || !player_timetable_valid(player->timetable)) continue;
    const Owned_Quorl* first = std::lower_bound(owned.begin(), owned.end(), entry.key,
                                                [](const Owned_Quorl& q, u64 owner) { return q.owner < owner; });
    const Owned_Quorl* last = std::upper_bound(owned.begin(), owned.end(), entry.key,
                                               [](u64 owner, const Owned_Quorl& q) { return owner < q.owner; });
    total += reconcile_ids(player, ids.data + (first - owned.begin()), last - first, game_seconds, &index);
  }
  return total;
}

s64 reconcile_player_timetable(Player* player, f64 game_seconds) {
  if (!player || !player_timetable_valid(player->timetable)) return 0;
  Array<u64> ids = temporary_ids();
  for_each_counted_quorl([&](Quorl& quorl) {
    if (static_cast<u64>(quorl.entity.owner_id) == player_key(player)) array_add(ids, quorl_key(&quorl));
  });
  std::sort(ids.begin(), ids.end(), [](u64 a, u64 b) { return compare_timetable_quorl_ids(a, b) < 0; });
  return reconcile_ids(player, ids.data, ids.count, game_seconds, nullptr);
}

void quorl_timetable_apply_activity(Player* player, Quorl* quorl, QUORL_TIMETABLE_ACTIVITY desired,
                                    f64 game_seconds) {
  if (!player || !quorl) return;
  quorl_timetable_remove_stale_personal_tasks(player, quorl);
  apply_activity(player, quorl, desired, game_seconds);
}

void quorl_timetable_remove_stale_personal_tasks(Player* player, Quorl* quorl) {
  if (!player || !quorl || !task_manager.tasks) return;
  Array<u64> stale = temporary_ids();
  collect_personal_tasks_for(player, quorl, stale, task_manager.tasks->_eattask);
  collect_personal_tasks_for(player, quorl, stale, task_manager.tasks->_sleeptask);
  cancel_stale_personal_tasks(stale);
}

void quorl_timetable_set_idle_state(Quorl* quorl, QUORL_STATE state) {
  if (!quorl || current_task_id(quorl) != 0 || quorl->state == state) return;
  quorl->state = state;
  quorl->entity.v = {};
  quorl->entity.a = {};
  const bool recorded = record_entity_committed_change(&quorl->entity, Op::UPDATE);
  quorls_assert(recorded, "timetable idle state publication failed quorl=%", quorl_key(quorl));
}

void quorl_timetable_request_sleep(Quorl* quorl, f64 game_seconds) {
  if (!quorl || current_task_id(quorl) != 0) return;
  quorl_timetable_set_idle_state(quorl, QUORL_STATE::IDLE);
  if (quorl->timetable_retry_at > game_seconds) return;
  quorl->timetable_retry_at = quorl_start_sleep(quorl) ? 0 : game_seconds + PLAYER_TIMETABLE_RETRY_SECONDS;
}

void quorl_timetable_start_eating(Player* player, Quorl* quorl, f64 game_seconds) {
  if (!player || !quorl || current_task_id(quorl) != 0) return;
  quorl_timetable_set_idle_state(quorl, QUORL_STATE::IDLE);
  if (quorl->hunger >= 100.0f || quorl->timetable_retry_at > game_seconds) return;
  const f64 retry_at = game_seconds + PLAYER_TIMETABLE_RETRY_SECONDS;
  const vec2 p = quorl->entity.p;
  const world_tile tile{{static_cast<s64>(std::floor(p.x / 32.0f)), static_cast<s64>(std::floor(p.y / 32.0f))}};
  // The first kind of food the player owns, bread before berries.
  Item_Search_Result food{};
  for (const Quorl_Food& kind : quorl_foods()) {
    food = find_best_owned_item(kind.kind, player_key(player), tile, 1, false);
    if (food.found) break;
  }
  if (!food.found) {
    quorl->timetable_retry_at = retry_at;
    quorl_timetable_set_idle_state(quorl, QUORL_STATE::IDLE);
    return;
  }
  const ItemSlot* slot = get_item_slot(food.id);
  if (!slot) {
    release_food_reservation(food.id);
    quorl->timetable_retry_at = retry_at;
    return;
  }
  const vec2l food_tile = slot->pos;
  EatTask* eat = create_authoritative_eat_task(player, quorl, food.id, food_tile);
  if (!eat) {
    release_food_reservation(food.id);
    quorl->timetable_retry_at = retry_at;
    return;
  }
  const u64 eat_id = task_id_of(eat->task);
  if (record_task_tree_committed_change(eat_id, Op::CREATE, 1) && task_assign(&eat->task, quorl)) {
    quorl->timetable_retry_at = 0;
    return;
  }
  // Nothing of a half-made eat task survives: its goods, its storage slot, its store state.
  task_release_carried_or_reserved_item(food.id, food_tile);
  task_remove_from_storage(&eat->task);
  remove_task_persistence_state(eat_id);
  quorl->timetable_retry_at = retry_at;
}

bool quorl_timetable_allows_work(const Quorl* quorl) {
  if (!quorl || static_cast<u64>(quorl->entity.owner_id) == 0) return true;
  const Player* player = get_player(static_cast<u64>(quorl->entity.owner_id));
  if (!player || !player_timetable_valid(player->timetable)) return true;
  const f64 now = authoritative_game_created();
  return player_timetable_activity_at(player->timetable, now) == Activity::WORK;
}

f32 authoritative_game_delta(f64 real_seconds) {
  const f32 step = static_cast<f32>(real_seconds);
  if (!(step > 0.0f)) return 0.0f;
  return quorl_game_step(step);
}
