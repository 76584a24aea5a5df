// Custody of holdings at an exchange (see exchange_custody.h).
#include "game/simulation/market/exchange_custody.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/simulation/market/exchange_market.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_lifecycle.h"

namespace {

// Keeps what owners hold in an exchange's slots as free or reserved stacks, where the reserved
// ones back orders and pending withdrawals. The reserve, release and consume operations check the
// total first, then change one stack after another through first_stack, recording each change and
// at the end one change of the owner's assets. settle_exchange_fill chains consume and credit into
// one trade. After a restore, mend_exchange_custody compares the reserved amounts with what the
// orders and withdrawals need and corrects the difference.
bool holds(const ItemStack* stack, u64 owner_id, const Type_Info* item_type) {
  return stack && stack->owner_id == owner_id && stack->item_type == item_type;
}
// Free means no flag at all, while reserved tests for its flag. A stack that carries only some
// other flag is neither, and no operation here picks it.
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
  // The search starts at the first slot each time. The loops that call it end only because every
  // step changes the stack so that it no longer matches, or leaves the loop.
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

// Attaches the stack but does not record it as a committed change; the caller must do that with
// the returned result, as split_stack and credit_exchange_asset do.
ItemSpawnResult attach_new_stack(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount,
                                 ITEM_STATE state) {
  ItemStack stack;
  init_stack(&stack, allocate_item_id(game_simulation.runtime.persistent_id_allocator), item_type, amount, owner_id);
  stack.state = state;
  stack.finance_sequence = 0;
  return attach_item_stack_mutation(&stack, custody_owner(exchange), world_tile{exchange->block.pos}, 0, true);
}

// Set the count and the state before calling this: the revision is raised and the change recorded
// from the stack as it stands.
void change_stack(ItemStack* stack, CommittedWorldOperation operation) {
  advance_item_revision(stack);
  publish_exchange_item_change(stack, operation);
}

// Splits `amount` off the stack `source_id` into a new stack of the given state.
bool split_stack(Exchange* exchange, u64 source_id, s64 amount, ITEM_STATE state, const char* publication_failed,
                 const char* vanished) {
  // The amount must be below the source's count, so both parts stay positive: 4 split off a stack
  // of 10 leaves 6.
  ItemStack* source = get_item_raw(source_id);
  const ItemSpawnResult result = attach_new_stack(exchange, source->owner_id, source->item_type, amount, state);
  // The source has not been touched yet, so a refused attach leaves the holding as it was.
  if (!result.ok) return false;
  quorls_assert(record_item_spawn_committed_change(result), publication_failed, result.id);
  // The attach may have grown the pool, so the earlier pointer is dropped and the source found
  // again by id.
  source = get_item_raw(source_id);
  quorls_assert(source, vanished, source_id);
  if (!source) return false;
  source->count -= amount;
  change_stack(source, CommittedWorldOperation::UPDATE);
  return true;
}

}  // namespace

void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation) {
  quorls_assert(stack, "exchange item publication requires a live stack");
  if (!stack) return;
  quorls_assert(record_item_committed_change(stack, operation), "exchange item publication failed stack=% operation=%",
                stack->id, operation);
}

bool reserve_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) {
  // Zero is refused here, while release, consume and credit accept it; cancelling an emptied
  // withdrawal relies on a release of 0.
  if (!exchange || amount <= 0) return false;
  // A shortage is found before the first stack changes, so it leaves nothing half reserved.
  if (exchange_asset_amount(exchange, owner_id, item_type, false) < amount) return false;
  if (!custody_can_attach(exchange)) return false;
  s64 remaining = amount;
  while (remaining > 0) {
    ItemStack* stack = first_stack(exchange, owner_id, item_type, false);
    if (!stack) return false;
    // Whole stacks are flagged and only the last one is split: to reserve 7 from free stacks of 5
    // and 8, the 5 is flagged, then 2 are split off the 8 and 6 stay free.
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
    // Strictly less: a stack that matches the rest exactly is freed whole below, with no split. To
    // release 7 from reserved stacks of 5 and 8, the 5 is freed, 2 are split off as free and 6
    // stay reserved.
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
  // There is no custody_can_attach test as in the other operations, because consuming only lowers
  // counts or destroys stacks and never needs a new one.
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
    // The count stays on the destroyed stack and is read in the next line; the flag alone keeps
    // first_stack from finding the stack again.
    stack->state = stack->state | ITEM_STATE::DESTROYED;
    remaining -= stack->count;
    change_stack(stack, CommittedWorldOperation::DESTROY);
  }
  record_exchange_assets_changed(exchange, owner_id);
  return true;
}

