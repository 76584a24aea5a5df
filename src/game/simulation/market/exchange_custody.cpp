// Custody of holdings at an exchange (see exchange_custody.h).
#include "game/simulation/market/exchange_custody.h"

#include "engine/assert.h"
#include "game/simulation/market/exchange_market.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/simulation_tick.h"

namespace {

bool holds(const ItemStack* stack, u64 owner_id, const Type_Info* item_type) {
  return stack && stack->owner_id == owner_id && stack->item_type == item_type;
}
bool is_free(const ItemStack* stack, u64 owner_id, const Type_Info* item_type) {
  return holds(stack, owner_id, item_type) && stack->state == ITEM_STATE::NONE;
}
bool is_reserved(const ItemStack* stack, u64 owner_id, const Type_Info* item_type) {
  return holds(stack, owner_id, item_type) && has_flag(stack->state, ITEM_STATE::RESERVED) &&
         !has_flag(stack->state, ITEM_STATE::DESTROYED);
}

// The first matching stack in slot order. Pointers into a pool die when the pool grows, so
// every step looks its stack up again.
ItemStack* first_stack(Exchange* exchange, u64 owner_id, const Type_Info* item_type, bool reserved) {
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    ItemStack* stack = slot_get_stack(&slot);
    if (reserved ? is_reserved(stack, owner_id, item_type) : is_free(stack, owner_id, item_type)) return stack;
  }
  return nullptr;
}

ItemOwner custody_owner(const Exchange* exchange) { return make_exchange_owner(exchange->block.id); }

// New stacks can be attached here: the exchange's unit pool and slot storage both resolve.
// Checked before a change that may need a new stack, so such a change never stops half-way.
bool custody_can_attach(const Exchange* exchange) {
  u64 pool_id = 0;
  const ItemOwner owner = custody_owner(exchange);
  return item_pool_id_for_owner(owner, world_tile{exchange->block.pos}, false, &pool_id) && get_item_pool(pool_id) &&
         resolve_item_slot_storage(owner);
}

ItemSpawnResult attach_new_stack(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount,
                                 ITEM_STATE state) {
  ItemStack stack;
  init_stack(&stack, allocate_item_id(game_simulation.runtime.persistent_id_allocator), item_type, amount, owner_id);
  stack.state = state;
  stack.finance_sequence = 0;
  return attach_item_stack_mutation(&stack, custody_owner(exchange), world_tile{exchange->block.pos}, 0, true);
}

void change_stack(ItemStack* stack, CommittedWorldOperation operation) {
  advance_item_revision(stack);
  publish_exchange_item_change(stack, operation);
}

// Splits `amount` off the stack `source_id` into a new stack of the given state.
bool split_stack(Exchange* exchange, u64 source_id, s64 amount, ITEM_STATE state, const char* publication_failed,
                 const char* vanished) {
  ItemStack* source = get_item_raw(source_id);
  const ItemSpawnResult result = attach_new_stack(exchange, source->owner_id, source->item_type, amount, state);
  if (!result.ok) return false;
  quorls_assert(record_item_spawn_committed_change(result), publication_failed, result.id);
  source = get_item_raw(source_id);
  quorls_assert(source, vanished, source_id);
  if (!source) return false;
  source->count -= amount;
  change_stack(source, CommittedWorldOperation::UPDATE);
  return true;
}

}  // namespace

s64 exchange_asset_amount(const Exchange* exchange, u64 owner_id, const Type_Info* item_type, bool reserved) {
  if (!exchange) return 0;
  s64 sum = 0;
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    if (!holds(stack, owner_id, item_type) || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
    if (has_flag(stack->state, ITEM_STATE::RESERVED) != reserved) continue;
    if (__builtin_add_overflow(sum, stack->count, &sum)) return INT64_MAX;
  }
  return sum;
}

void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation) {
  quorls_assert(stack, "exchange item publication requires a live stack");
  if (!stack) return;
  quorls_assert(record_item_committed_change(stack, operation), "exchange item publication failed stack=% operation=%",
                stack->id, operation);
}

