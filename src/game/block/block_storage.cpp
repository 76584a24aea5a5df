// Per-chunk block storage. Owned by the chunk's owner; see block_storage.h.
#include "game/block/block_storage.h"

#include <vector>

#include "game/block/block_kinds.h"

namespace {
void index_block(BlockStorage& storage, Block* block, BLOCK_TYPE kind, Bucket_Locator locator);
}  // namespace

#define QUORLS_DEFINE_BLOCK_STORAGE_ADD(Kind, name)                                           \
  bool block_storage_add(BlockStorage& storage, const Kind& block) {                           \
    Bucket_Locator locator;                                                                    \
    Kind* stored = storage._##name.add(block, &locator);                                       \
    storage.count++;                                                                           \
    index_block(storage, &stored->block, block_type_to_index(&type_info_##Kind), locator);     \
    return true;                                                                               \
  }
QUORLS_KINDS_BLOCK(QUORLS_DEFINE_BLOCK_STORAGE_ADD)
#undef QUORLS_DEFINE_BLOCK_STORAGE_ADD

namespace {
// A workshop owns its craft orders and its slot storage; they go with the stored record.
void free_workshop_arrays(Workshop& workshop) {
  array_free(workshop.orders);
  array_free(workshop.item_slots.slots);
}

template <typename Kind>
Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE>& kind_array(BlockStorage& storage);
#define QUORLS_KIND_ARRAY(Kind, name)                                                    \
  template <>                                                                            \
  Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE>& kind_array<Kind>(BlockStorage& storage) { \
    return storage._##name;                                                              \
  }
QUORLS_KINDS_BLOCK(QUORLS_KIND_ARRAY)
#undef QUORLS_KIND_ARRAY

template <typename Kind>
bool find_in_kind(BlockStorage& storage, BLOCK_TYPE kind, bool (*match)(const Block&, const void*), const void* context,
                  Block_Slot* out) {
  auto& array = kind_array<Kind>(storage);
  for (auto it = array.begin(); it != array.end(); ++it) {
    if (match(it->block, context)) {
      *out = {&it->block, kind, it.locator()};
      return true;
    }
  }
  return false;
}

bool id_matches(const Block& block, const void* context) { return block.id == *static_cast<const u64*>(context); }

// The block the entry names when it still has the id; null when the index cannot vouch for the
// id (held twice, or the entry went stale). An entry never names a freed slot (see
// unindex_block), so the block is read directly.
Block* vouched_block(const Block_Index_Entry& entry, u64 id) {
  return !entry.shared && entry.block->id == id ? entry.block : nullptr;
}

// A second live block with an id makes the id shared: which of them comes first in search
// order is left to the scan. A stale entry is replaced.
void index_block(BlockStorage& storage, Block* block, BLOCK_TYPE kind, Bucket_Locator locator) {
  Table_Find_Or_Add<Block_Index_Entry> slot = storage.by_id.find_or_add(block->id);
  if (!slot.added && (slot.value->shared || vouched_block(*slot.value, block->id))) {
    slot.value->shared = true;
    return;
  }
  *slot.value = {block, kind, locator, false};
}

// Every entry naming the removed block goes, also one left under an id written over in place
// (found by a walk over the index); a shared id stays shared (the scan still answers it).
void unindex_block(BlockStorage& storage, const Block_Slot& slot) {
  const u64 id = slot.block->id;
  Block_Index_Entry* entry = storage.by_id.find(id);
  if (entry && !entry->shared && entry->block == slot.block) {
    storage.by_id.remove(id);
    return;
  }
  std::vector<u64> stale;
  for (auto& [key, named] : storage.by_id) {
    if (!named.shared && named.block == slot.block) stale.push_back(key);
  }
  for (u64 key : stale) storage.by_id.remove(key);
}

bool footprint_matches(const Block& block, const void* context) {
  return block_contains_tile(&block, *static_cast<const vec2l*>(context));
}

}  // namespace

Block_Slot find_block_slot_in_storage(BlockStorage& storage, bool (*match)(const Block&, const void*), const void* context) {
  Block_Slot slot;
#define QUORLS_FIND_IN_KIND(Kind, name) \
  if (find_in_kind<Kind>(storage, block_type_to_index(&type_info_##Kind), match, context, &slot)) return slot;
  QUORLS_KINDS_BLOCK(QUORLS_FIND_IN_KIND)
#undef QUORLS_FIND_IN_KIND
  return slot;
}

bool block_storage_remove(BlockStorage& storage, const Block_Slot& slot) {
  if (slot.block) unindex_block(storage, slot);
  if (slot.block && slot.block->block_type == &type_info_Workshop) {
    free_workshop_arrays(*reinterpret_cast<Workshop*>(slot.block));
  }
  bool removed = false;
#define QUORLS_REMOVE_FROM_KIND(Kind, name) \
  if (slot.kind == block_type_to_index(&type_info_##Kind)) removed = storage._##name.remove(slot.locator);
  QUORLS_KINDS_BLOCK(QUORLS_REMOVE_FROM_KIND)
#undef QUORLS_REMOVE_FROM_KIND
  if (removed && storage.count > 0) storage.count--;
  return removed;
}

Block_Slot find_block_slot_by_id(BlockStorage& storage, u64 id) {
  if (const Block_Index_Entry* entry = storage.by_id.find(id)) {
    if (Block* block = vouched_block(*entry, id)) return {block, entry->kind, entry->locator};
  }
  return find_block_slot_in_storage(storage, id_matches, &id);
}

Block* find_block_in_storage(BlockStorage& storage, u64 id) { return find_block_slot_by_id(storage, id).block; }

Block* scan_block_in_storage(BlockStorage& storage, u64 id) {
  return find_block_slot_in_storage(storage, id_matches, &id).block;
}

void reindex_block_storage(BlockStorage& storage) {
  storage.by_id.clear();
#define QUORLS_REINDEX_KIND(Kind, name)                                                   \
  for (auto it = storage._##name.begin(); it != storage._##name.end(); ++it) {            \
    index_block(storage, &it->block, block_type_to_index(&type_info_##Kind), it.locator()); \
  }
  QUORLS_KINDS_BLOCK(QUORLS_REINDEX_KIND)
#undef QUORLS_REINDEX_KIND
}

template <typename Kind>
Kind* find_block_in_storage_by_id_typed(BlockStorage& storage, u64 id) {
  // An id the index vouches for belongs to one block only, so another kind's answer is none.
  if (const Block_Index_Entry* entry = storage.by_id.find(id); entry && !entry->shared) {
    if (entry->block->id == id) {
      return entry->kind == block_type_to_index(type_of<Kind>()) ? reinterpret_cast<Kind*>(entry->block) : nullptr;
    }
  }
  for (Kind& record : kind_array<Kind>(storage)) {
    if (record.block.id == id) return &record;
  }
  return nullptr;
}
#define QUORLS_INSTANTIATE_FIND_TYPED(Kind, name) template Kind* find_block_in_storage_by_id_typed<Kind>(BlockStorage&, u64);
QUORLS_KINDS_BLOCK(QUORLS_INSTANTIATE_FIND_TYPED)
#undef QUORLS_INSTANTIATE_FIND_TYPED

Block* find_block_in_storage_by_pos(BlockStorage& storage, vec2l pos) {
  return find_block_slot_in_storage(storage, footprint_matches, &pos).block;
}

void reset_block_storage(BlockStorage& storage) {
  for (Workshop& workshop : storage._workshop) free_workshop_arrays(workshop);
#define QUORLS_RESET_KIND(Kind, name) storage._##name.reset();
  QUORLS_KINDS_BLOCK(QUORLS_RESET_KIND)
#undef QUORLS_RESET_KIND
  storage.by_id.clear();
  storage.count = 0;
}
