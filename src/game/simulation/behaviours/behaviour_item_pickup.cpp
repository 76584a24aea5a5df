// The item-pickup leaf (see behaviour_inventory.h). Worker of the quorl's unit only.
#include "engine/log/log.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/simulation/behaviours/behaviour_inventory.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/model/task_manager.h"

namespace {

using R = BehaviourReturnType;


template <typename Kind>
u64 itemid_of(const Task* task) {
  return static_cast<u64>(reinterpret_cast<const Kind*>(task)->itemid);
}

bool at_stockpile_source(const Task* task, const ItemStack* stack) {
  const StockpileHaulTask* haul = reinterpret_cast<const StockpileHaulTask*>(task);
  world_tile pos{};
  return get_item_pos(stack->id, &pos) && world_tile_equal(pos, haul->source_location) &&
         stack->owner_id == static_cast<u64>(task->owner_id) && has_flag(stack->state, ITEM_STATE::RESERVED);
}
bool owned_by_task_owner(const Task* task, const ItemStack* stack) {
  return stack->owner_id == static_cast<u64>(task->owner_id);
}

// How each haul-like kind finds the goods it picks up.
struct Pickup_Rule {
  const Type_Info* kind;
  u64 (*itemid)(const Task* task);
  bool live_only;     // looked up with get_item rather than get_item_raw
  bool warn_missing;  // a missing stack is worth a warning
  bool (*accept)(const Task* task, const ItemStack* stack);
};
const Pickup_Rule PICKUP_RULES[] = {
    {&type_info_StockpileHaulTask, itemid_of<StockpileHaulTask>, false, true, at_stockpile_source},
    {&type_info_BuildsiteHaulTask, itemid_of<BuildsiteHaulTask>, false, true, nullptr},
    {&type_info_CraftHaulTask, itemid_of<CraftHaulTask>, false, true, nullptr},
    {&type_info_CartDeployTask, itemid_of<CartDeployTask>, false, false, nullptr},
    {&type_info_CartLoadTask, itemid_of<CartLoadTask>, true, false, nullptr},
    {&type_info_ExchangeDepositTask, itemid_of<ExchangeDepositTask>, true, false, owned_by_task_owner},
};

const Pickup_Rule* pickup_rule(const Task* task) {
  if (!task) return nullptr;
  for (const Pickup_Rule& rule : PICKUP_RULES) {
    if (task->task_type == rule.kind) return &rule;
  }
  return nullptr;
}

// The stack the task names when it may be picked up; null otherwise.
ItemStack* pickup_stack(const Task* task, const Pickup_Rule& rule) {
  const u64 id = rule.itemid(task);
  ItemStack* stack = rule.live_only ? get_item(id) : get_item_raw(id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) {
    if (rule.warn_missing) {
      log_warning(Log_Subsystem::TASKS, "haul.pickup failed: missing stack task=% stack=% type=%", task_id_of(*task), id,
                  task_kind_name(task));
    }
    return nullptr;
  }
  if (rule.accept && !rule.accept(task, stack)) return nullptr;
  return stack;
}

}  // namespace

BehaviourReturnType update_item_pickup_node(Quorl* quorl, Task* task) {
  if (!quorl) return R::FAILURE;
  quorl->state = QUORL_STATE::HAULING;
  const Pickup_Rule* rule = pickup_rule(task);
  if (!rule) return R::FAILURE;
  // A haul taken back after a restart may find its goods already in the quorl's hands.
  if (quorl_holds_item(quorl, rule->itemid(task))) return R::SUCCESS;
  ItemStack* stack = pickup_stack(task, *rule);
  if (!stack) return R::FAILURE;
  if (quorl_has_cargo(quorl)) return R::FAILURE;  // one haul load at a time, besides the tool
  const u64 stack_id = stack->id;
  const u64 carried = quorl_take_carry_load(quorl, stack);
  if (carried == 0) return R::FAILURE;
  if (carried != stack_id) {
    // The split already put the load into the quorl's hands; the rest stays where it lay.
    haul_task_set_itemid(task, carried);
    return R::SUCCESS;
  }
  return transfer_item_between_owners_for_target(stack_id, make_entity_owner(quorl_id(quorl)), quorl_tile(quorl))
             ? R::SUCCESS
             : R::FAILURE;
}
