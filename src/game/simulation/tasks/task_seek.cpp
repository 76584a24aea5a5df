// One quorl's seek for work: the gates of each queued tree's next task, the tool and goods it
// needs (chosen, never reserved: the durable claim reserves them), and the waits after a failed
// try. Main thread only.
#include <source_location>

#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "game/block/block_getters.h"
#include "game/world/coordinates.h"
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/entity/quorl_tools.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_assignment_retry.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_release.h"
#include "game/simulation/tasks/timetable_reconciliation.h"

namespace {

// What a task needs before it can be claimed: a stack it chose (0 for none), or a wait.
struct Task_Goods {
  u64 selected = 0;
  bool wait = false;
};

Task_Goods wait_for_goods() { return {0, true}; }

bool usable_stack(u64 id) {
  const ItemStack* stack = get_item(id);  // none for a DESTROYED stack
  return stack && !has_flag(stack->state, ITEM_STATE::RESERVED);
}

Item_Search_Result nearest_stack(const Type_Info* kind, world_tile location) {
  Array<u64> none{};
  return find_best_stack(kind, location, 1, false, none);
}

// Kinds that flag their chosen stack with has_found_item: keep it while usable, else search.
template <typename Kind>
Task_Goods found_item_goods(Kind* task, const Type_Info* kind) {
  const u64 held = static_cast<u64>(task->itemid);
  if (task->has_found_item && held != 0 && usable_stack(held)) return {held, false};
  task->has_found_item = false;
  task->itemid = item_id{0};
  Item_Search_Result found = nearest_stack(kind, task->task.location);
  if (!found.found) return wait_for_goods();
  task->has_found_item = true;
  task->itemid = item_id{found.id};
  return {found.id, false};
}

Task_Goods exchange_deposit_goods(ExchangeDepositTask* deposit) {
  const u64 owner = static_cast<u64>(deposit->task.owner_id);
  const u64 held = static_cast<u64>(deposit->itemid);
  if (held != 0 && usable_stack(held) && get_item(held)->owner_id == owner) return {held, false};
  deposit->itemid = item_id{0};
  const Type_Info* kind = item_name_to_type(deposit->item_type_name.view());
  Item_Search_Result found{};
  if (kind) found = find_best_owned_item(kind, owner, deposit->task.location, 1, false);
  if (!found.found) return wait_for_goods();
  deposit->itemid = item_id{found.id};
  return {found.id, false};
}

Task_Goods goods_for(Task* task) {
  if (auto* haul = task_as<BuildsiteHaulTask>(task)) return found_item_goods(haul, &type_info_Log);
  if (auto* haul = task_as<CraftHaulTask>(task)) return found_item_goods(haul, haul->item_type);
  if (auto* deploy = task_as<CartDeployTask>(task)) return found_item_goods(deploy, &type_info_ItemCart);
  if (auto* load = task_as<CartLoadTask>(task)) {
    if (!get_entity(static_cast<u64>(load->cartid))) return wait_for_goods();
    return found_item_goods(load, load->item_type);
  }
  if (auto* deposit = task_as<ExchangeDepositTask>(task)) return exchange_deposit_goods(deposit);
  if (auto* run = task_as<TradeRunTask>(task)) {
    bool cart = get_entity(static_cast<u64>(run->cartid)) != nullptr;
    bool exchange = get_exchange_from_chunk(run->exchange_pos, static_cast<u64>(run->exchangeid)) != nullptr;
    return cart && exchange ? Task_Goods{} : wait_for_goods();
  }
  return {};
}

// Forgets the stack a failed try chose, so the next try searches afresh.
void forget_selected_stack(Task* task, u64 stack) {
  task_release_carried_or_reserved_item(stack, task->location);
  auto clear_found = [&](auto* kind) {
    if (kind && static_cast<u64>(kind->itemid) == stack) {
      kind->has_found_item = false;
      kind->itemid = item_id{0};
    }
  };
  clear_found(task_as<BuildsiteHaulTask>(task));
  clear_found(task_as<CraftHaulTask>(task));
  clear_found(task_as<CartLoadTask>(task));
  clear_found(task_as<CartDeployTask>(task));
  if (auto* deposit = task_as<ExchangeDepositTask>(task); deposit && static_cast<u64>(deposit->itemid) == stack) {
    deposit->itemid = item_id{0};
  }
}

// Chooses the tool: the quorl's own equipped one (dropping any earlier claim), else the best one
// the owner has lying about. True when a REQUIRED tool is missing.
bool choose_tool(Task* task, const Quorl* quorl) {
  const TaskToolSpec& tool = task->tool;
  if (tool.requirement == TASK_TOOL_REQUIREMENT::NONE || tool.action == TOOL_ACTION::NONE) return false;
  if (equipped_tool(quorl, tool.action, tool.minimum_power)) {
    task_release_tool_claim(task);
    return false;
  }
  Item_Search_Result found =
      find_best_owned_tool(tool.action, static_cast<u64>(quorl->entity.owner_id), world_to_tile(quorl->entity.p, 0),
                           task->location, tool.minimum_power, false);
  if (found.found) {
    task->claimed_tool_id = item_id{found.id};
    return false;
  }
  task_release_tool_claim(task);
  return tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED;
}

bool within_woodcut_reach(const Task* task, const Quorl* quorl) {
  vec2 corner = v2(static_cast<f32>(task->location.x * 32), static_cast<f32>(task->location.y * 32));
  return distance(quorl->entity.p, corner) / 32.0f <= static_cast<f32>(MAX_WOODCUT_ASSIGN_DISTANCE_TILES);
}

// The next task of the root's tree, when this quorl may try it now; none otherwise. `offered`,
// when given, is the tree's task on offer, already looked up (0: none).
// `known`, when given, holds get_task of the root id and of the offered id, still current.
Task* next_task_for(u64 root_id, const u64* offered, Task* const* known, Quorl* quorl, f64 now) {
  Task* root = known ? known[0] : get_task(root_id);
  if (!root || root->owner_id != quorl->entity.owner_id) return nullptr;
  Task* task = known ? known[1] : offered ? (*offered ? get_task(*offered) : nullptr) : tree_task_on_offer(root);
  if (!task || task->next_assignment_attempt_time > now) return nullptr;
  const u64 quorl_id = static_cast<u64>(quorl->entity.id);
  if (task_assignment_retry_blocked(task, quorl_id, now)) return nullptr;
  if (!task_has_generated_route(task, quorl)) {
    defer_task_assignment_retry_for_quorl(task, quorl_id, now, TASK_ROUTE_RETRY_COOLDOWN_SECONDS);
    return nullptr;
  }
  if (task_is<WoodCutTask>(task) && !within_woodcut_reach(task, quorl)) return nullptr;
  return task;
}

// Chooses what the task needs and claims it; on failure gives back the choice and, when goods
// were missing, makes every quorl wait (never for a REQUIRED tool: another quorl may own one).
bool try_task(Task* task, Quorl* quorl, f64 now) {
  bool tool_missing = choose_tool(task, quorl);
  Task_Goods goods = goods_for(task);
  bool wait = goods.wait || tool_missing;
  if (!wait && task_assign(task, quorl)) return true;
  task_release_tool_claim(task);
  if (goods.selected != 0) forget_selected_stack(task, goods.selected);
  if (wait && task->tool.requirement != TASK_TOOL_REQUIREMENT::REQUIRED) defer_task_assignment_retry(task, now);
  return false;
}

bool may_seek(const Quorl* quorl) {
  if (!get_player(static_cast<u64>(quorl->entity.owner_id)) || !task_manager.tasks) return false;
  return quorl_timetable_allows_work(quorl);
}

// may_seek depends on the quorl's owner alone: within a phase, asked once per owner.
bool may_seek(const Quorl* quorl, s8* owner_may_seek) {
  if (!owner_may_seek) return may_seek(quorl);
  if (*owner_may_seek < 0) *owner_may_seek = may_seek(quorl) ? 1 : 0;
  return *owner_may_seek == 1;
}

// The one site of the seek's timings, whether each seek adds its own or a phase adds them all.
constexpr Metric_Location SEEK_METRIC_SITE{std::source_location::current()};
constexpr std::string_view SEEK_METRIC_PROCEDURE = "quorl_seek_task";
constexpr std::string_view SEEK_METRIC_LABEL = "quorl_seek_task_total";

}  // namespace

