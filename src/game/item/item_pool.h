#pragma once
// Item pools, slot storages and locators: the operations that add, remove and move stacks while
// keeping the three consistent, the consistency check and the read-only queries.
// State: no locks. On a unit worker thread the mutations refuse any pool but the worker's own;
// moves and migrations between pools happen on the main thread only.
#include "game/item/item_records.h"
#include "game/world/coordinates.h"
#include "game/item/item_storage_port.h"

constexpr s64 CART_ITEM_SLOT_LIMIT = 8;

// The new slot's index, or -1 (null storage, or a full cart).
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot);
bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index);
bool item_pool_add(u64 pool_id, const ItemStack& stack, const ItemSlot& slot);
bool item_pool_remove_at(u64 pool_id, s64 stack_index);
void update_moved_owner_slot(ItemPool* pool, s64 stack_index);
bool remove_item_from_owner(u64 id);
// Always ends with an empty storage: a slot whose stack cannot be removed is dropped.
void clear_item_slot_storage(ItemSlotStorage* storage);
// A pos of exactly (0, 0) keeps the slot's tile.
bool move_item_between_owners(u64 id, ItemOwner to, world_tile pos);
bool migrate_item_stack_to_pool(u64 id, u64 target_pool_id);
ItemSpawnResult attach_item_stack_mutation(ItemStack* stack, ItemOwner owner, world_tile pos, s64 slot_index,
                                           bool strict_identity);
// Logs the first broken invariant and gives false; never asserts.
bool validate_item_pool(u64 pool_id);
// The same for the stacks from `first_index` on (and the pool's counts): after appends only,
// the earlier stacks are as they were, so a bulk load checks just what it added.
bool validate_item_pool_from(u64 pool_id, s64 first_index);
// Every mutation checks its pools afterwards (O(stacks)); a bulk load switches that off and
// validates each pool once at the end, so loading n stacks does not cost n^2. On by default.
void set_item_pool_validation(bool enabled);
bool item_pool_validation_enabled();
// validate_item_pool while the per-mutation check is on; true otherwise.
bool item_pool_checked(u64 pool_id);

ItemStack* get_item_raw(u64 id);
ItemStack* get_item(u64 id);  // null for a DESTROYED stack
ItemSlot* get_item_slot_raw(u64 id);
ItemSlot* get_item_slot(u64 id);
bool get_item_owner(u64 id, ItemOwner* out);
bool get_item_pos_raw(u64 id, world_tile* out);
bool get_item_pos(u64 id, world_tile* out);
ItemStack* slot_get_stack(const ItemSlot* slot);
s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, const Type_Info* item_type);
s64 item_amount_in_pool(const ItemPool* pool, u64 owner_id, bool filter_owner, const Type_Info* item_type,
                        ITEM_LOCATION locations, ITEM_RESERVATION reservation);