bool credit_exchange_asset(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 amount) {
  if (!exchange || amount < 0) return false;
  // A fill at exactly the bid price has a refund of 0, which must count as success and should not
  // create an empty stack.
  if (amount == 0) return true;
  // Only the first free stack is tried for merging, so an owner can come to have several free
  // stacks of one kind.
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
  // A trade price above the bid would make the refund negative; equal prices are fine.
  if (!exchange || volume <= 0 || trade_price <= 0 || trade_price > bid_price) return false;
  s64 paid = 0;
  s64 proceeds = 0;
  if (__builtin_mul_overflow(bid_price, volume, &paid) || __builtin_mul_overflow(trade_price, volume, &proceeds)) {
    return false;
  }
  // The buyer reserved gold at the bid price and gets the difference back. With a bid of 12, a
  // trade at 10 and volume 5, 60 is consumed, 50 goes to the seller and 10 returns, so no gold
  // appears or disappears.
  const s64 refund = paid - proceeds;
  // Both sides and the storage are checked before the first change, because the steps below are
  // not undone when a later one refuses.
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

// ---- the mend after a restore

namespace {

// What one owner should have reserved of one kind: the sum of orders and withdrawals is the target
// that the mend compares with the stacks.
struct Custody_Tally {
  s64 orders = 0;
  s64 withdrawals = 0;
  std::vector<ExchangeWithdrawTask*> pending;  // oldest first
};

using Custody_Key = std::pair<u64, const Type_Info*>;

// Finished and cancelled tasks no longer claim anything. The cast relies on the type test and on
// the task member standing at the start of ExchangeWithdrawTask.
bool pending_withdrawal_here(const Task& task, u64 exchange_id) {
  if (task.state == TASK_STATE::COMPLETED || task.state == TASK_STATE::CANCELLED) return false;
  const auto* withdraw = task_is<ExchangeWithdrawTask>(&task) ? reinterpret_cast<const ExchangeWithdrawTask*>(&task)
                                                              : nullptr;
  return withdraw && static_cast<u64>(withdraw->exchangeid) == exchange_id;
}

std::map<Custody_Key, Custody_Tally> tally_exchange(Exchange* exchange) {
  std::map<Custody_Key, Custody_Tally> tally;
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    // The bare lookup creates an empty entry on purpose: an owner with reserved stacks but no
    // order or withdrawal is then visited too, and the surplus is released.
    if (stack && !has_flag(stack->state, ITEM_STATE::DESTROYED)) tally[{stack->owner_id, stack->item_type}];
  }
  if (BidOrderTable* bids = exchange_bid_table(exchange)) {
    for (auto& entry : bids->orders) {
      const BidOrder* bid = entry.value;
      // A removed order waits only for its row's delete; its backing is already gone.
      if (bid->removed) continue;
      // A bid is backed by gold at its full limit, 5 units at 12 by 60 gold, while an ask below is
      // backed by the goods themselves.
      tally[{bid->order.owner_id, &type_info_Gold}].orders += bid->order.price * bid->order.volume;
    }
  }
  if (AskOrderTable* asks = exchange_ask_table(exchange)) {
    for (auto& entry : asks->orders) {
      const AskOrder* ask = entry.value;
      if (ask->removed) continue;
      tally[{ask->order.owner_id, ask->order.item_type}].orders += ask->order.volume;
    }
  }
  if (task_manager.tasks) {
    const u64 exchange_id = exchange->block.id;
    for_each_stored_task(*task_manager.tasks, [&](Task& task) {
      if (!pending_withdrawal_here(task, exchange_id)) return;
      auto* withdraw = reinterpret_cast<ExchangeWithdrawTask*>(&task);
      const Type_Info* kind = item_name_to_type(withdraw->item_type_name.view());
      Custody_Tally& entry = tally[{static_cast<u64>(task.owner_id), kind}];
      // A negative amount counts as 0, the same clamp shrink_withdrawals uses, so both agree on
      // how much can be taken.
      entry.withdrawals += std::max<s64>(withdraw->amount, 0);
      entry.pending.push_back(withdraw);
    });
  }
  for (auto& [key, entry] : tally) {
    // Lower task ids count as older. shrink_withdrawals walks from the back, so the withdrawals
    // with the highest ids lose their goods first.
    std::sort(entry.pending.begin(), entry.pending.end(),
              [](const ExchangeWithdrawTask* a, const ExchangeWithdrawTask* b) {
                return static_cast<u64>(a->task.id) < static_cast<u64>(b->task.id);
              });
  }
  return tally;
}

// Takes `shortfall` off the newest withdrawals; one left with nothing is cancelled (its release
// of 0 frees nothing that backs something else). Answers what could not be taken.
s64 shrink_withdrawals(std::vector<ExchangeWithdrawTask*>& pending, s64 shortfall) {
  // Cancelling may move tasks in storage, so the ids are collected and looked up again.
  std::vector<u64> emptied;
  // With amounts 4, 6 and 5 from oldest to newest and a shortfall of 8, the 5 falls to 0, the 6 to
  // 3, the 4 stays and the answer is 0.
  for (auto it = pending.rbegin(); it != pending.rend() && shortfall > 0; ++it) {
    ExchangeWithdrawTask* withdraw = *it;
    const s64 cut = std::min(shortfall, std::max<s64>(withdraw->amount, 0));
    withdraw->amount -= cut;
    shortfall -= cut;
    if (withdraw->amount <= 0) {
      withdraw->amount = 0;
      emptied.push_back(static_cast<u64>(withdraw->task.id));
    } else {
      // Only a withdrawal that goes on is recorded here; an emptied one goes through task_cancel
      // below.
      const bool recorded = record_task_committed_change(&withdraw->task, CommittedWorldOperation::UPDATE,
                                                         static_cast<u64>(withdraw->task.assigned_quorl_id), false);
      quorls_assert(recorded, "exchange withdrawal shrink publication failed task=%", task_id_of(withdraw->task));
    }
  }
  for (u64 id : emptied) {
    if (Task* task = get_task(id)) task_cancel(task, "exchange custody lost its backing", 0);
  }
  return shortfall;
}

}  // namespace

