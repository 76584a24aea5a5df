// Release of what a task holds (see task_release.h). State: tick context, no locks.
//
// Per kind, on cancel/pause, on success, after a delivered item (a paused stockpile haul whose
// goods lie at their source keeps them: task_return_to_queue):
//   StockpileHaul   item, itemid 0, START            | tool only | START, itemid 0
//   BuildsiteHaul   item, itemid 0, START, not found | same      | asserts
//   CraftHaul       item, not found, itemid 0, START | tool only | not found, itemid 0, START
//   ExchangeDeposit item, itemid 0, START            | tool only | START, itemid 0
//   CartLoad/Deploy item, itemid 0, START, not found | tool only | itemid 0, START, not found
//   TradeRun        park the live cart; TO_CART      | tool only | asserts
//   ExchangeWithdraw release the reserved holdings   | tool only | asserts
//   Eat             item, itemid 0                   | tool only | asserts
//   Sleep           bed claim, bedid 0               | same      | asserts
//   the others      tool only                        | tool only | asserts
#include "game/simulation/tasks/task_release.h"

#include <vector>

#include "engine/assert.h"
#include "game/block/block_getters.h"
#include "game/block/block_release.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/item/item_storage_port.h"
#include "game/simulation/changes/change_journal.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/model/task_manager.h"


bool item_held_by_other_unit(u64 id) {
  SimulationUnit* worker = simulation_unit_worker;
  if (!worker || id == 0) return false;
  ItemLocator found;
  return get_item_locator(id, &found) && found.pool_id != worker->id;
}

namespace {

// On a unit job a stack in another unit's pool is that unit's to change (its own job may be
// changing it now): the release is left to the main thread. True when it was left.
bool defer_release_to_main_thread(u64 id, vec2l fallback, bool tool) {
  if (!item_held_by_other_unit(id)) return false;
  simulation_unit_worker->deferred_item_releases.push_back(Deferred_Item_Release{id, fallback, tool});
  return true;
}

void release_tool_stack(u64 id) {
  ItemStack* tool = get_item_raw(id);
  if (tool && !has_flag(tool->state, ITEM_STATE::DESTROYED) && has_flag(tool->state, ITEM_STATE::RESERVED)) {
    tool->state = tool->state & ~ITEM_STATE::RESERVED;
    publish_item_state_update(tool);
  }
}

}  // namespace

void run_deferred_item_releases() {
  quorls_assert(simulation_unit_worker == nullptr, "deferred item releases run on a unit job");
  for_each_simulation_unit([](SimulationUnit& unit) {
    if (unit.deferred_item_releases.empty()) return;
    std::vector<Deferred_Item_Release> releases;
    releases.swap(unit.deferred_item_releases);
    for (const Deferred_Item_Release& release : releases) {
      if (release.tool) {
        release_tool_stack(release.stack_id);
      } else {
        task_release_carried_or_reserved_item(release.stack_id, release.fallback);
      }
    }
  });
}

void publish_item_state_update(ItemStack* stack) {
  if (!stack) return;
  stack->revision = next_committed_revision(stack->revision);
  bool recorded = record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "item state publication failed stack=%", stack->id);
}

void task_release_tool_claim(Task* task) {
  if (!task) return;
  const u64 tool = static_cast<u64>(task->claimed_tool_id);
  if (!defer_release_to_main_thread(tool, task->location, true)) release_tool_stack(tool);
  task->claimed_tool_id = item_id{0};
}