bool reserve_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) {
  if (!exchange || amount <= 0) return false;
  if (exchange_asset_amount(exchange, owner_id, item_type, false) < amount) return false;
  if (!custody_can_attach(exchange)) return false;
  s64 remaining = amount;
  while (remaining > 0) {
    ItemStack* stack = first_stack(exchange, owner_id, item_type, false);
    if (!stack) return false;
    if (stack->count <= remaining) {
      stack->state = stack->state | ITEM_STATE::RESERVED;
      remaining -= stack->count;
      change_stack(stack, CommittedWorldOperation::UPDATE);
      continue;
    }
    if (!split_stack(exchange, stack->id, remaining, ITEM_STATE::RESERVED, "exchange reserved stack publication failed stack=%",
                     "exchange source stack % vanished during reservation")) {
      return false;
    }
    remaining = 0;
  }
  record_exchange_assets_changed(exchange, owner_id);
  return true;
}

bool release_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) {
  if (!exchange || amount < 0) return false;
  if (exchange_asset_amount(exchange, owner_id, item_type, true) < amount) return false;
  if (!custody_can_attach(exchange)) return false;
  s64 remaining = amount;
  while (remaining > 0) {
    ItemStack* stack = first_stack(exchange, owner_id, item_type, true);
    if (!stack) return false;
    if (remaining < stack->count) {
      if (!split_stack(exchange, stack->id, remaining, ITEM_STATE::NONE, "exchange released stack publication failed stack=%",
                       "exchange source stack % vanished during release")) {
        return false;
      }
      break;
    }
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    remaining -= stack->count;
    change_stack(stack, CommittedWorldOperation::UPDATE);
  }
  record_exchange_assets_changed(exchange, owner_id);
  return true;
}

bool consume_reserved_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) {
  if (!exchange || amount < 0) return false;
  if (exchange_asset_amount(exchange, owner_id, item_type, true) < amount) return false;
  s64 remaining = amount;
  while (remaining > 0) {
    ItemStack* stack = first_stack(exchange, owner_id, item_type, true);
    if (!stack) return false;
    if (remaining < stack->count) {
      stack->count -= remaining;
      change_stack(stack, CommittedWorldOperation::UPDATE);
      break;
    }
    stack->state = stack->state | ITEM_STATE::DESTROYED;
    remaining -= stack->count;
    change_stack(stack, CommittedWorldOperation::DESTROY);
  }
  record_exchange_assets_changed(exchange, owner_id);
  return true;
}

bool credit_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) {
  if (!exchange || amount < 0) return false;
  if (amount == 0) return true;
  ItemStack* stack = first_stack(exchange, owner_id, item_type, false);
  s64 sum = 0;
  // A stack that cannot take the whole amount leaves it to a new stack beside it.
  if (stack && !__builtin_add_overflow(stack->count, amount, &sum)) {
    stack->count = sum;
    change_stack(stack, CommittedWorldOperation::UPDATE);
  } else {
    const ItemSpawnResult result = attach_new_stack(exchange, owner_id, item_type, amount, ITEM_STATE::NONE);
    if (!result.ok) return false;
    quorls_assert(record_item_spawn_committed_change(result), "exchange credited stack publication failed stack=%",
                  result.id);
  }
  record_exchange_assets_changed(exchange, owner_id);
  return true;
}

bool settle_exchange_fill(Exchange* exchange, const Type_Info* item_type, u64 buyer_id, u64 seller_id, s64 bid_price,
                          s64 trade_price, s64 volume) {
  if (!exchange || volume <= 0 || trade_price <= 0 || trade_price > bid_price) return false;
  s64 paid = 0;
  s64 proceeds = 0;
  if (__builtin_mul_overflow(bid_price, volume, &paid) || __builtin_mul_overflow(trade_price, volume, &proceeds)) {
    return false;
  }
  const s64 refund = paid - proceeds;
  if (exchange_asset_amount(exchange, buyer_id, &type_info_Gold, true) < paid) return false;
  if (exchange_asset_amount(exchange, seller_id, item_type, true) < volume) return false;
  if (!custody_can_attach(exchange)) return false;
  // With the checks above none of these can refuse; a refusal now is a broken invariant.
  const bool settled = consume_reserved_exchange_asset(exchange, buyer_id, &type_info_Gold, paid) &&
                       consume_reserved_exchange_asset(exchange, seller_id, item_type, volume) &&
                       credit_exchange_asset(exchange, seller_id, &type_info_Gold, proceeds) &&
                       credit_exchange_asset(exchange, buyer_id, &type_info_Gold, refund) &&
                       credit_exchange_asset(exchange, buyer_id, item_type, volume);
  quorls_assert(settled, "exchange settlement stopped half-way exchange=% buyer=% seller=%", exchange->block.id,
                buyer_id, seller_id);
  return settled;
}