// Follows the same rule as the orders part of tally_exchange, for one owner and kind and without
// the withdrawals. A change to how orders are backed has to be made in both.
s64 exchange_order_backing(Exchange* exchange, u64 owner_id, const Type_Info* item_type) {
  if (!exchange) return 0;
  s64 backing = 0;
  if (item_type == &type_info_Gold) {
    if (BidOrderTable* bids = exchange_bid_table(exchange)) {
      for (auto& entry : bids->orders) {
        const BidOrder* bid = entry.value;
        if (!bid->removed && bid->order.owner_id == owner_id) backing += bid->order.price * bid->order.volume;
      }
    }
    return backing;
  }
  if (AskOrderTable* asks = exchange_ask_table(exchange)) {
    for (auto& entry : asks->orders) {
      const AskOrder* ask = entry.value;
      if (!ask->removed && ask->order.owner_id == owner_id && ask->order.item_type == item_type) {
        backing += ask->order.volume;
      }
    }
  }
  return backing;
}

// Answers how many pairs of owner and kind were out of balance; 0 means nothing was changed or
// logged. Orders take precedence: a shortage is met from free stock first, then by cutting
// withdrawals, and the orders themselves are not altered.
s64 mend_exchange_custody(Exchange* exchange) {
  if (!exchange) return 0;
  s64 mended = 0;
  std::map<Custody_Key, Custody_Tally> tally = tally_exchange(exchange);
  for (auto& [key, entry] : tally) {
    const auto [owner_id, kind] = key;
    // Without a kind there are no stacks to compare, so the entry is skipped and not counted.
    if (!kind) continue;
    const s64 reserved = exchange_asset_amount(exchange, owner_id, kind, true);
    const s64 free = exchange_asset_amount(exchange, owner_id, kind, false);
    const s64 backed = entry.orders + entry.withdrawals;
    if (reserved == backed) continue;
    s64 reserved_now = reserved;
    s64 withdrawals_now = entry.withdrawals;
    if (reserved < backed) {
      // With orders 30, withdrawals 20, reserved 35 and free 5, the target is 50: the free 5 are
      // reserved, 10 are still missing, the withdrawals shrink to 10, and the reserved 40 then
      // match 30 plus 10.
      const s64 take = std::min(backed - reserved, free);
      // When the reservation is refused, reserved_now stays as it was and the withdrawals carry
      // the whole shortage.
      if (take > 0 && reserve_exchange_asset(exchange, owner_id, kind, take)) reserved_now += take;
      if (reserved_now < backed) {
        const s64 missing = backed - reserved_now;
        // Capped at what the withdrawals hold; a shortage beyond that falls on the orders and
        // shows in the check at the end of the loop.
        const s64 left = shrink_withdrawals(entry.pending, std::min(missing, entry.withdrawals));
        withdrawals_now -= std::min(missing, entry.withdrawals) - left;
      }
    } else if (release_exchange_asset(exchange, owner_id, kind, reserved - backed)) {
      reserved_now = backed;
    }
    // Counts the mismatch even when it could not be fully corrected.
    mended++;
    log_warning(Log_Subsystem::ECONOMY,
                "exchange.custody mended exchange=% owner=% kind=% reserved=% orders=% withdrawals=% free=% "
                "reserved_now=% withdrawals_now=%",
                exchange->block.id, owner_id, kind->name, reserved, entry.orders, entry.withdrawals, free,
                exchange_asset_amount(exchange, owner_id, kind, true), withdrawals_now);
    // Measured again from the stacks, since cancelled withdrawals and refused steps may have left
    // another amount than the one computed. Orders without enough backing stay open and are
    // reported as an error.
    if (exchange_asset_amount(exchange, owner_id, kind, true) < entry.orders) {
      log_error(Log_Subsystem::ECONOMY, "exchange.custody orders unbacked exchange=% owner=% kind=% reserved=% orders=%",
                exchange->block.id, owner_id, kind->name, exchange_asset_amount(exchange, owner_id, kind, true),
                entry.orders);
    }
  }
  return mended;
}
