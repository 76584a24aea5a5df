// Holdings at an exchange (see exchange_holdings.h).
#include "game/domain/exchange_holdings.h"

#include <cstdint>

#include "game/item/item_pool.h"

// Walks the exchange's slots once and adds up the stacks that match owner, kind and RESERVED flag.
// Free and reserved holdings are separate sums, so a total takes two calls.
s64 exchange_asset_amount(const Exchange* exchange, u64 owner_id, const Type_Info* item_type, bool reserved) {
  if (!exchange) return 0;
  s64 sum = 0;
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    if (!stack || stack->owner_id != owner_id || stack->item_type != item_type) continue;
    if (has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
    if (has_flag(stack->state, ITEM_STATE::RESERVED) != reserved) continue;
    // Returns at once on overflow, because the builtin leaves a wrapped value in sum.
    if (__builtin_add_overflow(sum, stack->count, &sum)) return INT64_MAX;
  }
  return sum;
}
