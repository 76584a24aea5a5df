// The committed-change journal (see change_journal.h). Ownership: the journal's owner; no locks.
#include "game/simulation/changes/change_journal.h"

#include <cstring>
#include <utility>

#include "engine/container_memory.h"
#include "engine/memory.h"

// Journals changed objects as one merged entry each, found through a hand-written open-addressing
// index. A slot holds only a hash and a position; the key is read back from the change at that
// position, so array and index must be kept in step. A hash of 0 marks an empty slot, slots are
// never removed singly, and the table grows before it passes its load limit, so each probe ends at
// a match or an empty slot. Recording, lookup and rebuild all follow the same linear probe order.
u32 hash_committed_change_key(const CommittedChangeKey& key) {
  u64 h = 0xcbf29ce484222325ull;
  const u64 words[3] = {static_cast<u64>(key.kind), key.id, key.scope_id};
  for (u64 word : words) {
    h ^= word;
    h *= 0x100000001b3ull;
  }
  return static_cast<u32>(h) ^ static_cast<u32>(h >> 32);
}

bool committed_change_key_equal(const CommittedChangeKey& a, const CommittedChangeKey& b) {
  return a.kind == b.kind && a.id == b.id && a.scope_id == b.scope_id;
}

CommittedChangeKey committed_change_key_of(const CommittedWorldChange& change) {
  CommittedChangeKey key;
  key.kind = change.kind;
  key.id = change.id;
  key.scope_id = change.scope_id;
  return key;
}

CommittedWorldOperation committed_change_operation_merge(CommittedWorldOperation current,
                                                         CommittedWorldOperation incoming) {
  using Op = CommittedWorldOperation;
  if (current == Op::DESTROY || incoming == Op::DESTROY) return Op::DESTROY;
  if (current == Op::CREATE || incoming == Op::CREATE) return Op::CREATE;
  if (current == Op::MOVE || incoming == Op::MOVE) return Op::MOVE;
  return incoming != Op::NONE ? incoming : current;
}

namespace {

using Slot = Committed_Change_Index::Slot;

// Must be a power of two, because probes wrap with capacity - 1 as a bit mask; doubling keeps it
// one.
constexpr s64 INDEX_MIN_CAPACITY = 16;
constexpr s64 INDEX_LOAD_PERCENT = 70;

u32 slot_hash(const CommittedChangeKey& key) {
  u32 h = hash_committed_change_key(key);
  // 0 is reserved for empty slots, so a real hash of 0 is stored as 1. Sharing 1 with other keys
  // is harmless because the keys are compared as well.
  return h == 0 ? 1 : h;
}

// Integer arithmetic avoids rounding: with 16 slots, 11 entries fit (1100 <= 1120) and 12 do not
// (1200), so the twelfth makes the table grow to 32.
bool fits(s64 used, s64 capacity) { return used * 100 <= capacity * INDEX_LOAD_PERCENT; }

void release_slots(Committed_Change_Index& index) {
  // The allocator is given the size of the block, so this has to run before capacity is zeroed.
  if (index.slots) index.allocator.free(index.slots, sizeof(Slot) * static_cast<size_t>(index.capacity));
  index.slots = nullptr;
  index.capacity = 0;
  index.used = 0;
}

// Slots are placed by hash alone, so growing needs no key.
void grow(Committed_Change_Index& index, s64 capacity) {
  Slot* old = index.slots;
  const s64 old_capacity = index.capacity;
  index.slots = static_cast<Slot*>(container_alloc(index.allocator, sizeof(Slot) * static_cast<size_t>(capacity), alignof(Slot)));
  // Zeroed memory means empty slots, since a hash of 0 is the empty mark.
  std::memset(index.slots, 0, sizeof(Slot) * static_cast<size_t>(capacity));
  index.capacity = capacity;
  const s64 mask = capacity - 1;
  for (s64 j = 0; j < old_capacity; j++) {
    if (old[j].hash == 0) continue;
    // Each slot is placed again from its stored hash under the wider mask. The old entries are
    // already distinct, so finding a free slot is enough.
    s64 i = static_cast<s64>(old[j].hash) & mask;
    while (index.slots[i].hash != 0) i = (i + 1) & mask;
    index.slots[i] = old[j];
  }
  if (old) index.allocator.free(old, sizeof(Slot) * static_cast<size_t>(old_capacity));
}

// The slot of the key, or the empty slot where it belongs (room for one more is made first).
Slot* slot_of(CommittedChangeJournal* journal, const CommittedChangeKey& key, u32 h) {
  Committed_Change_Index& index = journal->index;
  // Growing comes before the probe because it moves the slots and would invalidate the returned
  // pointer. It also guarantees an empty slot, without which the loop below might not end. It may
  // grow even when the key turns out to be present.
  if (index.capacity == 0 || !fits(index.used + 1, index.capacity)) {
    grow(index, index.capacity == 0 ? INDEX_MIN_CAPACITY : index.capacity * 2);
  }
  const s64 mask = index.capacity - 1;
  for (s64 i = static_cast<s64>(h) & mask;; i = (i + 1) & mask) {
    Slot& slot = index.slots[i];
    if (slot.hash == 0) return &slot;
    // Comparing the hash first avoids reading the change for most mismatches, and the position is
    // checked before it is used to index the array.
    if (slot.hash == h && slot.position < journal->changes.count &&
        committed_change_key_equal(committed_change_key_of(journal->changes[slot.position]), key)) {
      return &slot;
    }
  }
}

void clear_index(Committed_Change_Index& index) {
  // With nothing used the slots are already zero, or there are none at all, so the memset is
  // skipped. The capacity is kept for reuse.
  if (index.used > 0) std::memset(index.slots, 0, sizeof(Slot) * static_cast<size_t>(index.capacity));
  index.used = 0;
}

}  // namespace

