// EntityStorage operations. Ownership: the storage's holder; no locks.
#include "game/entity/entity_storage.h"

namespace {

// Stores entities in one bucket array per kind and finds them by id through an index that is only
// a hint. A lookup first checks that the indexed slot still holds the id, then falls back to
// walking the arrays in kind order, so ids rewritten in place are still found. Adding keeps the
// count and the index in step with the arrays, and removal goes through the same lookup as
// finding. The kind macros expand to one test or statement per kind, which turns a slot's kind
// into the right typed array.
Entity* entity_at(EntityStorage& storage, Entity_Storage_Slot slot) {
#define QUORLS_ENTITY_AT(Kind, name)                                 \
  if (slot.kind == entity_type_to_index(&type_info_##Kind)) {        \
    Kind* record = storage._##name.get(slot.locator);                \
    return record ? &record->entity : nullptr;                       \
  }
  QUORLS_KINDS_ENTITY(QUORLS_ENTITY_AT)
#undef QUORLS_ENTITY_AT
  return nullptr;
}

bool remove_at(EntityStorage& storage, Entity_Storage_Slot slot) {
#define QUORLS_REMOVE_ENTITY_AT(Kind, name) \
  if (slot.kind == entity_type_to_index(&type_info_##Kind)) return storage._##name.remove(slot.locator);
  QUORLS_KINDS_ENTITY(QUORLS_REMOVE_ENTITY_AT)
#undef QUORLS_REMOVE_ENTITY_AT
  return false;
}

// The indexed slot when it still holds the id and no other record was added under it.
bool indexed_slot(EntityStorage& storage, u64 id, Entity_Storage_Slot* out) {
  // A lookup trusts an entry only after three checks: it is not shared, its slot still yields a
  // record, and that record still carries the id. The last one catches ids written in place and
  // slots reused by another record.
  const Entity_Index_Entry* entry = storage.id_index.find(id);
  if (!entry || entry->shared) return false;
  Entity* entity = entity_at(storage, entry->slot);
  if (!entity || static_cast<u64>(entity->id) != id) return false;
  *out = entry->slot;
  return true;
}

// A second record under an id the index vouches for makes the id shared.
void index_entity(EntityStorage& storage, u64 id, Entity_Storage_Slot slot) {
  // Many records may carry id 0 while they wait for a real one, so it is never indexed.
  if (id == 0) return;
  Entity_Storage_Slot existing;
  Entity_Index_Entry* entry = storage.id_index.find(id);
  // A stale entry is simply replaced below; one that still holds becomes shared. Add a cow with id
  // 7 and then a pig with id 7: the entry turns shared, and lookups of 7 walk the kinds and return
  // the cow.
  if (entry && (entry->shared || indexed_slot(storage, id, &existing))) {
    entry->shared = true;
    return;
  }
  storage.id_index.set(id, Entity_Index_Entry{slot, false});
}

template <typename T, s32 N>
bool add_to(EntityStorage& storage, Bucket_Array<T, N>& array, ENTITY_TYPE kind, const T& entity) {
  Bucket_Locator at;
  // The array reports where it put the record, and that locator is what the index stores.
  array.add(entity, &at);
  storage.count++;
  index_entity(storage, static_cast<u64>(entity.entity.id), {kind, at});
  return true;
}

template <typename T, s32 N>
bool find_in(Bucket_Array<T, N>& array, ENTITY_TYPE kind, u64 id, Entity_Storage_Slot* out) {
  for (auto it = array.begin(); it != array.end(); ++it) {
    if (static_cast<u64>(it->entity.id) == id) {
      *out = {kind, it.locator()};
      return true;
    }
  }
  return false;
}

// Through the index, else by walking the kinds in ENTITY_TYPE order.
bool locate(EntityStorage& storage, u64 id, Entity_Storage_Slot* out) {
  if (indexed_slot(storage, id, out)) return true;
  // A missing entry proves absence only if the holder never rewrites ids. Id 0 is never indexed,
  // so it must still be walked for, and so must an id whose entry is shared or stale.
  if (storage.ids_never_rewritten && id != 0 && !storage.id_index.contains(id)) return false;
#define QUORLS_FIND_ENTITY_IN_KIND(Kind, name) \
  if (find_in(storage._##name, entity_type_to_index(&type_info_##Kind), id, out)) return true;
  QUORLS_KINDS_ENTITY(QUORLS_FIND_ENTITY_IN_KIND)
#undef QUORLS_FIND_ENTITY_IN_KIND
  return false;
}

template <typename T, s32 N>
void index_all(EntityStorage& storage, Bucket_Array<T, N>& array, ENTITY_TYPE kind) {
  for (auto it = array.begin(); it != array.end(); ++it) {
    index_entity(storage, static_cast<u64>(it->entity.id), {kind, it.locator()});
  }
}

}  // namespace

#define QUORLS_DEFINE_ENTITY_STORAGE_ADD(Kind, name)                                  \
  bool entity_storage_add(EntityStorage& storage, const Kind& entity) {                 \
    return add_to(storage, storage._##name, entity_type_to_index(&type_info_##Kind), entity); \
  }
QUORLS_KINDS_ENTITY(QUORLS_DEFINE_ENTITY_STORAGE_ADD)
#undef QUORLS_DEFINE_ENTITY_STORAGE_ADD

Entity* find_entity_in_storage(EntityStorage& storage, u64 id) {
  Entity_Storage_Slot slot;
  return locate(storage, id, &slot) ? entity_at(storage, slot) : nullptr;
}

bool remove_entity_from_storage(EntityStorage& storage, u64 id) {
  Entity_Storage_Slot slot;
  // The slot is located before the removal because the index check below compares against it.
  if (!locate(storage, id, &slot) || !remove_at(storage, slot)) return false;
  const Entity_Index_Entry* indexed = storage.id_index.find(id);
  // The entry goes only if it names the slot just emptied. A shared entry stays, since another
  // record may still hold the id and the walk has to find it.
  if (indexed && !indexed->shared && indexed->slot == slot) storage.id_index.remove(id);
  if (storage.count > 0) storage.count--;
  return true;
}

// ids_never_rewritten keeps its value, as it describes how the holder behaves and not what is
// stored.
void reset_entity_storage(EntityStorage& storage) {
#define QUORLS_RESET_ENTITY_KIND(Kind, name) storage._##name.reset();
  QUORLS_KINDS_ENTITY(QUORLS_RESET_ENTITY_KIND)
#undef QUORLS_RESET_ENTITY_KIND
  storage.id_index.reset();
  storage.count = 0;
}

void prefetch_entity_index(const EntityStorage& storage, u64 id) { storage.id_index.prefetch(id); }

void prefetch_indexed_entity(const EntityStorage& storage, u64 id) {
  const Entity_Index_Entry* entry = storage.id_index.find(id);
  if (!entry) return;
// The entry is used unchecked, since a wrong guess only loads memory that is not needed. Each
// 64-byte step covers one cache line, so a 200-byte record takes four prefetches, at 0, 64, 128
// and 192; the second argument 1 asks for the line in readiness for a write.
#define QUORLS_PREFETCH_ENTITY_KIND(Kind, name)                                          \
  if (entry->slot.kind == entity_type_to_index(&type_info_##Kind)) {                     \
    const char* at = reinterpret_cast<const char*>(storage._##name.slot_address(entry->slot.locator)); \
    if (at) {                                                                            \
      for (size_t line = 0; line < sizeof(Kind); line += 64) __builtin_prefetch(at + line, 1); \
    }                                                                                    \
    return;                                                                              \
  }
  QUORLS_KINDS_ENTITY(QUORLS_PREFETCH_ENTITY_KIND)
#undef QUORLS_PREFETCH_ENTITY_KIND
}

void reindex_entity_storage(EntityStorage& storage) {
  // The clear is essential: an old entry that still held would be met again by its own record,
  // taken for a second one and marked shared, forcing a walk on every lookup of that id.
  storage.id_index.clear();
#define QUORLS_INDEX_ENTITY_KIND(Kind, name) index_all(storage, storage._##name, entity_type_to_index(&type_info_##Kind));
  QUORLS_KINDS_ENTITY(QUORLS_INDEX_ENTITY_KIND)
#undef QUORLS_INDEX_ENTITY_KIND
}
