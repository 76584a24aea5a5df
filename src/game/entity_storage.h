#pragma once
// EntityStorage: the only home of entity records on the server, one bucket array per kind.
// Every walk over several kinds visits them in ENTITY_TYPE order (cow, quorl, pig, cart).
// State: owned by whoever holds the storage (a simulation unit: its worker during the unit
// phase, the main thread otherwise); no locks.
#include "engine/bucket_array.h"
#include "generated/records.h"

constexpr s32 ENTITY_STORAGE_BUCKET_SIZE = 20;

struct EntityStorage {
  EntityStorage() = default;  // each array starts empty on the heap
  s64 count = 0;
  Bucket_Array<Cart, ENTITY_STORAGE_BUCKET_SIZE> _cart;
  Bucket_Array<Cow, ENTITY_STORAGE_BUCKET_SIZE> _cow;
  Bucket_Array<Quorl, ENTITY_STORAGE_BUCKET_SIZE> _quorl;
  Bucket_Array<Pig, ENTITY_STORAGE_BUCKET_SIZE> _pig;
};

// Copies the record into a free slot of its kind's array (shallow) and counts it.
bool entity_storage_add(EntityStorage& storage, const Cow& entity);
bool entity_storage_add(EntityStorage& storage, const Quorl& entity);
bool entity_storage_add(EntityStorage& storage, const Pig& entity);
bool entity_storage_add(EntityStorage& storage, const Cart& entity);
// The first stored entity with the id, whatever its lifecycle state; null when none.
Entity* find_entity_in_storage(EntityStorage& storage, u64 id);
bool remove_entity_from_storage(EntityStorage& storage, u64 id);
// Releases every bucket; releases nothing the records refer to.
void reset_entity_storage(EntityStorage& storage);

// Calls visit(Entity&) for every stored entity, kind by kind in ENTITY_TYPE order.
template <typename Visit>
void for_each_entity_in_storage(EntityStorage& storage, Visit visit) {
  for (Cow& e : storage._cow) visit(e.entity);
  for (Quorl& e : storage._quorl) visit(e.entity);
  for (Pig& e : storage._pig) visit(e.entity);
  for (Cart& e : storage._cart) visit(e.entity);
}
