// Task completion and repeats (see task_completion.h). State: tick context, no locks.
#include "game/simulation/tasks/task_completion.h"

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_assignment_retry.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_release.h"
#include "game/simulation/tasks/haul_backoff.h"

namespace {

using Op = CommittedWorldOperation;

// A null kind or one without a name gives an empty string, so the log calls below can pass a
// payload's item type without testing it.
const char* kind_name(const Type_Info* kind) { return kind && kind->name ? kind->name : ""; }

// The id passed in wins; 0 falls back to the quorl still assigned to the task. Ask before
// assigned_quorl_id is cleared, because afterwards the fallback gives 0.
u64 acting_quorl(const Task* task, u64 quorlid) {
  return quorlid ? quorlid : static_cast<u64>(task->assigned_quorl_id);
}

// The steps every repeat shares once its kind has logged and reset its own fields.
void requeue_for_another_trip(Task* task, u64 quorl, const char* failed_message) {
  task->state = TASK_STATE::QUEUED;
  // The caller has already resolved quorl from this field. Once it is 0,
  // task_clear_quorl_assignment below has no fallback of its own, so a quorl of 0 here would leave
  // nobody freed.
  task->assigned_quorl_id = entity_id{0};
  task->executor_unit_id = simulation_unit_id{0};
  task->executor_unit_epoch = 0;
  bool recorded = record_task_committed_change(task, Op::UPDATE, quorl, false);
  quorls_assert(recorded, failed_message, task_id_of(*task));
  task_clear_quorl_assignment(task, quorl, true);
}

bool is_trade_run_load(const Task* task) {
  // The parent's kind decides, not only the task's own, so this must be asked while parent_id is
  // set: task_unlink_from_parent zeroes it and the answer turns false.
  return task_is<CartLoadTask>(task) && task_is<TradeRunTask>(get_task(static_cast<u64>(task->parent_id)));
}

// Loose, unreserved goods of the kind in the pool that holds the cart's tile. On a worker only
// the worker's own pool may be read, and the load's tile lies in it while its quorl works there.
bool loose_goods_remain(const Task* task, const Type_Info* item_type) {
  const ItemPool* pool = nullptr;
  if (SimulationUnit* worker = simulation_unit_worker) {
    // The main thread has no pool of its own and looks up the unit by the chunk of the task's tile
    // instead.
    pool = &worker->item_pool;
  } else if (SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(task->location), true)) {
    pool = &unit->item_pool;
  }
  return item_amount_in_pool(pool, 0, false, item_type, ITEM_LOCATION::WORLD, ITEM_RESERVATION::AVAILABLE) > 0;
}

bool cart_has_room_for_load(const CartLoadTask* load) {
  Entity* entity = get_entity(static_cast<u64>(load->cartid));
  // The exact type test is what makes the cast below valid. A cart that is gone, or an id that
  // names another kind of entity, counts as having no room, which ends the trade run's load.
  if (!entity || entity->entity_type != &type_info_Cart) return false;
  return cart_has_room(reinterpret_cast<const Cart*>(entity));
}

// Id 0 means that no stack is chosen yet, and a stack whose owner cannot be looked up counts as
// not carried.
bool carried_by_entity(u64 item) {
  ItemOwner owner{};
  return item != 0 && get_item_owner(item, &owner) && owner.kind == OWNER_KIND::ENTITY;
}

}  // namespace

bool build_block_needs_materials(const Block* block) {
  if (!block) return false;
  for (const NeededMaterial& need : block->needed_materials) {
    // One open entry is enough: wood 0 and stone 3 give true at the stone, while an entry of
    // type_info_Empty with amount 3 is passed over.
    if (need.material && need.material != &type_info_Empty && need.amount > 0) return true;
  }
  return false;
}

bool repeat_buildsite_haul_if_needed(Task* task, u64 quorlid) {
  auto* haul = task_as<BuildsiteHaulTask>(task);
  if (!haul) return false;
  Block* block = get_block_from_chunk_raw(task->location, static_cast<u64>(haul->blockid));
  // A site that is gone, destroyed or fully supplied ends the haul here, and task_complete goes on
  // to complete it. The needs are read from the block as it stands after this trip.
  if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED) || !build_block_needs_materials(block)) return false;
  log_info(Log_Subsystem::TASKS, "task.buildsite_haul repeat id=% block=% owner=%", task_id_of(*task),
           static_cast<u64>(haul->blockid), task->owner_id);
  task_finalize_success_payload(task);
  requeue_for_another_trip(task, acting_quorl(task, quorlid), "requeued buildsite haul publication failed task=%");
  return true;
}

