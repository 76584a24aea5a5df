#pragma once
// The client's copies of the replicated creatures and item stacks, the creature lookups that
// shared code calls on the client, and the item storage port bound to these stores.
// State: main thread only (written by the replication handlers, read later in the frame).
#include "game/entity/entity_storage.h"
#include "generated/records.h"

// Every replicated cow, quorl, pig and cart. Lookups go through the storage's id index, which
// answers as the walk in kind order (cow, quorl, pig, cart) does.
extern EntityStorage client_entity_storage;
// Every replicated item stack (the pool's id is 0) and every loose world item's slot, whatever
// its unit; workshops, exchanges and creatures keep their slots in their own records.
extern ItemPool client_item_pool;
extern ItemSlotStorage client_world_item_slots;

// The bucket array of one kind in client_entity_storage.
template <typename Kind>
auto& client_entity_storage_array();
#define QUORLS_CLIENT_ENTITY_ARRAY(Kind, name) \
  template <>                                  \
  inline auto& client_entity_storage_array<Kind>() { return client_entity_storage._##name; }
QUORLS_KINDS_ENTITY(QUORLS_CLIENT_ENTITY_ARRAY)
#undef QUORLS_CLIENT_ENTITY_ARRAY

// The stored creature with the id, or null when there is none or it is DESTROYED (a FROZEN one
// is returned).
Entity* get_entity(u64 id);
// The same among the quorls only.
Quorl* get_quorl(u64 id);
// The stored creature with the id whatever its state, or null.
Entity* get_entity_raw(u64 id);
// The first stored record of the kind with the id, whatever its state, or null. One lookup when
// no record of another kind comes before it (the usual case); a scan of the kind otherwise.
template <typename Kind>
Kind* find_client_entity_of_kind(u64 id) {
  Entity* first = get_entity_raw(id);
  if (!first) return nullptr;
  if (first->entity_type == type_of<Kind>()) return reinterpret_cast<Kind*>(first);
  for (Kind& record : client_entity_storage_array<Kind>()) {
    if (static_cast<u64>(record.entity.id) == id) return &record;
  }
  return nullptr;
}

// The slot storage of the owner: the world slots for SIMULATION_UNIT whatever its key, else the
// `item_slots` of the workshop, creature or exchange with that id (any state); null when the
// owner is not stored or its kind is NONE or unknown.
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner);
s64 item_amount_for_target(u64 owner_id, const Type_Info* item_type, ITEM_LOCATION locations,
                           ITEM_RESERVATION reservation);
s64 item_amount_all_owners_for_target(const Type_Info* item_type, ITEM_LOCATION locations,
                                      ITEM_RESERVATION reservation);
bool transfer_item_between_owners_for_target(u64 stack_id, ItemOwner to, world_tile pos);
// False for null; else whether the stack left the pool and its owner's slots.
bool remove_item_from_client_storage(const ItemStack* stack);

// Binds the item storage port to the stores above; the client calls it once at start-up.
void install_client_world_ports();
// Empties the stores and releases what their records own (names, slot arrays).
void reset_client_world_stores();

// Releases what a stored creature owns (its copied strings and its slot array); the record
// itself stays where it is.
void release_client_entity(Entity& entity);
