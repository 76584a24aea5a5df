// Forwarders to the installed item storage port (see item_storage_port.h).
#include "game/item/item_storage_port.h"

// Each wrapper reads one entry of a single shared port table and calls it when set; an unset entry
// gives false, null or no effect. The table is a function-local static, so it is built on the
// first call, even one made during another source file's static initialisation.
Item_Storage_Port& item_storage_port() {
  static Item_Storage_Port port;
  return port;
}
QUORLS_REGISTER_PORT(Item_Storage_Port, item_storage_port());

// With no entry installed the caller reads a default locator, not its old contents.
bool get_item_locator(u64 id, ItemLocator* out) {
  *out = ItemLocator{};
  auto f = item_storage_port().get_item_locator;
  return f && f(id, out);
}
void set_item_locator(u64 id, ItemLocator locator) {
  if (auto f = item_storage_port().set_item_locator) f(id, locator);
}
void remove_item_locator(u64 id) {
  if (auto f = item_storage_port().remove_item_locator) f(id);
}
ItemPool* get_item_pool(u64 pool_id) {
  auto f = item_storage_port().get_item_pool;
  return f ? f(pool_id) : nullptr;
}
ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner) {
  auto f = item_storage_port().resolve_item_slot_storage;
  return f ? f(owner) : nullptr;
}
// The id reads 0 when no entry is installed.
bool item_pool_id_for_owner(ItemOwner owner, world_tile pos, bool flag, u64* pool_id) {
  *pool_id = 0;
  auto f = item_storage_port().item_pool_id_for_owner;
  return f && f(owner, pos, flag, pool_id);
}
Entity* item_port_get_entity_raw(u64 id) {
  auto f = item_storage_port().get_entity_raw;
  return f ? f(id) : nullptr;
}
bool item_worker_unit(u64* unit_id) {
  *unit_id = 0;
  auto f = item_storage_port().current_worker_unit;
  return f && f(unit_id);
}
