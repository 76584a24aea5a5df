/*
 * Backs the item storage port with a test's own maps, so that item code can run against plain
 * data. Constructing an Item_Test_World points the port at the functions here, which reach that
 * object through one shared pointer, so tests keep one world alive at a time. Lookups return
 * pointers into the maps, and null or false for an unknown key. Destroying the world frees the
 * arrays of its pools and holders, then clears the port.
 */
#include "item_test_port.h"

namespace {
Item_Test_World* world = nullptr;

bool port_get_locator(u64 id, ItemLocator* out) {
  auto it = world->locators.find(id);
  if (it == world->locators.end()) return false;
  *out = it->second;
  return true;
}
void port_set_locator(u64 id, ItemLocator locator) { world->locators[id] = locator; }
void port_remove_locator(u64 id) { world->locators.erase(id); }
ItemPool* port_pool(u64 id) {
  auto it = world->pools.find(id);
  return it == world->pools.end() ? nullptr : &it->second;
}
ItemSlotStorage* port_storage(ItemOwner owner) {
  auto it = world->holders.find({u8(owner.kind), owner.key});
  return it == world->holders.end() ? nullptr : &it->second;
}
bool port_pool_for(ItemOwner owner, world_tile, bool, u64* out) {
  // A unit's key is its own pool id and needs no entry. Another holder must be listed in
  // holder_unit, which add_cart does and add_holder does not.
  if (owner.kind == OWNER_KIND::SIMULATION_UNIT) {
    *out = owner.key;
    return true;
  }
  auto it = world->holder_unit.find({u8(owner.kind), owner.key});
  if (it == world->holder_unit.end()) return false;
  *out = it->second;
  return true;
}
Entity* port_entity(u64 id) {
  auto it = world->entities.find(id);
  return it == world->entities.end() ? nullptr : &it->second;
}
bool port_worker(u64* unit) {
  *unit = world->worker_unit;
  return world->worker_unit != 0;
}
}  // namespace

Item_Test_World::Item_Test_World() {
  world = this;
  item_storage_port() = Item_Storage_Port{port_get_locator, port_set_locator, port_remove_locator, port_pool, port_storage, port_pool_for, port_entity, port_worker};
}
Item_Test_World::~Item_Test_World() {
  for (auto& [id, pool] : pools) {
    array_free(pool.stacks);
    array_free(pool.placements);
  }
  for (auto& [owner, storage] : holders) array_free(storage.slots);
  item_storage_port() = Item_Storage_Port{};
  world = nullptr;
}

void Item_Test_World::add_cart(u64 id, u64 unit) {
  Entity cart;
  cart.entity_type = type_of<Cart>();
  entities[id] = cart;
  add_holder(make_entity_owner(id));
  holder_unit[{u8(OWNER_KIND::ENTITY), id}] = unit;
}

ItemStack make_test_stack(u64 id, const Type_Info* kind, s64 count, u64 owner_id) {
  ItemStack stack;
  init_stack(&stack, id, kind, count, owner_id);
  return stack;
}
