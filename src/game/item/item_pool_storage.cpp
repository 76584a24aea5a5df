// Adding and removing stacks and slots, and the pool consistency check (see item_pool.h).
#include <atomic>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/item/item_pool.h"

namespace {
// Atomic because worker threads may read it while checking their pools. Relaxed order is enough,
// as the flag publishes no other data.
std::atomic<bool> validation_enabled{true};

// A worker may change only its own unit's pool.
bool pool_forbidden_here(u64 pool_id) {
  // Off a worker thread this gives false, so any pool may be changed there.
  u64 worker = 0;
  return item_worker_unit(&worker) && worker != pool_id;
}
const char* kind_name(const Type_Info* kind) {
  return kind ? kind->name : "none";
}
}  // namespace

// Appends the slot and nothing more; the caller must store the returned index in the stack's
// placement. A cart with 7 slots takes one more at index 7, and with 8 it gives -1 and stays
// unchanged.
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot) {
  if (!storage) return -1;
  if (slot.owner.kind == OWNER_KIND::ENTITY) {
    const Entity* entity = item_port_get_entity_raw(slot.owner.key);
    if (entity && entity->entity_type == type_of<Cart>() && storage->slots.count >= CART_ITEM_SLOT_LIMIT) return -1;
  }
  array_add(storage->slots, slot);
  return storage->slots.count - 1;
}

// Fills the hole with the last slot, so removal is quick but order is not kept: removing 0 from A,
// B, C leaves C, B. The removed stack's pool entry and placement are left for the caller to remove
// or rewrite.
bool item_slot_storage_remove(ItemOwner, ItemSlotStorage* storage, s64 slot_index) {
  if (!storage || slot_index < 0 || slot_index >= storage->slots.count) return false;
  const s64 last = storage->slots.count - 1;
  if (slot_index != last) {
    storage->slots[slot_index] = storage->slots[last];  // the moved slot keeps its own `index`
    const ItemSlot& moved = storage->slots[slot_index];
    ItemLocator locator;
    // The moved slot's stack still has the old last position in its placement. Without this
    // repair, lookups by id would miss the slot or find another one.
    if (moved.stack_id != 0 && get_item_locator(moved.stack_id, &locator)) {
      ItemPool* pool = get_item_pool(locator.pool_id);
      if (pool && locator.stack_index >= 0 && locator.stack_index < pool->placements.count) {
        pool->placements[locator.stack_index].slot_index = slot_index;
      }
    }
  }
  storage->slots.count--;
  return true;
}

// Stores a stack and ties the links together: the placement names the slot, the slot names the
// pool and index, and the locator maps the id to both. An id of 0 or one already stored is
// refused. Each false return comes before anything has been written, so a caller can retry or
// restore elsewhere.
bool item_pool_add(u64 pool_id, const ItemStack& stack, const ItemSlot& slot) {
  if (stack.id == 0 || get_item_raw(stack.id)) return false;
  if (pool_forbidden_here(pool_id)) return false;
  ItemPool* pool = get_item_pool(pool_id);
  ItemSlotStorage* storage = resolve_item_slot_storage(slot.owner);
  if (!pool || !storage) return false;
  ItemStack copy = stack;
  if (copy.revision == 0) copy.revision = 1;
  // The stack's index after the append: a pool of 4 gives k = 4. The slot needs it before the
  // stack is stored.
  const s64 k = pool->stacks.count;
  ItemSlot placed = slot;
  placed.stack_id = stack.id;
  placed.state = ITEM_SLOT_STATE::OCCUPIED;
  placed.pool_id = pool_id;
  placed.pool_index = k;
  // The slot goes in first because a full cart can refuse it; the pool is then still untouched.
  const s64 slot_index = item_slot_storage_add(storage, placed);
  if (slot_index < 0) return false;
  array_add(pool->stacks, copy);
  ItemPlacement placement;
  placement.owner = slot.owner;
  placement.slot_index = slot_index;
  // stacks and placements are parallel arrays, so both must grow by one before the check.
  array_add(pool->placements, placement);
  set_item_locator(stack.id, ItemLocator{pool_id, k});
  if (!item_pool_checked(pool_id)) {
    log_message(Log_Flags::ERROR, Log_Subsystem::ITEMS | LOG_SYNC,
                "item.pool add validation failed incoming_stack=% type=% owner=% pos=% slot_index=% stack_count=% "
                "pool=% pool_stack_index=%",
                stack.id, kind_name(stack.item_type), slot.owner, slot.pos, slot_index, stack.count, pool_id, k);
    quorls_assert(false, "");
  }
  return true;
}

