#pragma once
// EntityStorage: the only home of entity records on the server, one bucket array per kind.
// Every walk over several kinds visits them in ENTITY_TYPE order (cow, quorl, pig, cart).
// State: owned by whoever holds the storage (a simulation unit: its worker during the unit
// phase, the main thread otherwise); no locks.
#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "generated/records.h"

constexpr s32 ENTITY_STORAGE_BUCKET_SIZE = 20;

enum class Entity_Storage_Kind : u8 { CART, COW, QUORL, PIG };

// Where a stored entity lives: its kind's array and its slot there.
struct Entity_Storage_Slot {
  Entity_Storage_Kind kind = Entity_Storage_Kind::CART;
  Bucket_Locator locator;
  bool operator==(const Entity_Storage_Slot&) const = default;
};

struct EntityStorage {
  EntityStorage() = default;  // each array starts empty on the heap
  s64 count = 0;
  Bucket_Array<Cart, ENTITY_STORAGE_BUCKET_SIZE> _cart;
  Bucket_Array<Cow, ENTITY_STORAGE_BUCKET_SIZE> _cow;
  Bucket_Array<Quorl, ENTITY_STORAGE_BUCKET_SIZE> _quorl;
  Bucket_Array<Pig, ENTITY_STORAGE_BUCKET_SIZE> _pig;
  // The slot of each id added (id 0 excepted), so a lookup need not walk the arrays: every tick
  // publishes each working quorl through its unit's storage. A hint only, checked on each read:
  // an id written in place after the add is found by the walk, as before the index.
  Hash_Table<u64, Entity_Storage_Slot> id_index;
};

// Copies the record into a free slot of its kind's array (shallow) and counts it.
bool entity_storage_add(EntityStorage& storage, const Cow& entity);
bool entity_storage_add(EntityStorage& storage, const Quorl& entity);
bool entity_storage_add(EntityStorage& storage, const Pig& entity);
bool entity_storage_add(EntityStorage& storage, const Cart& entity);
// The first stored entity with the id, whatever its lifecycle state; null when none. (Ids are
// unique within a storage; of two records with one id, the one added first may be returned.)
Entity* find_entity_in_storage(EntityStorage& storage, u64 id);
bool remove_entity_from_storage(EntityStorage& storage, u64 id);
// Releases every bucket; releases nothing the records refer to.
void reset_entity_storage(EntityStorage& storage);
// Rebuilds the id index after ids were written in place (generated entities get theirs late).
void reindex_entity_storage(EntityStorage& storage);

// Calls visit(Entity&) for every stored entity, kind by kind in ENTITY_TYPE order.
template <typename Visit>
void for_each_entity_in_storage(EntityStorage& storage, Visit visit) {
  for (Cow& e : storage._cow) visit(e.entity);
  for (Quorl& e : storage._quorl) visit(e.entity);
  for (Pig& e : storage._pig) visit(e.entity);
  for (Cart& e : storage._cart) visit(e.entity);
}