void task_release_carried_or_reserved_item(u64 id, vec2l fallback) {
  if (defer_release_to_main_thread(id, fallback, false)) return;
  ItemStack* stack = get_item_raw(id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return;
  ItemOwner owner{};
  if (get_item_owner(id, &owner) && owner.kind == OWNER_KIND::ENTITY) {
    // A carrier that is no longer live drops on the task's tile; one without a record cannot.
    Entity* carrier = get_entity(owner.key);
    Entity* holder = carrier ? carrier : get_entity_raw(owner.key);
    world_tile tile = carrier ? world_to_tile(carrier->p, 0) : world_tile{fallback};
    if (holder) drop_entity_stack_to_world(id, tile);
    return;
  }
  if (has_flag(stack->state, ITEM_STATE::RESERVED)) {
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    publish_item_state_update(stack);
  }
}

namespace {

template <typename Kind>
void release_item(Kind* haul) {
  task_release_carried_or_reserved_item(static_cast<u64>(haul->itemid), haul->task.location);
  haul->itemid = item_id{0};
}

void release_sleep_bed(SleepTask* sleep) {
  release_bed_sleep_claim(static_cast<u64>(sleep->bedid), static_cast<u64>(sleep->target_quorl_id));
  sleep->bedid = block_id{0};
}

void park_trade_run_cart(TradeRunTask* run) {
  Entity* entity = get_entity(static_cast<u64>(run->cartid));
  if (entity && entity->entity_type == &type_info_Cart) {
    Cart* cart = reinterpret_cast<Cart*>(entity);
    cart->state = CART_STATE::PARKED;
    cart->hitched_quorl_id = entity_id{0};
    record_entity_committed_change(entity, CommittedWorldOperation::UPDATE);
  }
  run->trade_state = TRADE_RUN_STATE::TO_CART;
}

void release_exchange_withdrawal(ExchangeWithdrawTask* withdraw) {
  Exchange* exchange = get_exchange_globally(static_cast<u64>(withdraw->exchangeid));
  if (!exchange) return;
  release_exchange_asset(exchange, static_cast<u64>(withdraw->task.owner_id),
                         item_name_to_type(withdraw->item_type_name.view()), withdraw->amount);
}

void report_undeliverable(Task* task) {
  quorls_assert(false, "task % type % cannot commit a delivered item", task_id_of(*task), task_kind_name(task));
}

}  // namespace

void task_cancel_payload(Task* task) {
  if (!task) return;
  task_release_tool_claim(task);
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    release_item(haul);
    haul->haul_state = HAUL_STATE::START;
  } else if (auto* site = task_as<BuildsiteHaulTask>(task)) {
    release_item(site);
    site->haul_state = HAUL_STATE::START;
    site->has_found_item = false;
  } else if (auto* craft = task_as<CraftHaulTask>(task)) {
    release_item(craft);
    craft->has_found_item = false;
    craft->haul_state = HAUL_STATE::START;
  } else if (auto* deposit = task_as<ExchangeDepositTask>(task)) {
    release_item(deposit);
    deposit->haul_state = HAUL_STATE::START;
  } else if (auto* load = task_as<CartLoadTask>(task)) {
    release_item(load);
    load->haul_state = HAUL_STATE::START;
    load->has_found_item = false;
  } else if (auto* deploy = task_as<CartDeployTask>(task)) {
    release_item(deploy);
    deploy->haul_state = HAUL_STATE::START;
    deploy->has_found_item = false;
  } else if (auto* run = task_as<TradeRunTask>(task)) {
    park_trade_run_cart(run);
  } else if (auto* withdraw = task_as<ExchangeWithdrawTask>(task)) {
    release_exchange_withdrawal(withdraw);
  } else if (auto* eat = task_as<EatTask>(task)) {
    release_item(eat);
  } else if (auto* sleep = task_as<SleepTask>(task)) {
    release_sleep_bed(sleep);
  }
}

void task_finalize_success_payload(Task* task) {
  if (!task) return;
  task_release_tool_claim(task);
  if (auto* site = task_as<BuildsiteHaulTask>(task)) {
    release_item(site);
    site->haul_state = HAUL_STATE::START;
    site->has_found_item = false;
  } else if (auto* sleep = task_as<SleepTask>(task)) {
    release_sleep_bed(sleep);
  }
}

void task_mark_delivered_item(Task* task) {
  if (!task) return;
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    haul->haul_state = HAUL_STATE::START;
    haul->itemid = item_id{0};
  } else if (auto* craft = task_as<CraftHaulTask>(task)) {
    craft->has_found_item = false;
    craft->itemid = item_id{0};
    craft->haul_state = HAUL_STATE::START;
  } else if (auto* deposit = task_as<ExchangeDepositTask>(task)) {
    deposit->haul_state = HAUL_STATE::START;
    deposit->itemid = item_id{0};
  } else if (auto* load = task_as<CartLoadTask>(task)) {
    load->itemid = item_id{0};
    load->haul_state = HAUL_STATE::START;
    load->has_found_item = false;
  } else if (auto* deploy = task_as<CartDeployTask>(task)) {
    deploy->itemid = item_id{0};
    deploy->haul_state = HAUL_STATE::START;
    deploy->has_found_item = false;
  } else {
    report_undeliverable(task);
  }
}

void task_return_craft_order(Task* task) {
  CraftTask* craft = task_as<CraftTask>(task);
  if (!craft) return;
  // A unit job may change only its own unit's workshops.
  if (SimulationUnit* worker = simulation_unit_worker) {
    Chunk* chunk = get_chunk(task->location);
    if (!chunk || chunk->unit != worker) return;
  }
  Workshop* workshop = get_workshop_from_chunk_raw(task->location, static_cast<u64>(craft->workshopid));
  if (!workshop) return;
  for (CraftOrder& order : workshop->orders) {
    if (order.id != static_cast<u64>(craft->craftorderid)) continue;
    if (order.state != CRAFT_ORDER_STATE::INPROGRESS) return;
    order.state = CRAFT_ORDER_STATE::NONE;
    bool recorded = record_craft_order_committed_change(workshop, &order, CommittedWorldOperation::UPDATE);
    quorls_assert(recorded, "craft order return publication failed task=% order=%", task_id_of(*task), order.id);
    return;
  }
}