Committed_Change_Index::~Committed_Change_Index() { release_slots(*this); }

// The source is left with no slots, so its destructor has nothing to free and the storage has one
// owner.
Committed_Change_Index::Committed_Change_Index(Committed_Change_Index&& other) noexcept
    : allocator(other.allocator),
      slots(std::exchange(other.slots, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      used(std::exchange(other.used, 0)) {}

Committed_Change_Index& Committed_Change_Index::operator=(Committed_Change_Index&& other) noexcept {
  if (this != &other) {
    // The old slots must go back to the allocator they came from, so they are released before the
    // allocator is replaced.
    release_slots(*this);
    allocator = other.allocator;
    slots = std::exchange(other.slots, nullptr);
    capacity = std::exchange(other.capacity, 0);
    used = std::exchange(other.used, 0);
  }
  return *this;
}

void ensure_committed_change_journal(CommittedChangeJournal* journal) {
  if (!journal || journal->allocator_set) return;
  // A journal outlives the frame: recorded first inside a phase that scratches in per-frame
  // storage, it must still not take that storage, which the next frame hands out again.
  const Allocator allocator = long_lived_allocator();
  if (!journal->changes.data) journal->changes.allocator = allocator;
  if (journal->index.capacity == 0) journal->index = Committed_Change_Index(allocator);
  journal->allocator_set = true;
}

bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change) {
  if (!journal || change.kind == CommittedWorldObjectKind::NONE ||
      change.operation == CommittedWorldOperation::NONE || change.id == 0) {
    return false;
  }
  ensure_committed_change_journal(journal);
  if (change.revision == 0) change.revision = 1;
  const CommittedChangeKey key = committed_change_key_of(change);
  const u32 h = slot_hash(key);
  // The pointer stays valid until the index next grows; the array_add below touches only the
  // changes.
  Slot* slot = slot_of(journal, key, h);
  // A filled slot means the key is already journalled: only operation and revision are merged, and
  // the other fields keep their first values.
  if (slot->hash != 0) {
    CommittedWorldChange& entry = journal->changes[slot->position];
    entry.operation = committed_change_operation_merge(entry.operation, change.operation);
    if (change.revision > entry.revision) entry.revision = change.revision;
    return true;
  }
  slot->hash = h;
  slot->position = static_cast<u32>(journal->changes.count);
  // Only a newly filled slot counts towards the load; merging into an existing entry leaves it
  // unchanged.
  journal->index.used++;
  array_add(journal->changes, change);
  return true;
}

void prefetch_committed_change_slot(const CommittedChangeJournal* journal, const CommittedWorldChange& change) {
  const Committed_Change_Index& index = journal->index;
  if (index.capacity == 0) return;
  // The same starting slot that recording will probe. If the table grows in between, the hint is
  // wasted but the result does not change.
  const s64 at = static_cast<s64>(slot_hash(committed_change_key_of(change))) & (index.capacity - 1);
  __builtin_prefetch(&index.slots[at]);
}

void merge_committed_change_journal(CommittedChangeJournal* destination, const CommittedChangeJournal* source) {
  if (!destination || !source) return;
  // A frame's index outgrows the nearer caches, so nearly every first probe misses: ask for the
  // slots a few changes ahead so the misses overlap.
  const s64 count = source->changes.count;
  for (s64 i = 0; i < count; i++) {
    // The last few changes have nothing far enough ahead to ask for and are simply recorded.
    if (i + COMMITTED_CHANGE_PREFETCH_DISTANCE < count) {
      prefetch_committed_change_slot(destination, source->changes[i + COMMITTED_CHANGE_PREFETCH_DISTANCE]);
    }
    record_committed_world_change(destination, source->changes[i]);
  }
}

void reset_committed_change_journal(CommittedChangeJournal* journal) {
  if (!journal) return;
  journal->changes.count = 0;
  clear_index(journal->index);
}

void free_committed_change_journal(CommittedChangeJournal* journal) {
  if (!journal) return;
  array_free(journal->changes);
  release_slots(journal->index);
  journal->allocator_set = false;
}

// Never grows or alters the index. The result points into the changes array, so a later recording
// that makes the array grow can invalidate it.
const CommittedWorldChange* find_committed_world_change(const CommittedChangeJournal* journal,
                                                        const CommittedChangeKey& key) {
  // Without slots the mask would be -1 and the probe would read through a null pointer.
  if (!journal || journal->index.capacity == 0) return nullptr;
  const Committed_Change_Index& index = journal->index;
  const u32 h = slot_hash(key);
  const s64 mask = index.capacity - 1;
  for (s64 i = static_cast<s64>(h) & mask;; i = (i + 1) & mask) {
    const Slot& slot = index.slots[i];
    if (slot.hash == 0) return nullptr;
    if (slot.hash == h && slot.position < journal->changes.count) {
      const CommittedWorldChange& change = journal->changes[slot.position];
      if (committed_change_key_equal(committed_change_key_of(change), key)) return &change;
    }
  }
}

void rebuild_committed_change_index(CommittedChangeJournal* journal) {
  if (!journal) return;
  clear_index(journal->index);
  for (s64 i = 0; i < journal->changes.count; i++) {
    const CommittedChangeKey key = committed_change_key_of(journal->changes[i]);
    const u32 h = slot_hash(key);
    Slot* slot = slot_of(journal, key, h);
    // A repeated key finds its slot already filled: if entries 0 and 3 share a key, the slot ends
    // at position 3 and is counted once.
    if (slot->hash == 0) journal->index.used++;
    slot->hash = h;
    slot->position = static_cast<u32>(i);
  }
}