bool repeat_craft_haul_if_needed(Task* task, u64 quorlid) {
  auto* haul = task_as<CraftHaulTask>(task);
  if (!haul) return false;
  Workshop* workshop = get_workshop_from_chunk_raw(task->location, static_cast<u64>(haul->workshopid));
  if (!workshop || has_flag(workshop->block.state, BLOCK_STATE::DESTROYED) || haul->itemamount < 1) return false;
  // The target is compared with everything of the type in the workshop's storage, not with this
  // trip's load: for an itemamount of 10, 6 stored asks for another trip and 10 or more lets the
  // task complete.
  if (sum_items_of_type_in_storage(&workshop->item_slots, haul->item_type) >= haul->itemamount) return false;
  log_info(Log_Subsystem::TASKS, "task.craft_haul repeat id=% workshop=% material=% owner=%", task_id_of(*task),
           static_cast<u64>(haul->workshopid), kind_name(haul->item_type), task->owner_id);
  // Finalizing comes before the reset, so it still sees the itemid and haul_state of the trip just
  // ended. After the reset the next quorl has to look for a stack again.
  task_finalize_success_payload(task);
  haul->has_found_item = false;
  haul->itemid = item_id{0};
  haul->haul_state = HAUL_STATE::START;
  requeue_for_another_trip(task, acting_quorl(task, quorlid), "requeued craft haul publication failed task=%");
  return true;
}

bool repeat_cart_load_if_needed(Task* task, u64 quorlid) {
  auto* load = task_as<CartLoadTask>(task);
  if (!load || quorl_carry_units <= 0) return false;
  // Only a trade run's load is tested for room and goods; a cart load outside a run goes straight
  // on to the requeue. The room test comes first, so a full cart saves the search of the pool.
  if (is_trade_run_load(task) && (!cart_has_room_for_load(load) || !loose_goods_remain(task, load->item_type))) {
    return false;
  }
  log_info(Log_Subsystem::TASKS, "task.cart_load repeat requested id=% cart=% material=% owner=%", task_id_of(*task),
           static_cast<u64>(load->cartid), kind_name(load->item_type), task->owner_id);
  task_finalize_success_payload(task);
  load->itemid = item_id{0};
  load->haul_state = HAUL_STATE::START;
  load->has_found_item = false;
  requeue_for_another_trip(task, acting_quorl(task, quorlid), "requeued cart load publication failed task=%");
  return true;
}

bool repeat_exchange_deposit_if_needed(Task* task, u64 quorlid) {
  auto* deposit = task_as<ExchangeDepositTask>(task);
  if (!deposit || deposit->amount <= 0) return false;
  const Type_Info* kind = item_name_to_type(deposit->item_type_name.view());
  // The deposit stores its item type by name, so the kind is looked up on each call. A name that
  // gives no kind, or type_info_Empty, lets the task complete even with an amount above 0.
  if (!kind || kind == &type_info_Empty) return false;
  log_info(Log_Subsystem::TASKS, "task.exchange_deposit repeat requested id=% exchange=% owed=% owner=%",
           task_id_of(*task), static_cast<u64>(deposit->exchangeid), deposit->amount, task->owner_id);
  task_finalize_success_payload(task);
  deposit->itemid = item_id{0};
  deposit->haul_state = HAUL_STATE::START;
  requeue_for_another_trip(task, acting_quorl(task, quorlid), "requeued exchange deposit publication failed task=%");
  return true;
}

