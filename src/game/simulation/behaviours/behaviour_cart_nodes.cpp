// The trade run's cart leaves: hitch the player's cart to the quorl, unload its goods into the
// exchange, park it again at home (see behaviour_combat_needs.h). A cart in another unit is
// waited for (RUNNING), never touched. State: worker of the quorl's unit, no locks.
#include <vector>

#include "game/block/block_getters.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/behaviours/behaviour_combat_needs.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/model/task_manager.h"

namespace {

constexpr f32 CART_UNLOAD_REACH_PX = 48.0f;

// The run's cart when it exists, is a cart and is live; null otherwise.
Cart* live_run_cart(const TradeRunTask* run) {
  Entity* entity = get_entity(static_cast<u64>(run->cartid));
  return entity && entity->entity_type == &type_info_Cart ? reinterpret_cast<Cart*>(entity) : nullptr;
}

bool cart_shares_worker(const Quorl* quorl, const Cart* cart) {
  return entities_share_worker(static_cast<u64>(quorl->entity.id), static_cast<u64>(cart->entity.id));
}

void record_run_step(Quorl* quorl, Cart* cart, TradeRunTask* run, TRADE_RUN_STATE next) {
  record_entity_committed_change(&cart->entity, CommittedWorldOperation::UPDATE);
  run->trade_state = next;
  record_task_committed_change(&run->task, CommittedWorldOperation::UPDATE, static_cast<u64>(quorl->entity.id), false);
}

// Goods an exchange trades; gold, tools and cart items stay on the cart.
bool tradeable(const Type_Info* kind) {
  static const Type_Info* const kinds[] = {&type_info_Berry, &type_info_ItemBed,     &type_info_ItemWheat,
                                           &type_info_Log,   &type_info_IronOreItem, &type_info_RawMeat,
                                           &type_info_Bread, &type_info_Flour};
  for (const Type_Info* k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// Moves the cart's tradeable stacks, last slot first, into the exchange; how many moved.
s64 unload_cart_goods(Cart* cart, Exchange* exchange) {
  // The moves change the cart's slots, so the stacks are listed first.
  std::vector<u64> ids;
  for (const ItemSlot& slot : cart->entity.item_slots.slots) ids.push_back(slot.stack_id);
  const ItemOwner custody = make_exchange_owner(exchange->block.id);
  s64 moved = 0;
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    ItemStack* stack = get_item(*id);
    if (!stack || !tradeable(stack->item_type)) continue;
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    if (transfer_item_between_owners_transactional(*id, custody, world_tile{exchange->block.pos},
                                                   publish_committed_item_move)) {
      moved++;
    }
  }
  return moved;
}

}  // namespace

BehaviourReturnType update_hitch_cart_node(Quorl* quorl, Task* task) {
  TradeRunTask* run = task_as<TradeRunTask>(task);
  Cart* cart = run ? live_run_cart(run) : nullptr;
  if (!cart) return BehaviourReturnType::FAILURE;
  const u64 hitched = static_cast<u64>(cart->hitched_quorl_id);
  if (hitched != 0 && hitched != static_cast<u64>(quorl->entity.id)) return BehaviourReturnType::FAILURE;
  if (!cart_shares_worker(quorl, cart)) return BehaviourReturnType::RUNNING;
  cart->state = CART_STATE::HITCHED;
  cart->hitched_quorl_id = quorl->entity.id;
  quorl->towed_cart_id = cart->entity.id;
  record_run_step(quorl, cart, run, TRADE_RUN_STATE::OUTBOUND);
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_cart_unload_node(Quorl* quorl, Task* task, f32 dt) {
  TradeRunTask* run = task_as<TradeRunTask>(task);
  Cart* cart = run ? live_run_cart(run) : nullptr;
  if (!cart) return BehaviourReturnType::FAILURE;
  if (!cart_shares_worker(quorl, cart)) return BehaviourReturnType::RUNNING;
  Exchange* exchange = get_exchange_from_chunk_raw(run->exchange_pos, static_cast<u64>(run->exchangeid));
  if (!exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return BehaviourReturnType::FAILURE;
  if (distance(quorl->entity.p, cart->entity.p) > CART_UNLOAD_REACH_PX) {
    quorl_drag_towed_cart(quorl, dt);
    return BehaviourReturnType::RUNNING;
  }
  const u64 owner_id = static_cast<u64>(run->task.owner_id);
  if (unload_cart_goods(cart, exchange) > 0) record_exchange_assets_changed(exchange, owner_id);
  record_run_step(quorl, cart, run, TRADE_RUN_STATE::RETURNING);
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_unhitch_cart_node(Quorl* quorl, Task* task) {
  TradeRunTask* run = task_as<TradeRunTask>(task);
  if (!run) return BehaviourReturnType::FAILURE;
  Cart* cart = live_run_cart(run);
  if (!cart) {
    // Nothing left to park; the quorl simply stops towing.
    quorl->towed_cart_id = entity_id{0};
    return BehaviourReturnType::SUCCESS;
  }
  if (!cart_shares_worker(quorl, cart)) return BehaviourReturnType::RUNNING;
  cart->state = CART_STATE::PARKED;
  cart->hitched_quorl_id = entity_id{0};
  quorl->towed_cart_id = entity_id{0};
  record_entity_committed_change(&cart->entity, CommittedWorldOperation::UPDATE);
  return BehaviourReturnType::SUCCESS;
}
