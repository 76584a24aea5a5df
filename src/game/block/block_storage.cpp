// Per-chunk block storage. Owned by the chunk's owner; see block_storage.h.
#include "game/block/block_storage.h"

#include "game/block/block_kinds.h"

#define QUORLS_DEFINE_BLOCK_STORAGE_ADD(Kind, name)               \
  bool block_storage_add(BlockStorage& storage, const Kind& block) { \
    storage._##name.add(block);                                    \
    storage.count++;                                               \
    return true;                                                   \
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

Block* find_block_in_storage(BlockStorage& storage, u64 id) {
  return find_block_slot_in_storage(storage, id_matches, &id).block;
}

template <typename Kind>
Kind* find_block_in_storage_by_id_typed(BlockStorage& storage, u64 id) {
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
  storage.count = 0;
}
