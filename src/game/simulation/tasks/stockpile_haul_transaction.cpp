// The haul transaction and the haul task's storage (see stockpile_hauling.h). Main thread only.
#include "game/item/item_pool.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/tasks/task_repository.h"

namespace {

bool stack_schedulable(const ItemStack* stack) {
  return stack && stack->id != 0 && stack->count > 0 && !has_flag(stack->state, ITEM_STATE::DESTROYED) &&
         !has_flag(stack->state, ITEM_STATE::RESERVED);
}

bool transaction_guards_hold(const Player* player, const ItemStack* stack, const Stockpile* stockpile) {
  return player && stockpile && stack_schedulable(stack) && stockpile->owner_id == static_cast<u64>(player->id);
}

}  // namespace

StockpileHaulTask* stockpile_add_haul_task_unpublished(u64 itemid, u64 stockpileid, world_tile location, u64 owner_id) {
  if (itemid == 0 || stockpileid == 0 || owner_id == 0) return nullptr;
  // Checked before the id is taken, so a stack without a slot spends no id.
  const ItemSlot* slot = get_item_slot(itemid);
  if (!slot) return nullptr;
  StockpileHaulTask record{};
  init_task(&record.task, &task_manager, owner_id, 0);
  record.task.location = location;
  record.haul_state = HAUL_STATE::START;
  record.itemid = item_id{itemid};
  record.stockpileid = stockpile_id{stockpileid};
  record.source_location = slot->pos;
  return task_add_to_storage(&task_manager, record);
}

bool stockpile_remove_haul_task_unpublished(const StockpileHaulTask* task) {
  return task && task_manager.tasks && remove_task_from_storage(*task_manager.tasks, task_id_of(task->task));
}

StockpileHaulTask* schedule_stockpile_haul_transaction(const Player* player, ItemStack* stack, const Stockpile* stockpile,
                                                       world_tile location) {
  if (!transaction_guards_hold(player, stack, stockpile)) return nullptr;
  // A tile holding the stack's match is occupied, yet it is exactly where the goods should go.
  if (stockpile_tile_unavailable(stockpile, location) && !stockpile_tile_merges(stockpile, location, stack)) {
    return nullptr;
  }
  return schedule_stockpile_haul_on_checked_tile(player, stack, stockpile, location);
}

StockpileHaulTask* schedule_stockpile_haul_on_checked_tile(const Player* player, ItemStack* stack,
                                                           const Stockpile* stockpile, world_tile location) {
  if (!transaction_guards_hold(player, stack, stockpile)) return nullptr;
  StockpileHaulTask* task = stockpile_add_haul_task_unpublished(stack->id, stockpile->id, location, stockpile->owner_id);
  if (!task) return nullptr;
  stack->state = stack->state | ITEM_STATE::RESERVED;
  const bool item_recorded = stockpile_publish_item_update(stack);
  const bool tree_recorded = stockpile_publish_haul_task_create(task);
  if (item_recorded && tree_recorded) return task;
  // The revision step and any entry already recorded stay; the reservation and task go.
  stack->state = stack->state & ~ITEM_STATE::RESERVED;
  stockpile_remove_haul_task_unpublished(task);
  return nullptr;
}
