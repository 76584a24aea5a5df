// Gold taken from a player's goods for loan payments (see item_runtime.h).
#include <algorithm>

#include "engine/assert.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_runtime.h"

namespace {
// Takes gold in two passes. The first scans the economy's holdings and gathers the ids of
// candidate stacks in temporary storage; the second looks each one up in the item runtime, checks
// it again and takes from it until the amount is met. Each touched stack is recorded before the
// next is tried.
struct Gold_Scan {
  u64 owner_id = 0;
  Array<u64> ids;
};

void collect_gold(Gold_Scan* scan, const EconomyHolding& holding) {
  if (holding.count <= 0 || holding.owner_id != scan->owner_id || holding.item_type != &type_info_Gold) return;
  if (has_flag(holding.state, ITEM_STATE::DESTROYED) || has_flag(holding.state, ITEM_STATE::RESERVED)) return;
  array_add(scan->ids, holding.id);
}
}  // namespace

s64 consume_gold_from_owner(u64 owner_id, s64 amount) {
  if (owner_id == 0 || amount <= 0) return 0;
  Gold_Scan scan;
  scan.owner_id = owner_id;
  scan.ids.allocator = temporary_allocator();
  for (const auto& entry : economy_runtime.holdings) collect_gold(&scan, entry.value);
  // The oldest stacks are spent first.
  std::sort(scan.ids.begin(), scan.ids.end());
  s64 collected = 0;
  for (u64 id : scan.ids) {
    if (collected >= amount) break;
    ItemStack* stack = get_item_raw(id);
    const ItemSlot* slot = get_item_slot(id);
    // The holding only names a candidate; the stack and its slot decide. A reservation on either
    // one rules the stack out.
    if (!stack || !slot || has_flag(slot->state, ITEM_SLOT_STATE::RESERVED)) continue;
    if (has_flag(stack->state, ITEM_STATE::DESTROYED) || has_flag(stack->state, ITEM_STATE::RESERVED)) continue;
    const s64 need = amount - collected;
    CommittedWorldOperation operation = CommittedWorldOperation::UPDATE;
    // For an amount of 50 and stacks of 30 then 40, the first is used up, leaving a need of 20,
    // and the second drops to 20. A stack that exactly equals the need is destroyed.
    if (need < stack->count) {
      stack->count -= need;
      collected = amount;
    } else {
      stack->state = stack->state | ITEM_STATE::DESTROYED;
      operation = CommittedWorldOperation::DESTROY;
      collected += stack->count;
    }
    advance_item_revision(stack);
    quorls_assert(record_item_committed_change(stack, operation),
                  "loan gold collection publication failed owner=% stack=%", owner_id, id);
  }
  return collected;
}
