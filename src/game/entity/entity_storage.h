#pragma once
// EntityStorage: the only home of entity records on the server, one bucket array per kind.
// Every walk over several kinds visits them in ENTITY_TYPE order.
// State: owned by whoever holds the storage (a simulation unit: its worker during the unit
// phase, the main thread otherwise); no locks.
#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "generated/records.h"

constexpr s32 ENTITY_STORAGE_BUCKET_SIZE = 20;

// Where a stored entity lives: its kind's array and its slot there.
struct Entity_Storage_Slot {
  ENTITY_TYPE kind = ENTITY_TYPE::NONE;
  Bucket_Locator locator;
  bool operator==(const Entity_Storage_Slot&) const = default;
};

// An id index entry: the slot of the id's record, or `shared` when a second record was added
// under an id already stored (the client keeps a creature of another kind beside one whose id it
// takes): which of them comes first in kind order is then left to the walk.
struct Entity_Index_Entry {
  Entity_Storage_Slot slot;
  bool shared = false;
};

struct EntityStorage {
  EntityStorage() = default;  // each array starts empty on the heap
  s64 count = 0;
  // One array per entity kind, in ENTITY_TYPE order (QUORLS_KINDS_ENTITY: generated/records.h).
#define QUORLS_ENTITY_STORAGE_ARRAY(Kind, name) Bucket_Array<Kind, ENTITY_STORAGE_BUCKET_SIZE> _##name;
  QUORLS_KINDS_ENTITY(QUORLS_ENTITY_STORAGE_ARRAY)
#undef QUORLS_ENTITY_STORAGE_ARRAY
  // The slot of each id added (id 0 excepted), so a lookup need not walk the arrays: every tick
  // publishes each working quorl through its unit's storage. A hint only, checked on each read:
  // an id written in place after the add is found by the walk, as before the index, and so is
  // an id held by two records (a shared entry stays shared until a reindex).
  Hash_Table<u64, Entity_Index_Entry> id_index;
  // Set by a holder that never writes the id of a stored record in place (the client's copy):
  // then an id the index does not know is not stored, and looking it up costs no walk.
  bool ids_never_rewritten = false;
};

// Copies the record into a free slot of its kind's array (shallow) and counts it.
#define QUORLS_DECLARE_ENTITY_STORAGE_ADD(Kind, name) bool entity_storage_add(EntityStorage& storage, const Kind& entity);
QUORLS_KINDS_ENTITY(QUORLS_DECLARE_ENTITY_STORAGE_ADD)
#undef QUORLS_DECLARE_ENTITY_STORAGE_ADD
// The first stored entity with the id in kind order (cow, quorl, pig, cart), then bucket by
// bucket and slot by slot, whatever its lifecycle state; null when none. Until a reindex, of two
// records an in-place id write gave one id the later one may be returned.
Entity* find_entity_in_storage(EntityStorage& storage, u64 id);
// Removes the record find_entity_in_storage gives for the id.
bool remove_entity_from_storage(EntityStorage& storage, u64 id);
// Releases every bucket; releases nothing the records refer to.
void reset_entity_storage(EntityStorage& storage);
// For loops that look many ids up: the first starts loading the id's index entry, the second
// (some ids later, once that entry is in the cache) the record it names. Neither changes anything.
void prefetch_entity_index(const EntityStorage& storage, u64 id);
void prefetch_indexed_entity(const EntityStorage& storage, u64 id);
// Rebuilds the id index after ids were written in place (generated entities get theirs late).
void reindex_entity_storage(EntityStorage& storage);

// Calls visit(Entity&) for every stored entity, kind by kind in ENTITY_TYPE order.
template <typename Visit>
void for_each_entity_in_storage(EntityStorage& storage, Visit visit) {
#define QUORLS_VISIT_ENTITY_KIND(Kind, name) \
  for (Kind & e : storage._##name) visit(e.entity);
  QUORLS_KINDS_ENTITY(QUORLS_VISIT_ENTITY_KIND)
#undef QUORLS_VISIT_ENTITY_KIND
}
