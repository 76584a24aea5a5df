#pragma once
// The seam through which the item model reaches pools, locators and holders' slot storages.
// Each program installs its implementation at start-up (main thread only); the server's binds
// them to its simulation units. Unset entries find nothing and store nothing.
#include "engine/ports/port_tables.h"
#include "generated/records.h"

struct Item_Storage_Port {
  bool (*get_item_locator)(u64 id, ItemLocator* out) = nullptr;
  void (*set_item_locator)(u64 id, ItemLocator locator) = nullptr;
  void (*remove_item_locator)(u64 id) = nullptr;
  // Null when no usable pool has that id.
  ItemPool* (*get_item_pool)(u64 pool_id) = nullptr;
  // Null when the holder does not exist.
  ItemSlotStorage* (*resolve_item_slot_storage)(ItemOwner owner) = nullptr;
  bool (*item_pool_id_for_owner)(ItemOwner owner, world_tile pos, bool flag, u64* pool_id) = nullptr;
  // The entity with that id whatever its state (the cart slot limit needs its kind), or null.
  Entity* (*get_entity_raw)(u64 id) = nullptr;
  // True on a unit worker thread, with the worker's unit id; false on the main thread.
  bool (*current_worker_unit)(u64* unit_id) = nullptr;
};
QUORLS_PORT_SLOTS(Item_Storage_Port, get_item_locator, set_item_locator, remove_item_locator, get_item_pool,
                  resolve_item_slot_storage, item_pool_id_for_owner, get_entity_raw, current_worker_unit);
// Only the server's units run worker threads.
QUORLS_PORT_SERVER_ONLY(Item_Storage_Port, current_worker_unit);

Item_Storage_Port& item_storage_port();

bool get_item_locator(u64 id, ItemLocator* out);
void set_item_locator(u64 id, ItemLocator locator);
void remove_item_locator(u64 id);
ItemPool* get_item_pool(u64 pool_id);
ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner);
bool item_pool_id_for_owner(ItemOwner owner, world_tile pos, bool flag, u64* pool_id);
Entity* item_port_get_entity_raw(u64 id);
bool item_worker_unit(u64* unit_id);
