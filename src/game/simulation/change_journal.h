#pragma once
// The committed-change journal: one entry per changed object since the last commit, later
// changes merged into the object's entry, so consumers see each object's net change.
// State: a journal belongs to its owner (a simulation unit, written by that unit's worker during
// the unit phase and by the main thread otherwise; or the authoritative host, main thread only).
#include "engine/array.h"
#include "engine/hash_table.h"
#include "generated/records.h"

u32 hash_committed_change_key(const CommittedChangeKey& key);
bool committed_change_key_equal(const CommittedChangeKey& a, const CommittedChangeKey& b);
CommittedChangeKey committed_change_key_of(const CommittedWorldChange& change);

struct Committed_Change_Key_Hash {
  u64 operator()(const CommittedChangeKey& key) const { return hash_committed_change_key(key); }
};
struct Committed_Change_Key_Equal {
  bool operator()(const CommittedChangeKey& a, const CommittedChangeKey& b) const {
    return committed_change_key_equal(a, b);
  }
};

struct CommittedChangeJournal {
  Array<CommittedWorldChange> changes;  // in the order each key was first recorded
  Hash_Table<CommittedChangeKey, s64, Committed_Change_Key_Hash, Committed_Change_Key_Equal> index;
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
// Empties the journal and keeps its storage.
void reset_committed_change_journal(CommittedChangeJournal* journal);
void free_committed_change_journal(CommittedChangeJournal* journal);
// Refills the index from `changes` in order; a duplicated key maps to its last position.
void rebuild_committed_change_index(CommittedChangeJournal* journal);

// Adds 1 to a revision; after the maximum it continues at 1, so 0 is never used.
inline u64 next_committed_revision(u64 revision) {
  u64 next = revision + 1;
  return next == 0 ? 1 : next;
}