namespace {

// The seek over `count` root ids of a queue of `queue_count`; `taken`, when given, marks the
// roots whose tree gave a task to a quorl earlier in this phase (passed over), and the root
// taken now. True when the quorl took a task.
bool seek_over(Quorl* quorl, const u64* roots, bool* taken, const u64* offered, s64 count, s64 queue_count,
               bool force, Seek_Phase* phase, Task* const* root_tasks = nullptr, Task* const* offered_tasks = nullptr,
               s8* owner_may_seek = nullptr) {
  // Within a phase the reading that ended the previous seek starts this one: one clock read per
  // seek, and what lies between two seeks is the phase's own step to the next quorl.
  const f64 started = phase && phase->clock_read ? phase->last_clock : seconds_since_init();
  auto record_time = [&](bool took) {
    const f64 ended = seconds_since_init();
    if (phase) {
      phase->times.add(perf_ms(started, ended));
      phase->last_clock = ended;
      phase->clock_read = true;
    } else {
      metric_accumulate(SEEK_METRIC_SITE, SEEK_METRIC_PROCEDURE, perf_ms(started, ended), SEEK_METRIC_LABEL);
    }
    return took;
  };
  if (!quorl || !may_seek(quorl, owner_may_seek)) return record_time(false);
  const f64 now = authoritative_scheduling_now();
  if (!force && now < quorl->next_task_seek_at) return record_time(false);
  quorl->next_task_seek_at = now + QUORL_TASK_SEEK_INTERVAL;

  for (s64 i = 0; i < count; i++) {
    if (taken && taken[i]) continue;
    const bool known = phase && !phase->tried && root_tasks && offered_tasks;
    Task* const looked_up[2] = {known ? root_tasks[i] : nullptr, known ? offered_tasks[i] : nullptr};
    Task* task = next_task_for(roots[i], offered ? &offered[i] : nullptr, known ? looked_up : nullptr, quorl, now);
    if (task && phase) phase->tried = true;
    if (task && try_task(task, quorl, now)) {
      if (taken) taken[i] = true;
      return record_time(true);
    }
  }
  // An idle quorl fails its seek on every tick: the line is formatted only when it is kept.
  if (queue_count > 0 && log_level_keeps(Log_Flags::VERBOSE_ONLY, Log_Subsystem::TASKS)) {
    log_verbose(Log_Subsystem::TASKS, "quorl_seek_task: quorl=% no suitable task in queue (count=%)",
                static_cast<u64>(quorl->entity.id), queue_count);
  }
  return record_time(false);
}

}  // namespace

void quorl_seek_task(Quorl* quorl, const Array<u64>& taskqueue, bool force) {
  seek_over(quorl, taskqueue.data, nullptr, nullptr, taskqueue.count, taskqueue.count, force, nullptr);
}

bool quorl_seek_owned_task(Quorl* quorl, const Owned_Trees& trees, s64 queue_count, bool force, Seek_Phase* phase) {
  return seek_over(quorl, trees.ids, trees.taken, trees.offered, trees.count, queue_count, force, phase,
                   trees.root_tasks, trees.offered_tasks, trees.owner_may_seek);
}

void finish_seek_phase(const Seek_Phase& phase) {
  metric_accumulate_samples(SEEK_METRIC_SITE, SEEK_METRIC_PROCEDURE, phase.times, SEEK_METRIC_LABEL);
}
