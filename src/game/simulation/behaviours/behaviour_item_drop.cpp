// The item-drop leaf: which delivery a haul ends with, and the deliveries into a construction and
// a workshop (see behaviour_item_drop.h). State: worker of the quorl's unit, no locks.
#include "game/simulation/behaviours/behaviour_item_drop.h"

#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/block/block_release.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/tasks/task_release.h"
#include "game/model/task_manager.h"

// Finishes a haul by handing the task to the delivery for its kind. The two deliveries here look
// up their stack and target afresh from the ids in the task, and check both before the first
// change, so a failed check leaves the goods as they were. A construction uses up logs in place,
// shrinking or destroying the stack, while a workshop becomes the owner of the whole stack. The
// warnings name the stack's type through a helper that accepts a null stack or type.
const char* dropped_stack_kind(const ItemStack* stack) {
  return stack && stack->item_type ? stack->item_type->name : type_info_Empty.name;
}

BehaviourReturnType update_item_drop_node(Quorl* quorl, BehaviourNode*, Task* task, f32) {
  // The drop runs only under its haul task; without one there is nothing to deliver.
  if (!quorl || !task) return BehaviourReturnType::FAILURE;
  // Set before the kind is known, so a task that matches no delivery still leaves the quorl in
  // this state.
  quorl->state = QUORL_STATE::HAULING;
  if (auto* stockpile = task_as<StockpileHaulTask>(task)) return drop_at_stockpile(quorl, stockpile);
  if (auto* site = task_as<BuildsiteHaulTask>(task)) return drop_at_build_site(quorl, site);
  if (auto* craft = task_as<CraftHaulTask>(task)) return drop_at_workshop(quorl, craft);
  if (auto* deposit = task_as<ExchangeDepositTask>(task)) return drop_into_exchange(quorl, deposit);
  // The pickup leaf has no rule for a withdrawal and would fail it, so this kind comes here
  // without a pickup before it.
  if (auto* withdraw = task_as<ExchangeWithdrawTask>(task)) return withdraw_from_exchange(quorl, withdraw);
  if (auto* load = task_as<CartLoadTask>(task)) return drop_into_cart(quorl, load);
  if (auto* deploy = task_as<CartDeployTask>(task)) return deploy_cart(quorl, deploy);
  return BehaviourReturnType::FAILURE;
}

// Succeeds even when logs are left over; the leaf does not wait for the construction to need more.
BehaviourReturnType drop_at_build_site(Quorl* quorl, BuildsiteHaulTask* task) {
  const u64 task_id = task_id_of(task->task);
  const u64 stack_id = static_cast<u64>(task->itemid);
  ItemStack* stack = get_item(stack_id);
  ItemOwner holder{};
  // The holder must be the quorl itself, which is a different test from the stack's owner_id. It
  // is filled in by get_item_owner, so the comparison has to come last.
  const bool carried = stack && get_item_owner(stack_id, &holder) &&
                       holder == make_entity_owner(static_cast<u64>(quorl->entity.id));
  if (!carried || stack->item_type != &type_info_Log || stack->count <= 0) {
    log_warning(Log_Subsystem::TASKS, "buildsite.drop failed: invalid stack task=% stack=% expected=% got=%", task_id,
                stack_id, type_info_Log.name, dropped_stack_kind(stack));
    return BehaviourReturnType::FAILURE;
  }
  Block* block = get_block_from_chunk(task->task.location, static_cast<u64>(task->blockid));
  if (!block) {
    log_warning(Log_Subsystem::TASKS, "buildsite.drop failed: missing block task=% block=% location=% stack=%", task_id,
                static_cast<u64>(task->blockid), task->task.location, stack_id);
    return BehaviourReturnType::FAILURE;
  }
  // The construction takes what it still needs; the rest stays in the quorl's hands.
  const s64 rest = consume_block_material(block, &type_info_Log, stack->count);
  const bool used_up = rest <= 0;
  // With 10 logs and a construction that takes 6, rest is 4: the stack lives on with count 4 and
  // is journalled as UPDATE. If it takes all 10, rest is 0 and the stack is journalled as DESTROY.
  if (used_up) {
    stack->count = 0;
    // A plain assignment, so RESERVED and other flags are dropped too.
    stack->state = ITEM_STATE::DESTROYED;
  } else {
    stack->count = rest;
  }
  // Count, state and revision are all set before the stack is recorded, so the journal call sees
  // the finished change.
  advance_item_revision(stack);
  record_item_committed_change(stack, used_up ? CommittedWorldOperation::DESTROY : CommittedWorldOperation::UPDATE);
  record_block_committed_change(block, CommittedWorldOperation::UPDATE);
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType drop_at_workshop(Quorl*, CraftHaulTask* task) {
  const u64 task_id = task_id_of(task->task);
  const u64 stack_id = static_cast<u64>(task->itemid);
  const u64 workshop_id = static_cast<u64>(task->workshopid);
  Workshop* workshop = get_workshop_from_chunk(task->task.location, workshop_id);
  ItemStack* stack = get_item(stack_id);
  if (!workshop || !stack) {
    log_warning(Log_Subsystem::TASKS, "craft.drop failed: missing reference task=% workshop=% stack=% location=%", task_id,
                workshop_id, stack_id, task->task.location);
    return BehaviourReturnType::FAILURE;
  }
  if (stack->item_type != task->item_type) {
    log_warning(Log_Subsystem::TASKS, "craft.drop failed: wrong stack type task=% stack=% expected=% got=%", task_id,
                stack_id, task->item_type ? task->item_type->name : type_info_Empty.name, dropped_stack_kind(stack));
    return BehaviourReturnType::FAILURE;
  }
  stack->state = stack->state & ~ITEM_STATE::RESERVED;
  // The destination tile is the workshop block's own position, not the task's location, which only
  // served to find it.
  if (!transfer_item_between_owners_for_target(stack_id, make_workshop_owner(workshop_id),
                                               world_tile{workshop->block.pos})) {
    log_warning(Log_Subsystem::TASKS, "craft.drop failed: stack move failed task=% stack=% workshop=%", task_id, stack_id,
                workshop_id);
    return BehaviourReturnType::FAILURE;
  }
  record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
  // Reached only once the move has succeeded, so no failure return marks the task as delivered.
  task_mark_delivered_item(&task->task);
  return BehaviourReturnType::SUCCESS;
}
