#pragma once
// The deliveries of the item-drop leaf, one per haul kind; update_item_drop_node picks one by the
// task's kind. Each runs in one tick and gives SUCCESS or FAILURE.
// State: owned by the worker of the quorl's unit (the walk reached a target of that unit); no
// locks. Every changed stack, block, entity and task is journalled in that unit.
#include "generated/records.h"

BehaviourReturnType drop_at_stockpile(Quorl* quorl, StockpileHaulTask* task);
BehaviourReturnType drop_at_build_site(Quorl* quorl, BuildsiteHaulTask* task);
BehaviourReturnType drop_at_workshop(Quorl* quorl, CraftHaulTask* task);
BehaviourReturnType drop_into_exchange(Quorl* quorl, ExchangeDepositTask* task);
BehaviourReturnType withdraw_from_exchange(Quorl* quorl, ExchangeWithdrawTask* task);
BehaviourReturnType drop_into_cart(Quorl* quorl, CartLoadTask* task);
BehaviourReturnType deploy_cart(Quorl* quorl, CartDeployTask* task);

// The kind's name for log lines; "Empty" for a missing stack.
const char* dropped_stack_kind(const ItemStack* stack);
