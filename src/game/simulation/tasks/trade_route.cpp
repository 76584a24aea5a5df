// Trade routes and carts (see trade_route.h). Main thread only.
#include "game/simulation/tasks/trade_route.h"

#include <cmath>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"

namespace {

// Turns a player's request into task records held by task_manager. Each scheduler checks its
// arguments, fills a local record, hands it to the task manager and then works with the returned
// pointer, whose task id keys the journal entry. A trade run stores its root first, since the
// loads need its id as parent, then queues them through schedule_cart_loads_for_item_type,
// schedule_cart_load_transaction and cart_add_load_task_unpublished, and journals last so that one
// CREATE covers the whole tree. A null or 0 result means nothing was queued.
constexpr u32 TASKS = Log_Subsystem::TASKS;
using Op = CommittedWorldOperation;

u64 cart_key(const Cart* cart) { return static_cast<u64>(cart->entity.id); }
bool owns_cart(const Player* player, const Cart* cart) {
  return static_cast<u64>(cart->entity.owner_id) == player_key(player);
}

}  // namespace

// Rounds down instead of truncating, so tiles keep an even width across zero: x = 70 gives 2 and x
// = -1 gives -1, where a bare cast would give 0 and merge the tiles on both sides of the origin.
vec2l cart_tile(const Cart* cart) {
  const vec2 p = cart->entity.p;
  return {static_cast<s64>(std::floor(p.x / 32.0f)), static_cast<s64>(std::floor(p.y / 32.0f))};
}

CartDeployTask* schedule_cart_deploy(Player* player, vec2l tile) {
  if (!player) return nullptr;
  CartDeployTask record{};
  init_task(&record.task, &task_manager, player_key(player), 0);
  record.task.location = world_tile{tile};
  record.haul_state = HAUL_STATE::START;
  record.has_found_item = false;
  record.itemid = item_id{0};
  CartDeployTask* task = task_add_root(&task_manager, record);
  if (!task) return nullptr;
  const u64 id = task_id_of(task->task);
  if (!record_task_tree_committed_change(id, Op::CREATE, 1)) {
    log_error(TASKS, "cart.deploy publication failed task=% tile=%", id, tile);
  }
  return task;
}

TradeRunTask* schedule_trade_run(Player* player, Cart* cart, Exchange* exchange, const Type_Info* item_type) {
  if (!player || !cart || !exchange || !owns_cart(player, cart)) return nullptr;
  const vec2l home = cart_tile(cart);
  TradeRunTask record{};
  init_task(&record.task, &task_manager, static_cast<u64>(cart->entity.owner_id), 0);
  record.task.location = world_tile{home};
  record.trade_state = TRADE_RUN_STATE::TO_CART;
  record.cartid = cart->entity.id;
  record.exchangeid = block_id{exchange->block.id};
  record.exchange_pos = world_tile{exchange->block.pos};
  record.home_pos = world_tile{home};
  TradeRunTask* run = task_add_root(&task_manager, record);
  if (!run) return nullptr;
  const u64 id = task_id_of(run->task);
  // Needs the stored root's id and must come before the journal call below, as loads with a parent
  // write no CREATE of their own.
  const s64 loads = schedule_cart_loads_for_item_type(player, cart, item_type, CART_SLOT_CAPACITY, id);
  if (!record_task_tree_committed_change(id, Op::CREATE, 1)) {
    log_error(TASKS, "trade.run publication failed task=% cart=% exchange=%", id, cart_key(cart), exchange->block.id);
  }
  log_info(TASKS, "trade.run queued task=% cart=% exchange=% pos=% loads=%", id, cart_key(cart), exchange->block.id,
           exchange->block.pos, loads);
  return run;
}

s64 schedule_cart_loads_for_item_type(Player* player, Cart* cart, const Type_Info* item_type, s64 max_stacks,
                                      u64 parent_id) {
  if (!player || !cart) return 0;
  // Settled once before the loop. With a capacity of 8, five stacks aboard and max_stacks 4 it is
  // 3; a full cart or a max_stacks of 0 or less queues nothing.
  s64 limit = CART_SLOT_CAPACITY - cart_cargo_count(cart);
  if (max_stacks < limit) limit = max_stacks;
  Array<u64> chosen;
  chosen.allocator = temporary_allocator();
  s64 queued = 0;
  while (queued < limit) {
    // Queueing a load does not reserve its stack, so the ids already taken are passed as
    // exclusions; otherwise the search could return the same stack each time.
    const Item_Search_Result found = find_best_stack(item_type, world_tile{cart_tile(cart)}, 1, false, chosen);
    if (!found.found) break;
    ItemStack* stack = get_item_raw(found.id);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) break;
    // A refusal ends the loop instead of moving on: the refused id is not in chosen, so another
    // search would run with the same arguments.
    if (!schedule_cart_load_transaction(player, stack, cart, parent_id)) break;
    array_add(chosen, found.id);
    queued++;
  }
  return queued;
}

CartLoadTask* schedule_cart_load_transaction(Player* player, ItemStack* stack, Cart* cart, u64 parent_id) {
  if (!player || !stack || !cart || stack->id == 0 || stack->count < 1) return nullptr;
  if (has_flag(stack->state, ITEM_STATE::DESTROYED) || has_flag(stack->state, ITEM_STATE::RESERVED)) return nullptr;
  if (!owns_cart(player, cart) || cart_cargo_count(cart) >= CART_SLOT_CAPACITY) return nullptr;
  CartLoadTask* load = cart_add_load_task_unpublished(stack->item_type, stack->id, cart_key(cart), cart_tile(cart),
                                                      player_key(player), parent_id);
  if (!load) return nullptr;
  // A child is covered by its run's tree entry; a lone load is a tree of its own.
  if (parent_id == 0) {
    const u64 id = task_id_of(load->task);
    if (!record_task_tree_committed_change(id, Op::CREATE, 1)) {
      log_error(TASKS, "cart.load publication failed task=% cart=% item=% parent=% item_ok=% task_ok=%", id,
                cart_key(cart), stack->id, parent_id, true, false);
    }
  }
  return load;
}

CartLoadTask* cart_add_load_task_unpublished(const Type_Info* item_type, u64 itemid, u64 cartid, vec2l location,
                                             u64 owner_id, u64 parent_id) {
  // Zero is refused for these three ids but has a meaning for parent_id, where it makes the load a
  // root.
  if (cartid == 0 || itemid == 0 || owner_id == 0) return nullptr;
  CartLoadTask record{};
  init_task(&record.task, &task_manager, owner_id, parent_id);
  record.task.location = world_tile{location};
  record.haul_state = HAUL_STATE::START;
  record.has_found_item = true;
  record.itemid = item_id{itemid};
  record.cartid = entity_id{cartid};
  record.item_type = item_type;
  if (parent_id != 0) return task_add_child(&task_manager, parent_id, record);
  return task_add_root(&task_manager, record);
}
