#pragma once
// The committed-change journal: one entry per changed object since the last commit, later
// changes merged into the object's entry, so consumers see each object's net change.
// State: a journal belongs to its owner (a simulation unit, written by that unit's worker during
// the unit phase and by the main thread otherwise; or the authoritative host, main thread only).
#include "engine/array.h"
#include "engine/hash_table.h"
#include "engine/memory.h"
#include "generated/records.h"

u32 hash_committed_change_key(const CommittedChangeKey& key);
bool committed_change_key_equal(const CommittedChangeKey& a, const CommittedChangeKey& b);
CommittedChangeKey committed_change_key_of(const CommittedWorldChange& change);

// The journal's index: each key to its entry's position in `changes`, open addressing with
// linear probing at no more than 70 % load. A slot holds only the key's hash and the position
// (the key itself is read back from `changes`), so the index of a journal of tens of thousands
// of entries stays small enough for the cache; a commit probes it once per merged change.
struct Committed_Change_Index {
  struct Slot {
    u32 hash;  // hash_committed_change_key, 0 read as 1; 0 marks an empty slot
    u32 position;
  };
  Committed_Change_Index() = default;
  explicit Committed_Change_Index(Allocator allocator) : allocator(allocator) {}
  ~Committed_Change_Index();
  Committed_Change_Index(const Committed_Change_Index&) = delete;
  Committed_Change_Index& operator=(const Committed_Change_Index&) = delete;
  Committed_Change_Index(Committed_Change_Index&& other) noexcept;
  Committed_Change_Index& operator=(Committed_Change_Index&& other) noexcept;

  s64 count() const { return used; }
  bool empty() const { return used == 0; }

  Allocator allocator = heap_allocator();
  Slot* slots = nullptr;
  s64 capacity = 0;  // a power of two, or 0 before the first record
  s64 used = 0;
};

struct CommittedChangeJournal {
  Array<CommittedWorldChange> changes;  // in the order each key was first recorded
  Committed_Change_Index index;
  bool allocator_set = false;  // storage adopted from the first recording context
};

// DESTROY beats CREATE beats MOVE beats UPDATE.
CommittedWorldOperation committed_change_operation_merge(CommittedWorldOperation current,
                                                         CommittedWorldOperation incoming);

// Adopts the calling context's allocator on first use.
void ensure_committed_change_journal(CommittedChangeJournal* journal);
// False (nothing recorded) for a missing journal, kind or operation NONE, or id 0.
bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change);
void merge_committed_change_journal(CommittedChangeJournal* destination, const CommittedChangeJournal* source);
// A hint only: loads the index slot where `change` would be looked up, for a caller that walks
// many changes and records them a few steps later.
void prefetch_committed_change_slot(const CommittedChangeJournal* journal, const CommittedWorldChange& change);
inline constexpr s64 COMMITTED_CHANGE_PREFETCH_DISTANCE = 8;
// Empties the journal and keeps its storage.
void reset_committed_change_journal(CommittedChangeJournal* journal);
void free_committed_change_journal(CommittedChangeJournal* journal);
// The entry recorded under the key, or none (also for a missing journal).
const CommittedWorldChange* find_committed_world_change(const CommittedChangeJournal* journal,
                                                        const CommittedChangeKey& key);
// Refills the index from `changes` in order; a duplicated key maps to its last position.
void rebuild_committed_change_index(CommittedChangeJournal* journal);

// Adds 1 to a revision; after the maximum it continues at 1, so 0 is never used.
inline u64 next_committed_revision(u64 revision) {
  u64 next = revision + 1;
  return next == 0 ? 1 : next;
}
