// Read-only item lookups and amounts (see item_pool.h).
#include "game/item/item_pool.h"

// Turns a stack id into its stack, slot, holder or tile, and sums amounts over a holder's slots or
// a whole pool. The locator gives the pool and index, where the stack lies; the placement at the
// same index leads to the slot, and the slot's own pool fields lead back to the stack. Indices are
// range checked, and stack and slot lookups also compare ids, so a stale link gives null. Returned
// pointers point into the arrays, where a later removal may put a different stack or slot.
ItemStack* get_item_raw(u64 id) {
  ItemLocator locator;
  if (!get_item_locator(id, &locator)) return nullptr;
  ItemPool* pool = get_item_pool(locator.pool_id);
  if (!pool || locator.stack_index < 0 || locator.stack_index >= pool->stacks.count) return nullptr;
  ItemStack* stack = &pool->stacks[locator.stack_index];
  return stack->id == id ? stack : nullptr;
}

ItemStack* get_item(u64 id) {
  ItemStack* stack = get_item_raw(id);
  return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) ? stack : nullptr;
}

// Works for DESTROYED stacks too, which lets the mutations reach slots that get_item_slot hides.
ItemSlot* get_item_slot_raw(u64 id) {
  ItemLocator locator;
  if (!get_item_locator(id, &locator)) return nullptr;
  ItemPool* pool = get_item_pool(locator.pool_id);
  if (!pool || locator.stack_index < 0 || locator.stack_index >= pool->placements.count) return nullptr;
  const ItemPlacement& placement = pool->placements[locator.stack_index];
  ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
  if (!storage || placement.slot_index < 0 || placement.slot_index >= storage->slots.count) return nullptr;
  ItemSlot* slot = &storage->slots[placement.slot_index];
  return slot->stack_id == id ? slot : nullptr;
}

// The state lives on the stack, not on the slot, so the stack is looked up first as a filter.
ItemSlot* get_item_slot(u64 id) { return get_item(id) ? get_item_slot_raw(id) : nullptr; }

// On failure out holds a default owner, not its earlier value. A DESTROYED stack still reports its
// holder.
bool get_item_owner(u64 id, ItemOwner* out) {
  *out = ItemOwner{};
  ItemLocator locator;
  if (!get_item_locator(id, &locator)) return false;
  const ItemPool* pool = get_item_pool(locator.pool_id);
  if (!pool || locator.stack_index < 0 || locator.stack_index >= pool->placements.count) return false;
  *out = pool->placements[locator.stack_index].owner;
  return true;
}

namespace {
bool pos_of(const ItemSlot* slot, world_tile* out) {
  *out = world_tile{};
  if (!slot) return false;
  *out = slot->pos;
  return true;
}
}  // namespace

bool get_item_pos_raw(u64 id, world_tile* out) { return pos_of(get_item_slot_raw(id), out); }
bool get_item_pos(u64 id, world_tile* out) { return pos_of(get_item_slot(id), out); }

// Follows the slot's own pool fields, not the locator. A stack_id of 0 marks a slot without a
// stack.
ItemStack* slot_get_stack(const ItemSlot* slot) {
  if (!slot || slot->stack_id == 0) return nullptr;
  ItemPool* pool = get_item_pool(slot->pool_id);
  if (!pool || slot->pool_index < 0 || slot->pool_index >= pool->stacks.count) return nullptr;
  ItemStack* stack = &pool->stacks[slot->pool_index];
  return stack->id == slot->stack_id ? stack : nullptr;
}

s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, const Type_Info* item_type) {
  if (!storage) return 0;
  s64 sum = 0;
  for (const ItemSlot& slot : storage->slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    if (stack && stack->item_type == item_type && !has_flag(stack->state, ITEM_STATE::DESTROYED)) sum += stack->count;
  }
  return sum;
}

// Amount of one item type in a pool after filtering by owner, location and reservation. DESTROYED
// stacks do not count.
s64 item_amount_in_pool(const ItemPool* pool, u64 owner_id, bool filter_owner, const Type_Info* item_type,
                        ITEM_LOCATION locations, ITEM_RESERVATION reservation) {
  if (!pool) return 0;
  s64 sum = 0;
  for (s64 i = 0; i < pool->stacks.count; i++) {
    const ItemStack& stack = pool->stacks[i];
    if (has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
    // owner_id is a field of the stack, separate from the holder in its placement, which decides
    // the location below.
    if (filter_owner && stack.owner_id != owner_id) continue;
    if (stack.item_type != item_type || i >= pool->placements.count) continue;
    // locations is a bit set, so one call can cover several kinds of holder.
    if ((item_location(pool->placements[i].owner) & locations) == ITEM_LOCATION{}) continue;
    const bool reserved = has_flag(stack.state, ITEM_STATE::RESERVED);
    // A reservation value other than AVAILABLE or RESERVED lets both sorts through.
    if (reservation == ITEM_RESERVATION::AVAILABLE && reserved) continue;
    if (reservation == ITEM_RESERVATION::RESERVED && !reserved) continue;
    sum += stack.count;
  }
  return sum;
}
