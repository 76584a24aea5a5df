#pragma once
// The server's item storage port over its simulation units, the transactional owner transfer
// and the node-wide amount queries.
// State: the locator table is written by the main thread only; on a worker thread locator
// writes stay out of it and lookups fall back to the worker's own pool.
#include "game/item/item_pool.h"

bool get_item_locator_for_target(u64 id, ItemLocator* out);
void set_item_locator_for_target(u64 id, ItemLocator locator);
void remove_item_locator_for_target(u64 id);
ItemPool* get_item_pool_for_target(u64 pool_id);
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner);
bool item_pool_id_for_owner_for_target(ItemOwner owner, world_tile pos, bool flag, u64* pool_id);
s64 item_amount_for_target(u64 owner_id, const Type_Info* item_type, ITEM_LOCATION locations,
                           ITEM_RESERVATION reservation);
s64 item_amount_all_owners_for_target(const Type_Info* item_type, ITEM_LOCATION locations, ITEM_RESERVATION reservation);

// Binds the item model's port to the functions above (start-up, main thread).
void install_item_storage_target();

bool capture_item_owner_transfer(u64 id, ItemOwner to, world_tile pos, ItemOwnerTransferSnapshot* out);
bool restore_item_owner_transfer(u64 id, const ItemOwnerTransferSnapshot& snapshot);
bool publish_committed_item_move(ItemStack* stack);
bool transfer_item_between_owners_transactional(u64 id, ItemOwner to, world_tile pos, bool (*commit)(ItemStack*));
bool transfer_item_between_owners_for_target(u64 id, ItemOwner to, world_tile pos);
