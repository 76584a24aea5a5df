// Moving stacks between holders and pools, and attaching new stacks (see item_pool.h).
#include "engine/assert.h"
#include "game/item/item_pool.h"

namespace {
// Gives false off a worker thread, where moves between pools are allowed. On the worker of unit 5,
// pools (5, 5) pass while (5, 7) counts as foreign.
bool on_foreign_worker(u64 a, u64 b) {
  u64 worker = 0;
  return item_worker_unit(&worker) && !(a == worker && b == worker);
}

// Within one pool only the slot changes holder; the pool entry stays at index i.
bool move_within_pool(u64 pool_id, ItemPool* pool, s64 i, ItemSlotStorage* source, ItemSlotStorage* target,
                      const ItemSlot& old_slot, ItemSlot new_slot) {
  const ItemPlacement from = pool->placements[i];
  // Removal fills the hole with the holder's last slot and corrects that slot's placement. Entry i
  // still names the old position until its new placement is written, so the pool check has to wait
  // until then.
  if (!item_slot_storage_remove(from.owner, source, from.slot_index)) return false;
  new_slot.pool_id = pool_id;
  new_slot.pool_index = i;
  const s64 n = item_slot_storage_add(target, new_slot);
  if (n >= 0) {
    pool->placements[i] = ItemPlacement{new_slot.owner, n};
    quorls_assert(item_pool_checked(pool_id), "");
    return true;
  }
  // A full cart refused: the old slot goes back, at the end of its holder's slots.
  const s64 back = item_slot_storage_add(source, old_slot);
  // The position can differ from the old one: with slots A, B, C, taking A out leaves C, B, and
  // putting it back gives C, B, A, so A went from 0 to 2 and its placement must say so.
  if (back >= 0) pool->placements[i] = ItemPlacement{from.owner, back};
  return false;
}
}  // namespace

// Finds the stack's pool and slot by id, derives the target pool from the new holder and tile,
// then takes one of three paths. The same holder gets a new tile, the same pool gets a new slot,
// and a different pool means removing the stack and adding it again under the same id.
bool move_item_between_owners(u64 id, ItemOwner to, world_tile pos) {
  ItemLocator locator;
  if (!get_item_locator(id, &locator)) return false;
  const u64 p = locator.pool_id;
  const s64 i = locator.stack_index;
  ItemPool* pool = get_item_pool(p);
  if (!pool || i < 0 || i >= pool->stacks.count) return false;
  const ItemSlot* found = get_item_slot_raw(id);
  if (!found) return false;
  // Copied by value: removal may put another slot in this position, and a failed move needs the
  // original.
  const ItemSlot old_slot = *found;
  const world_tile tile = (pos.x == 0 && pos.y == 0) ? old_slot.pos : pos;
  u64 t = 0;
  if (!item_pool_id_for_owner(to, tile, false, &t)) return false;
  if (on_foreign_worker(t, p)) return false;
  ItemSlotStorage* target = resolve_item_slot_storage(to);
  const ItemPlacement from = pool->placements[i];
  ItemSlotStorage* source = resolve_item_slot_storage(from.owner);
  if (!target || !source) return false;
  // Neither the slot's position nor the pool entry changes here, so the links between them stay
  // valid and writing the tile is enough.
  if (to == from.owner) {
    source->slots[from.slot_index].pos = tile;
    quorls_assert(item_pool_checked(p), "");
    return true;
  }
  ItemSlot new_slot;
  new_slot.owner = to;
  new_slot.pos = tile;
  new_slot.index = old_slot.index;
  new_slot.stack_id = id;
  new_slot.state = ITEM_SLOT_STATE::OCCUPIED;
  // Placeholders: move_within_pool or item_pool_add fills in the real pool and index.
  new_slot.pool_id = 0;
  new_slot.pool_index = -1;
  // Taken before any removal, because the pool's last stack may be moved into entry i.
  const ItemStack stack = pool->stacks[i];
  if (t == p) return move_within_pool(p, pool, i, source, target, old_slot, new_slot);

  // Tested while nothing has been changed yet, so a missing target pool needs no rollback.
  if (!get_item_pool(t)) return false;
  if (!item_slot_storage_remove(from.owner, source, from.slot_index)) return false;
  if (!item_pool_remove_at(p, i)) return false;
  quorls_assert(item_pool_checked(p), "");
  // The stack has to be out of its source pool by now, since item_pool_add refuses an id that can
  // still be found.
  if (item_pool_add(t, stack, new_slot)) {
    quorls_assert(item_pool_checked(t), "");
    return true;
  }
  // Puts the stack back with its old holder and tile, at the end of the pool and of the holder's
  // slots. If this fails too, the stack is in neither pool, hence the assert.
  const bool restored = item_pool_add(p, stack, old_slot);
  quorls_assert(restored, "item move rollback failed stack=% source_pool=% target_pool=%", id, p, t);
  return false;
}

