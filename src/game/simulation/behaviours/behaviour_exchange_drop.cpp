// The item-drop leaf at an exchange: a deposit hands over what the task still asks for (splitting
// a larger carried stack), a withdrawal takes reserved holdings out onto the ground next to the
// exchange (see behaviour_item_drop.h). State: worker of the quorl's unit, no locks.
#include <algorithm>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/world/coordinates.h"
#include "game/item/item_pool.h"
#include "game/simulation/behaviours/behaviour_item_drop.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_release.h"
#include "game/model/task_manager.h"

namespace {

// Takes back an attach into the exchange: a created stack leaves, an added-to one gives the
// amount back.
void undo_exchange_attach(const ItemSpawnResult& attached, s64 amount) {
  if (attached.operation == ItemSpawnOperation::CREATE) {
    remove_item_from_owner(attached.id);
    return;
  }
  if (ItemStack* grown = get_item_raw(attached.id)) {
    grown->count -= amount;
    if (grown->revision >= 2) grown->revision -= 1;
  }
}

// Puts `amount` of the carried stack into the exchange as a new holding and leaves the rest on
// the ground at the quorl's tile. On failure everything is as before.
bool deposit_part_of_stack(Quorl* quorl, u64 stack_id, s64 amount, const Exchange* exchange, u64 owner_id) {
  const world_tile quorl_tile = world_to_tile(quorl->entity.p, 0);
  SimulationUnit* unit = get_simulation_unit(quorl_tile);
  if (!unit) return false;
  const ItemStack* carried = get_item_raw(stack_id);
  ItemStack part = create_item_stack(carried->item_type, amount, 0, owner_id);
  const ItemSpawnResult attached =
      attach_item_stack_mutation(&part, make_exchange_owner(exchange->block.id), world_tile{exchange->block.pos}, 0, true);
  if (!attached.ok) return false;
  // The attach may have grown the pool, so the carried stack is looked up again.
  ItemStack* rest = get_item_raw(stack_id);
  const s64 count_before = rest->count;
  const ITEM_STATE state_before = rest->state;
  rest->count -= amount;
  rest->state = rest->state & ~ITEM_STATE::RESERVED;
  if (!transfer_item_between_owners_for_target(stack_id, make_simulation_unit_owner(unit->id), quorl_tile)) {
    rest = get_item_raw(stack_id);
    rest->count = count_before;
    rest->state = state_before;
    undo_exchange_attach(attached, amount);
    return false;
  }
  // The new holding must reach the store and the replicas like the rest of the move.
  quorls_assert(record_item_spawn_committed_change(attached), "exchange deposit item publication failed exchange=% stack=%",
                exchange->block.id, attached.id);
  return true;
}

}  // namespace

BehaviourReturnType drop_into_exchange(Quorl* quorl, ExchangeDepositTask* task) {
  Exchange* exchange = get_exchange_from_chunk(task->task.location, static_cast<u64>(task->exchangeid));
  const u64 stack_id = static_cast<u64>(task->itemid);
  ItemStack* stack = get_item(stack_id);
  const u64 owner_id = static_cast<u64>(task->task.owner_id);
  const Type_Info* kind = item_name_to_type(task->item_type_name.view());
  if (!exchange || !stack || stack->owner_id != owner_id || stack->item_type != kind ||
      task->amount <= 0) {
    return BehaviourReturnType::FAILURE;
  }
  const s64 amount = std::min(stack->count, task->amount);
  if (stack->count == amount) {
    const ITEM_STATE state_before = stack->state;
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    if (!transfer_item_between_owners_for_target(stack_id, make_exchange_owner(exchange->block.id),
                                                 world_tile{exchange->block.pos})) {
      if (ItemStack* again = get_item_raw(stack_id)) again->state = state_before;
      return BehaviourReturnType::FAILURE;
    }
  } else if (!deposit_part_of_stack(quorl, stack_id, amount, exchange, owner_id)) {
    return BehaviourReturnType::FAILURE;
  }
  task->amount -= amount;
  record_exchange_assets_changed(exchange, owner_id);
  task_mark_delivered_item(&task->task);
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType withdraw_from_exchange(Quorl* quorl, ExchangeWithdrawTask* task) {
  Exchange* exchange = get_exchange_from_chunk(task->task.location, static_cast<u64>(task->exchangeid));
  if (!exchange) return BehaviourReturnType::FAILURE;
  // Nothing left to take: the goods are already out (a withdrawal the store holds as taken, whose
  // task had not yet ended when the node stopped). Taking them again would spend other holdings.
  if (task->amount <= 0) return BehaviourReturnType::SUCCESS;
  const Type_Info* kind = item_name_to_type(task->item_type_name.view());
  const u64 owner_id = static_cast<u64>(task->task.owner_id);
  const s64 amount = task->amount;
  // Only what the orders leave reserved can be this task's; anything less means its reservation
  // was lost, and taking the amount would spend holdings that back an order. The cancel that
  // follows the failure then frees no more than the task can still hold.
  const s64 left_by_orders =
      exchange_asset_amount(exchange, owner_id, kind, true) - exchange_order_backing(exchange, owner_id, kind);
  if (left_by_orders < amount) {
    task->amount = std::clamp<s64>(left_by_orders, 0, amount);
    return BehaviourReturnType::FAILURE;
  }
  const Adjacent_Tile drop = find_worker_local_adjacent_traversable_tile(exchange->block.pos);
  SimulationUnit* unit = drop.found ? get_simulation_unit(world_tile{drop.tile}) : nullptr;
  if (!unit) return BehaviourReturnType::FAILURE;
  if (!consume_reserved_exchange_asset(exchange, owner_id, kind, amount)) return BehaviourReturnType::FAILURE;
  const ItemSpawnResult attached =
      attach_item_to_world(unit, create_item_stack(kind, amount, 0, owner_id), world_tile{drop.tile});
  if (!attached.ok) {
    // The goods go back as they were, reserved for this task, so that the cancel which follows
    // the failure frees them once. Should that not work, the task no longer holds any: the
    // cancel must not free holdings that back something else.
    const bool restored = amount > 0 && credit_exchange_asset(exchange, owner_id, kind, amount) &&
                          reserve_exchange_asset(exchange, owner_id, kind, amount);
    if (!restored) task->amount = 0;
    return BehaviourReturnType::FAILURE;
  }
  quorls_assert(record_item_spawn_committed_change(attached), "Exchange withdrawal item publication failed exchange=% stack=%",
                exchange->block.id, attached.id);
  record_exchange_assets_changed(exchange, owner_id);
  // The task keeps what is left to take (nothing) in the same commit as the custody change. The
  // frame flush writes task rows ahead of item rows, so a node stopped between the two comes back
  // with the goods still at the exchange (their reservation then backs nothing and is released),
  // never with a withdrawal that would take them a second time.
  task->amount = 0;
  quorls_assert(record_task_committed_change(&task->task, CommittedWorldOperation::UPDATE,
                                             quorl ? static_cast<u64>(quorl->entity.id) : 0, false),
                "exchange withdrawal task publication failed task=%", task_id_of(task->task));
  return BehaviourReturnType::SUCCESS;
}
