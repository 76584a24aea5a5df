// Taking items out of a holder's slots (see item_runtime.h).
#include "game/simulation/inventory/item_runtime.h"

// Drains matching stacks slot by slot, lowering `amount` as it goes; reaching zero ends the loop.
// Each stack's count, state and revision are copied before it is altered, so `changes` describes
// it as it was.
s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, const Type_Info* item_type, s64 amount,
                                     Array<ItemConsumptionChange>* changes) {
  if (!storage || storage->slots.count == 0 || amount <= 0) return 0;
  s64 total = 0;
  for (s64 i = 0; i < storage->slots.count && amount > 0; i++) {
    ItemStack* stack = slot_get_stack(&storage->slots[i]);
    // RESERVED is not tested, so a reserved stack is consumed like any other.
    if (!stack || stack->item_type != item_type || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
    ItemConsumptionChange change;
    change.id = stack->id;
    change.previous_count = stack->count;
    change.previous_state = stack->state;
    change.previous_revision = stack->revision;
    // With 10 wanted and stacks of 4 and 9, the first is used up, 6 remain wanted, and the second
    // keeps 3; the total is 10.
    if (amount < stack->count) {
      stack->count -= amount;
      change.operation = CommittedWorldOperation::UPDATE;
      total += amount;
      amount = 0;
    } else {
      // A used-up stack keeps its count and slot until the pending-destroy step removes it.
      stack->state = stack->state | ITEM_STATE::DESTROYED;
      change.operation = CommittedWorldOperation::DESTROY;
      total += change.previous_count;
      amount -= change.previous_count;
    }
    advance_item_revision(stack);
    if (changes) array_add(*changes, change);
  }
  return total;
}