// Changes the pool that stores the stack while its holder, tile and slot position stay the same.
// Being in the target pool already counts as success.
bool migrate_item_stack_to_pool(u64 id, u64 target_pool_id) {
  ItemLocator locator;
  if (!get_item_locator(id, &locator)) return false;
  const u64 p = locator.pool_id;
  const u64 t = target_pool_id;
  if (on_foreign_worker(t, p)) return false;
  if (p == t) return true;
  ItemPool* source = get_item_pool(p);
  ItemPool* target = get_item_pool(t);
  if (!source || !target || locator.stack_index < 0 || locator.stack_index >= source->stacks.count) return false;
  // Stack and placement are copied because removal may overwrite this entry with the pool's last
  // one.
  const ItemStack stack = source->stacks[locator.stack_index];
  const ItemPlacement placement = source->placements[locator.stack_index];
  ItemSlot* slot = get_item_slot_raw(id);
  if (!slot) return false;
  if (!item_pool_remove_at(p, locator.stack_index)) return false;
  // The index the appended stack will get: a target holding 3 stacks gives k = 3. Stack and
  // placement are appended together to keep the two arrays parallel.
  const s64 k = target->stacks.count;
  array_add(target->stacks, stack);
  array_add(target->placements, placement);
  // Must follow the removal from the source pool, which deletes the locator of this id.
  set_item_locator(id, ItemLocator{t, k});
  // The slot did not move: removal from a pool touches other slots' pool fields only.
  slot->pool_id = t;
  // Both pool fields must be written before the checks below, which compare them with the stack's
  // new pool and index.
  slot->pool_index = k;
  quorls_assert(item_pool_checked(p), "");
  quorls_assert(item_pool_checked(t), "");
  return true;
}

namespace {
// Merges into the first live stack of the same kind (and owner, in strict mode) on the tile.
bool merge_into_world(ItemStack* stack, ItemOwner owner, world_tile pos, bool strict, ItemSpawnResult* result) {
  ItemSlotStorage* storage = resolve_item_slot_storage(owner);
  if (!storage) return false;
  // Returning true means the request was settled, even with an error in result, so the caller must
  // not create a stack. False means nothing suitable lies on the tile.
  for (const ItemSlot& slot : storage->slots) {
    if (!(slot.pos == pos)) continue;
    ItemStack* existing = slot_get_stack(&slot);
    if (!existing || has_flag(existing->state, ITEM_STATE::DESTROYED)) continue;
    if (existing->item_type != stack->item_type) continue;
    if (strict && existing->owner_id != stack->owner_id) continue;
    // Compares against the remaining room so that the sum itself cannot overflow: with
    // existing->count at INT64_MAX - 2, adding 3 tests 3 > 2 and is refused before anything is
    // written.
    if (strict && stack->count > INT64_MAX - existing->count) {
      *result = item_spawn_error(ItemSpawnError::COUNT_OVERFLOW);
      return true;
    }
    const s64 old_count = existing->count;
    const u64 old_revision = existing->revision;
    existing->count = old_count + stack->count;
    advance_item_revision(existing);
    // The caller's stack takes the surviving id; no stack is stored under the id it came with.
    stack->id = existing->id;
    if (strict) {
      const ItemSlot* stored_slot = get_item_slot_raw(existing->id);
      // Looks the stack up again by id to confirm that the locator and slot lead to the same
      // stack, holder and tile; otherwise count and revision are put back.
      const bool verified = get_item_raw(existing->id) == existing && stored_slot && stored_slot->owner == owner &&
                            stored_slot->pos == pos && existing->count == old_count + stack->count;
      if (!verified) {
        existing->count = old_count;
        existing->revision = old_revision;
        *result = item_spawn_error(ItemSpawnError::IDENTITY_CONFLICT);
        return true;
      }
    }
    *result = item_spawn_ok(existing->id, ItemSpawnOperation::UPDATE, existing->revision);
    return true;
  }
  return false;
}
}  // namespace

