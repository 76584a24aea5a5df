// The item-drop leaf at a stockpile: the carried goods merge into a matching stack on the tile or
// are set down there as a stack of their own (see behaviour_item_drop.h). State: worker of the
// quorl's unit, no locks; stockpiles are only read.
#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "game/simulation/behaviours/behaviour_item_drop.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/tasks/task_release.h"
#include "game/model/task_manager.h"

namespace {

// The first stack on the tile that the carried one may join: another live, unreserved stack of
// the same owner and kind with room for the count.
ItemStack* merge_destination(SimulationUnit* unit, const ItemStack* carried, world_tile tile) {
  for (const ItemSlot& slot : unit->world_item_slots.slots) {
    if (!(slot.pos == tile) || slot.stack_id == 0) continue;
    ItemStack* stack = slot_get_stack(&slot);
    if (!stack || stack->id == carried->id || stack->state != ITEM_STATE::NONE) continue;
    if (stack->owner_id != carried->owner_id || stack->item_type != carried->item_type) continue;
    if (stack->count > INT64_MAX - carried->count) continue;
    return stack;
  }
  return nullptr;
}

}  // namespace

BehaviourReturnType drop_at_stockpile(Quorl*, StockpileHaulTask* task) {
  const u64 task_id = task_id_of(task->task);
  const u64 stack_id = static_cast<u64>(task->itemid);
  ItemStack* stack = get_item(stack_id);
  if (!stack || stack->count <= 0 || stack->owner_id != static_cast<u64>(task->task.owner_id)) {
    log_warning(Log_Subsystem::TASKS, "stockpile.drop failed: invalid stack task=% stack=% type=%", task_id, stack_id,
                dropped_stack_kind(stack));
    return BehaviourReturnType::FAILURE;
  }
  stack->state = stack->state & ~ITEM_STATE::RESERVED;
  const u64 stockpile_id = static_cast<u64>(task->stockpileid);
  if (!get_stockpile(stockpile_id)) {
    log_warning(Log_Subsystem::TASKS, "stockpile.drop failed: missing stockpile task=% stockpile=% stack=%", task_id,
                stockpile_id, stack_id);
    return BehaviourReturnType::FAILURE;
  }
  const world_tile tile = task->task.location;
  SimulationUnit* unit = get_simulation_unit(tile);
  if (!unit || !unit->authoritative) return BehaviourReturnType::FAILURE;

  if (ItemStack* destination = merge_destination(unit, stack, tile)) {
    destination->count += stack->count;
    advance_item_revision(destination);
    stack->count = 0;
    stack->state = ITEM_STATE::DESTROYED;
    advance_item_revision(stack);
    const bool received = record_item_committed_change(destination, CommittedWorldOperation::UPDATE);
    const bool destroyed = record_item_committed_change(stack, CommittedWorldOperation::DESTROY);
    if (!received || !destroyed) {
      quorls_assert(false, "stockpile merge publication failed source=% destination=%", stack_id, destination->id);
      return BehaviourReturnType::FAILURE;
    }
    task_mark_delivered_item(&task->task);
    return BehaviourReturnType::SUCCESS;
  }

  const ItemOwner ground = make_simulation_unit_owner(unit->id);
  if (!transfer_item_between_owners_for_target(stack_id, ground, tile)) return BehaviourReturnType::FAILURE;
  const ItemSlot* slot = get_item_slot_raw(stack_id);
  if (!slot || !(slot->owner == ground) || !(slot->pos == tile)) return BehaviourReturnType::FAILURE;
  task_mark_delivered_item(&task->task);
  return BehaviourReturnType::SUCCESS;
}