void task_complete(Task* task, u64 quorlid, bool allow_repeat) {
  if (!task) return;
  // Each check answers only for its own kind, so at most one of them requeues the task. A requeued
  // task is live again and keeps its parent, so nothing below may run for it. Without allow_repeat
  // the task completes even if more could be carried.
  if (allow_repeat && (repeat_buildsite_haul_if_needed(task, quorlid) || repeat_craft_haul_if_needed(task, quorlid) ||
                       repeat_cart_load_if_needed(task, quorlid) || repeat_exchange_deposit_if_needed(task, quorlid))) {
    return;
  }
  u64 quorl = acting_quorl(task, quorlid);
  log_info(Log_Subsystem::TASKS, "task.complete id=% type=% owner=% quorl=%", task_id_of(*task), task_kind_name(task),
           task->owner_id, quorlid);
  task_checkpoint_completed_block(task);
  task_finalize_success_payload(task);
  // Unlinking comes after the repeat checks and the finalizing because it clears parent_id, by
  // which a trade run's load is recognised.
  task_unlink_from_parent(task, quorl);
  task->state = TASK_STATE::COMPLETED;
  // The raw quorlid is enough here: the completed task keeps its assigned_quorl_id, so 0 still
  // finds the quorl to free.
  task_clear_quorl_assignment(task, quorlid, true);
  bool recorded = record_task_committed_change(task, Op::DESTROY, quorl, false);
  quorls_assert(recorded, "task completion publication failed task=%", task_id_of(*task));
}

bool task_requeue_for_retry(Task* task, u64 quorlid) {
  // These kinds are refused before any field changes, so finish_failed_task can go on to cancel
  // the task as it found it.
  if (!task || task_is<BuildsiteHaulTask>(task) || task_is<CraftHaulTask>(task) ||
      task_is<ExchangeDepositTask>(task) || task_is<ExchangeWithdrawTask>(task)) {
    return false;
  }
  u64 quorl = acting_quorl(task, quorlid);
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    // Goods already picked up are dropped where the quorl stands, not at source_location.
    if (haul->haul_state == HAUL_STATE::HAULING || carried_by_entity(static_cast<u64>(haul->itemid))) return false;
    // The stockpile haul skips task_cancel_payload, keeps its chosen stack and only starts its
    // steps over.
    haul->haul_state = HAUL_STATE::START;
  } else {
    task_cancel_payload(task);
  }
  // Left set, this flag would make finish_failed_task take a later failure of another sort for a
  // failed walk and requeue the task again.
  task->walk_failed = false;
  task->state = TASK_STATE::QUEUED;
  task->assigned_quorl_id = entity_id{0};
  task->executor_unit_id = simulation_unit_id{0};
  task->executor_unit_epoch = 0;
  // Only this quorl is held back: after a failure at 100 s it may take the task again from 110 s,
  // while the slot written here does not hold back the others.
  defer_task_assignment_retry_for_quorl(task, quorl, authoritative_scheduling_now(), TASK_ASSIGN_RETRY_COOLDOWN_SECONDS);
  bool recorded = record_task_committed_change(task, Op::UPDATE, quorl, false);
  quorls_assert(recorded, "task requeue publication failed task=%", task_id_of(*task));
  task_clear_quorl_assignment(task, quorl, true);
  return true;
}

void finish_failed_task(Task* task, u64 quorlid) {
  if (!task) return;
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    // Whether it is requeued (its stack stays reserved) or cancelled (the phase queues the stack
    // afresh), the same haul is not tried again before its backoff is over.
    const f64 retry_at = note_stockpile_haul_failure(*haul, authoritative_scheduling_now());
    // The wait is only ever raised: with 120 already set, a retry_at of 110 changes nothing.
    if (retry_at > task->next_assignment_attempt_time) task->next_assignment_attempt_time = retry_at;
  }
  // A craft tree goes with any of its tasks and hands its order back: the workshop would get the
  // same tree on the next tick.
  if (const auto* haul = task_as<CraftHaulTask>(task)) {
    note_craft_failure(static_cast<u64>(haul->workshopid), task->location, authoritative_scheduling_now());
  } else if (const auto* craft = task_as<CraftTask>(task)) {
    note_craft_failure(static_cast<u64>(craft->workshopid), task->location, authoritative_scheduling_now());
  }
  // The backoffs above are noted first, so they stand whether the task is requeued or cancelled. A
  // refused requeue falls through to the cancel.
  if (task->walk_failed && task_requeue_for_retry(task, quorlid)) return;
  if (is_trade_run_load(task)) {
    // Passing true for cascade_from_parent keeps the cancel from climbing to the trade run, so
    // only the load and its own subtree go. The plain task_cancel below would take the whole tree.
    task_cancel_internal(task, TASK_CANCEL_REASON_BEHAVIOUR_FAILED, quorlid, true, 0, false);
    return;
  }
  task_cancel(task, TASK_CANCEL_REASON_BEHAVIOUR_FAILED, quorlid);
}