// Places a new stack with a holder. On the ground it first tries to merge into a stack lying on
// the tile; otherwise it is appended as a new one. Strict mode also demands a positive count and
// an unused id, and reads the stored result back before reporting success.
ItemSpawnResult attach_item_stack_mutation(ItemStack* stack, ItemOwner owner, world_tile pos, s64 slot_index,
                                           bool strict_identity) {
  if (!stack || stack->id == 0) return item_spawn_error(ItemSpawnError::INVALID_ID);
  ItemLocator existing;
  if (strict_identity && stack->count < 1) return item_spawn_error(ItemSpawnError::INVALID_COUNT);
  // Tested before merging, because a merge would bypass the duplicate test in item_pool_add.
  if (strict_identity && get_item_locator(stack->id, &existing)) return item_spawn_error(ItemSpawnError::IDENTITY_CONFLICT);
  // item_pool_add makes the same change to its own copy; doing it here keeps the caller's revision
  // equal to the stored one, which the strict comparison needs.
  if (stack->revision == 0) stack->revision = 1;
  ItemSpawnResult merged;
  // A worker may not write another unit's ground, not even to merge into a stack lying there.
  u64 worker = 0;
  if (owner.kind == OWNER_KIND::SIMULATION_UNIT && item_worker_unit(&worker) && owner.key != worker) {
    return item_spawn_error(ItemSpawnError::STORAGE_INSERT_FAILED);
  }
  if (owner.kind == OWNER_KIND::SIMULATION_UNIT && merge_into_world(stack, owner, pos, strict_identity, &merged)) {
    return merged;
  }
  u64 p = 0;
  if (!item_pool_id_for_owner(owner, pos, false, &p)) return item_spawn_error(ItemSpawnError::MISSING_SIMULATION_UNIT);
  ItemPool* pool = get_item_pool(p);
  ItemSlotStorage* storage = resolve_item_slot_storage(owner);
  if (!pool || !storage) return item_spawn_error(ItemSpawnError::STORAGE_INSERT_FAILED);
  // Both counts are taken before the add so that strict mode can prove exactly one append: 5
  // stacks before must mean index 5 and a count of 6 after.
  const s64 k = pool->stacks.count;
  const s64 slots_before = storage->slots.count;
  ItemSlot slot;
  slot.owner = owner;
  slot.pos = pos;
  slot.index = slot_index;
  slot.stack_id = stack->id;
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  slot.pool_id = 0;
  slot.pool_index = -1;
  if (!item_pool_add(p, *stack, slot)) return item_spawn_error(ItemSpawnError::STORAGE_INSERT_FAILED);
  if (!strict_identity) return item_spawn_ok(stack->id, ItemSpawnOperation::CREATE, stack->revision);
  ItemLocator locator;
  const bool located = get_item_locator(stack->id, &locator);
  const ItemStack* stored = get_item_raw(stack->id);
  const ItemSlot* stored_slot = get_item_slot_raw(stack->id);
  const bool verified = located && locator.pool_id == p && locator.stack_index == k && stored &&
                        stored->id == stack->id && stored->owner_id == stack->owner_id &&
                        stored->item_type == stack->item_type && stored->count == stack->count &&
                        stored->revision == stack->revision && stored_slot && stored_slot->owner == owner &&
                        stored_slot->pos == pos && pool->stacks.count == k + 1 && storage->slots.count == slots_before + 1;
  if (verified) return item_spawn_ok(stack->id, ItemSpawnOperation::CREATE, stack->revision);
  // Undone only if the id leads to this pool, so a stack held under the same id in another pool is
  // left alone.
  if (located && locator.pool_id == p && stored) remove_item_from_owner(stack->id);
  return item_spawn_error(ItemSpawnError::IDENTITY_CONFLICT);
}
