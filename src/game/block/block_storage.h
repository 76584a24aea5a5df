#pragma once
// Per-chunk block storage: one bucket array of 20 per block kind. Owned by the chunk; the
// thread that owns the chunk changes it, unit jobs only read it (no locks).
//
// Stored records never move, so Block pointers stay valid until that block's own removal or a
// reset. Every search over several kinds visits them in BLOCK_TYPE order (the order the kinds
// are declared in), then bucket by bucket, slot by slot: that order is the tie-break when two
// blocks match.
//
// An id index answers the lookups by id without the scan. Ids can be written in place after a
// block is stored and adds do not refuse a second block with an id, so each answer of the
// index is checked (its block still has the id; no entry names a freed slot) and anything
// the index cannot vouch for, an id held twice or an id it does not know, is scanned for.
// Whoever writes ids of stored blocks in place calls reindex_block_storage afterwards; until
// then a lookup never answers a block without the id, though of two blocks an in-place write
// gave one id it may answer the later one.
#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "generated/records.h"

constexpr s32 BLOCK_STORAGE_BUCKET_SIZE = 20;

struct Block_Index_Entry {
  Block* block = nullptr;
  BLOCK_TYPE kind = BLOCK_TYPE::NONE;
  Bucket_Locator locator;
  bool shared = false;  // more than one stored block was given the id: lookups scan
};

struct BlockStorage {
  BlockStorage() = default;  // each array starts empty on the heap
  s64 count = 0;  // blocks stored over all kinds
  // One array per block kind, in BLOCK_TYPE order (QUORLS_KINDS_BLOCK: generated/records.h).
#define QUORLS_BLOCK_STORAGE_ARRAY(Kind, name) Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE> _##name;
  QUORLS_KINDS_BLOCK(QUORLS_BLOCK_STORAGE_ARRAY)
#undef QUORLS_BLOCK_STORAGE_ARRAY
  Hash_Table<u64, Block_Index_Entry> by_id;
};

// Copies the record (shallowly) into a free slot of its kind's array. Always true.
#define QUORLS_DECLARE_BLOCK_STORAGE_ADD(Kind, name) bool block_storage_add(BlockStorage& storage, const Kind& block);
QUORLS_KINDS_BLOCK(QUORLS_DECLARE_BLOCK_STORAGE_ADD)
#undef QUORLS_DECLARE_BLOCK_STORAGE_ADD

// The first stored block with the id, whatever its state; id 0 is searched like any other.
Block* find_block_in_storage(BlockStorage& storage, u64 id);
// The same over one kind's array. Instantiated for every block kind.
template <typename Kind>
Kind* find_block_in_storage_by_id_typed(BlockStorage& storage, u64 id);
// find_block_in_storage without the index (the scan it falls back to).
Block* scan_block_in_storage(BlockStorage& storage, u64 id);
// Rebuilds the id index from the stored blocks, after ids were written in place.
void reindex_block_storage(BlockStorage& storage);
// The first stored block whose footprint contains the tile.
Block* find_block_in_storage_by_pos(BlockStorage& storage, vec2l pos);
// Releases every bucket of the kind arrays and each workshop's orders and slot storage; releases
// nothing else the records refer to.
void reset_block_storage(BlockStorage& storage);

// Where a stored block lives, for removing it.
struct Block_Slot {
  Block* block = nullptr;  // null: nothing found
  BLOCK_TYPE kind = BLOCK_TYPE::NONE;
  Bucket_Locator locator;
};
// The first stored block, in search order, for which match(block) holds.
Block_Slot find_block_slot_in_storage(BlockStorage& storage, bool (*match)(const Block&, const void*), const void* context);
// The slot of find_block_in_storage(storage, id).
Block_Slot find_block_slot_by_id(BlockStorage& storage, u64 id);
// Frees the slot (and a workshop's orders and slot storage); count goes down by one but never
// below 0. False when the slot is empty.
bool block_storage_remove(BlockStorage& storage, const Block_Slot& slot);

// Calls visit(Block&) for every stored block in search order.
template <typename Visit>
void for_each_stored_block(BlockStorage& storage, Visit&& visit) {
#define QUORLS_VISIT_KIND(Kind, name) \
  for (Kind & record : storage._##name) visit(record.block);
  QUORLS_KINDS_BLOCK(QUORLS_VISIT_KIND)
#undef QUORLS_VISIT_KIND
}