// Repairs the link from a slot to its stack after the stack changed index in the pool. The stack
// and its placement must already be at stack_index; the slot itself stays where it is. An index
// out of range is ignored.
void update_moved_owner_slot(ItemPool* pool, s64 stack_index) {
  if (!pool || stack_index < 0 || stack_index >= pool->placements.count || stack_index >= pool->stacks.count) return;
  const ItemPlacement& placement = pool->placements[stack_index];
  ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
  if (!storage || placement.slot_index < 0 || placement.slot_index >= storage->slots.count) return;
  ItemSlot& slot = storage->slots[placement.slot_index];
  slot.pool_index = stack_index;
  slot.stack_id = pool->stacks[stack_index].id;
}

// Removes a stack, its placement and its locator, but not its slot: callers remove the slot
// beforehand or, as in a migration, point it at the new pool afterwards. The last entry fills the
// hole, so with 5 stacks, removing 1 moves the stack at 4 to 1, and indices held by callers may go
// stale.
bool item_pool_remove_at(u64 pool_id, s64 stack_index) {
  if (pool_forbidden_here(pool_id)) return false;
  ItemPool* pool = get_item_pool(pool_id);
  if (!pool || stack_index < 0 || stack_index >= pool->stacks.count) return false;
  quorls_assert(pool->stacks.count == pool->placements.count, "item pool % has % stacks but % placements", pool_id,
                pool->stacks.count, pool->placements.count);
  // Read now, because the entry is about to be overwritten.
  const u64 removed_id = pool->stacks[stack_index].id;
  const s64 last = pool->stacks.count - 1;
  if (stack_index != last) {
    // Stack and placement move as a pair, then the locator and the slot's pool_index follow.
    // Skipping one of them would leave the moved stack with a stale link.
    pool->stacks[stack_index] = pool->stacks[last];
    pool->placements[stack_index] = pool->placements[last];
    set_item_locator(pool->stacks[stack_index].id, ItemLocator{pool_id, stack_index});
    update_moved_owner_slot(pool, stack_index);
  }
  pool->stacks.count--;
  pool->placements.count--;
  remove_item_locator(removed_id);
  // True just when an entry was moved: after removing the last one, stack_index equals the new
  // count. It also catches a moved stack sharing the removed id, whose locator has just been
  // deleted.
  if (stack_index < pool->stacks.count) {
    const u64 survivor = pool->stacks[stack_index].id;
    ItemLocator locator;
    const bool found = get_item_locator(survivor, &locator);
    quorls_assert(found && locator.pool_id == pool_id && locator.stack_index == stack_index,
                  "item pool compaction left stale survivor locator stack=% pool=% expected_index=%", survivor, pool_id,
                  stack_index);
  }
  return true;
}

// Removes a stack completely: slot, pool entry and locator. The locator read at the start stays
// valid after the slot is gone, because removing a slot shifts other slots but no stacks. An
// unknown id gives false.
bool remove_item_from_owner(u64 id) {
  ItemLocator locator;
  if (!get_item_locator(id, &locator)) return false;
  ItemPool* pool = get_item_pool(locator.pool_id);
  if (!pool || locator.stack_index < 0 || locator.stack_index >= pool->placements.count) return false;
  const ItemPlacement placement = pool->placements[locator.stack_index];
  ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
  if (!storage) return false;
  // The slot goes first; the pool step cannot fail after the checks above except for a foreign
  // pool on a worker, which callers never pass.
  if (!item_slot_storage_remove(placement.owner, storage, placement.slot_index)) return false;
  if (!item_pool_remove_at(locator.pool_id, locator.stack_index)) return false;
  quorls_assert(item_pool_checked(locator.pool_id), "");
  return true;
}

