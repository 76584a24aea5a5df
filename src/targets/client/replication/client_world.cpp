// The client's creature and item stores and their port bindings (see client_world.h).
// Main thread only.
#include "targets/client/replication/client_world.h"

#include "engine/hash_table.h"
#include "game/block/block_getters.h"
#include "game/item/item_pool.h"
#include "targets/client/replication/replicated_members.h"

EntityStorage client_entity_storage;
ItemPool client_item_pool;
ItemSlotStorage client_world_item_slots;

namespace {

constexpr u64 CLIENT_ITEM_POOL_ID = 0;

// Stack id -> index in client_item_pool, kept in step by the shared pool routines through the
// port's locator entries, so a stack is found without scanning the pool.
Hash_Table<u64, s64> client_item_index;

// The handlers run with frame storage as the current allocator: every array the stores grow
// must hold on to the heap instead.
template <typename T>
void keep_on_heap(Array<T>& array) {
  if (!array.allocator.allocate) array.allocator = heap_allocator();
}

bool client_get_item_locator(u64 id, ItemLocator* out) {
  const s64* index = client_item_index.find(id);
  if (!index) return false;
  *out = ItemLocator{CLIENT_ITEM_POOL_ID, *index};
  return true;
}
void client_set_item_locator(u64 id, ItemLocator locator) { client_item_index.set(id, locator.stack_index); }
void client_remove_item_locator(u64 id) { client_item_index.remove(id); }

ItemPool* client_get_item_pool(u64 pool_id) {
  if (pool_id != CLIENT_ITEM_POOL_ID) return nullptr;
  keep_on_heap(client_item_pool.stacks);
  keep_on_heap(client_item_pool.placements);
  return &client_item_pool;
}

bool client_item_pool_id_for_owner(ItemOwner, world_tile, bool, u64* pool_id) {
  *pool_id = CLIENT_ITEM_POOL_ID;
  return true;
}

template <typename Kind>
void release_kind(Kind& record) {
  release_replicated_strings(replicated_members_of<Kind>(), &record);
  array_free(record.entity.item_slots.slots);
}

}  // namespace

Entity* get_entity_raw(u64 id) { return find_entity_in_storage(client_entity_storage, id); }

Entity* get_entity(u64 id) {
  Entity* entity = get_entity_raw(id);
  return entity && !has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED) ? entity : nullptr;
}

Quorl* get_quorl(u64 id) {
  Quorl* quorl = find_client_entity_of_kind<Quorl>(id);
  return quorl && !has_flag(quorl->entity.lifecycle_state, ENTITY_STATE::DESTROYED) ? quorl : nullptr;
}

ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner) {
  ItemSlotStorage* storage = nullptr;
  switch (owner.kind) {
    case OWNER_KIND::SIMULATION_UNIT:
      storage = &client_world_item_slots;
      break;
    case OWNER_KIND::WORKSHOP:
      if (Workshop* workshop = get_workshop_globally_raw(owner.key)) storage = &workshop->item_slots;
      break;
    case OWNER_KIND::ENTITY:
      if (Entity* entity = find_entity_in_storage(client_entity_storage, owner.key)) storage = &entity->item_slots;
      break;
    case OWNER_KIND::EXCHANGE:
      if (Exchange* exchange = get_exchange_globally_raw(owner.key)) storage = &exchange->item_slots;
      break;
    default:
      break;
  }
  if (storage) keep_on_heap(storage->slots);
  return storage;
}

s64 item_amount_for_target(u64 owner_id, const Type_Info* item_type, ITEM_LOCATION locations,
                           ITEM_RESERVATION reservation) {
  return item_amount_in_pool(&client_item_pool, owner_id, true, item_type, locations, reservation);
}

s64 item_amount_all_owners_for_target(const Type_Info* item_type, ITEM_LOCATION locations,
                                      ITEM_RESERVATION reservation) {
  return item_amount_in_pool(&client_item_pool, 0, false, item_type, locations, reservation);
}

bool transfer_item_between_owners_for_target(u64 stack_id, ItemOwner to, world_tile pos) {
  return move_item_between_owners(stack_id, to, pos);
}

bool remove_item_from_client_storage(const ItemStack* stack) { return stack && remove_item_from_owner(stack->id); }

void install_client_world_ports() {
  client_entity_storage.ids_never_rewritten = true;  // every record arrives whole with its id
  Item_Storage_Port& port = item_storage_port();
  port = Item_Storage_Port{};
  port.get_item_locator = client_get_item_locator;
  port.set_item_locator = client_set_item_locator;
  port.remove_item_locator = client_remove_item_locator;
  port.get_item_pool = client_get_item_pool;
  port.resolve_item_slot_storage = resolve_item_slot_storage_for_target;
  port.item_pool_id_for_owner = client_item_pool_id_for_owner;
  port.get_entity_raw = get_entity_raw;
  // current_worker_unit stays unset: the client changes its stores on the main thread only.
  // The copy may hold a placement whose owner is not (or no longer) here, which the server's
  // per-change pool check would take for a broken pool and abort on.
  set_item_pool_validation(false);
}

void release_client_entity(Entity& entity) {
#define QUORLS_RELEASE_CLIENT_ENTITY(Kind, name) \
  if (entity.entity_type == type_of<Kind>()) return release_kind(reinterpret_cast<Kind&>(entity));
  QUORLS_KINDS_ENTITY(QUORLS_RELEASE_CLIENT_ENTITY)
#undef QUORLS_RELEASE_CLIENT_ENTITY
}

void reset_client_world_stores() {
#define QUORLS_RELEASE_CLIENT_KIND(Kind, name) \
  for (Kind & record : client_entity_storage._##name) release_kind(record);
  QUORLS_KINDS_ENTITY(QUORLS_RELEASE_CLIENT_KIND)
#undef QUORLS_RELEASE_CLIENT_KIND
  reset_entity_storage(client_entity_storage);
  client_entity_storage.ids_never_rewritten = true;
  array_free(client_item_pool.stacks);
  array_free(client_item_pool.placements);
  array_free(client_world_item_slots.slots);
  client_item_index.reset();
}