void clear_item_slot_storage(ItemSlotStorage* storage) {
  if (!storage) return;
  // Works from the end, where removal normally has no other slot to move. A successful removal has
  // already lowered the count, so continue skips the manual decrement.
  while (storage->slots.count > 0) {
    const ItemSlot& last = storage->slots[storage->slots.count - 1];
    if (last.stack_id != 0 && remove_item_from_owner(last.stack_id)) continue;
    storage->slots.count--;
  }
}

bool validate_item_pool(u64 pool_id) { return validate_item_pool_from(pool_id, 0); }

// For each stack it follows the chain from locator to placement to slot and back to the pool
// index, and stops at the first break. A negative first_index starts at 0; one past the end checks
// just the pool and its counts.
bool validate_item_pool_from(u64 pool_id, s64 first_index) {
  const u32 flags = Log_Subsystem::ITEMS | LOG_SYNC;
  const ItemPool* pool = get_item_pool(pool_id);
  if (!pool) {
    log_error(flags, "item.pool invalid: missing pool pool=%", pool_id);
    return false;
  }
  // Must come before the loop, which indexes placements with stack indices.
  if (pool->stacks.count != pool->placements.count) {
    log_error(flags, "item.pool invalid: count mismatch pool=% stacks=% placements=%", pool_id, pool->stacks.count,
              pool->placements.count);
    return false;
  }
  for (s64 i = first_index < 0 ? 0 : first_index; i < pool->stacks.count; i++) {
    const ItemStack& stack = pool->stacks[i];
    const char* type = kind_name(stack.item_type);
    ItemLocator locator;
    if (!get_item_locator(stack.id, &locator)) {
      log_error(flags, "item.pool invalid: missing locator pool=% stack_index=% stack=% type=%", pool_id, i, stack.id,
                type);
      return false;
    }
    if (locator.pool_id != pool_id || locator.stack_index != i) {
      log_error(flags,
                "item.pool invalid: locator mismatch pool=% stack_index=% stack=% type=% locator_pool=% locator_index=%",
                pool_id, i, stack.id, type, locator.pool_id, locator.stack_index);
      return false;
    }
    const ItemPlacement& placement = pool->placements[i];
    const ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) {
      log_error(flags, "item.pool invalid: missing owner storage pool=% stack_index=% stack=% type=% owner=% slot_index=%",
                pool_id, i, stack.id, type, placement.owner, placement.slot_index);
      return false;
    }
    if (placement.slot_index < 0 || placement.slot_index >= storage->slots.count) {
      log_error(flags,
                "item.pool invalid: placement slot out of range pool=% stack_index=% stack=% type=% owner=% "
                "slot_index=% storage_slots=%",
                pool_id, i, stack.id, type, placement.owner, placement.slot_index, storage->slots.count);
      return false;
    }
    const ItemSlot& slot = storage->slots[placement.slot_index];
    // Closes the circle: the slot must name this very stack, pool and index. Slots that no
    // placement refers to are not examined, since the walk starts from the stacks.
    if (slot.stack_id != stack.id || slot.pool_id != pool_id || slot.pool_index != i) {
      log_error(flags,
                "item.pool invalid: slot backlink mismatch pool=% stack_index=% stack=% type=% owner=% slot_index=% "
                "slot_stack=% slot_pool=% slot_pool_index=% slot_state=% slot_pos=%",
                pool_id, i, stack.id, type, placement.owner, placement.slot_index, slot.stack_id, slot.pool_id,
                slot.pool_index, static_cast<u32>(slot.state), slot.pos);
      return false;
    }
  }
  return true;
}

void set_item_pool_validation(bool enabled) { validation_enabled.store(enabled, std::memory_order_relaxed); }
bool item_pool_validation_enabled() { return validation_enabled.load(std::memory_order_relaxed); }
// The flag is tested first, so with checking off no pool is walked and even a missing pool gives
// true.
bool item_pool_checked(u64 pool_id) { return !item_pool_validation_enabled() || validate_item_pool(pool_id); }
