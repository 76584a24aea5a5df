// The committed-change journal (see change_journal.h). Ownership: the journal's owner; no locks.
#include "game/simulation/change_journal.h"

// Keeps one merged entry per changed object in an array, with a hash table beside it that maps
// each key of kind, id and scope to the entry's position. Recording looks the key up once, then
// folds the change into the entry found or appends a new one. Merging replays another journal
// through that same path. Array and table must be emptied together, since a leftover position
// would point past the array's end.
u32 hash_committed_change_key(const CommittedChangeKey& key) {
  u64 h = 0xcbf29ce484222325ull;
  const u64 words[3] = {static_cast<u64>(key.kind), key.id, key.scope_id};
  for (u64 word : words) {
    h ^= word;
    h *= 0x100000001b3ull;
  }
  // Folds the upper half into the lower one so that all 64 bits influence the result.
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
  // With the three stronger operations ruled out, an incoming NONE keeps what was already
  // recorded.
  return incoming != Op::NONE ? incoming : current;
}

void ensure_committed_change_journal(CommittedChangeJournal* journal) {
  if (!journal || journal->allocator_set) return;
  Allocator allocator = current_allocator();
  // An array that already has storage keeps the allocator that storage came from.
  if (!journal->changes.data) journal->changes.allocator = allocator;
  if (journal->index.capacity() == 0) {
    journal->index = decltype(journal->index)(allocator);
  }
  journal->allocator_set = true;
}

bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change) {
  if (!journal || change.kind == CommittedWorldObjectKind::NONE ||
      change.operation == CommittedWorldOperation::NONE || change.id == 0) {
    return false;
  }
  ensure_committed_change_journal(journal);
  if (change.revision == 0) change.revision = 1;
  auto slot = journal->index.find_or_add(committed_change_key_of(change));
  if (!slot.added) {
    CommittedWorldChange& entry = journal->changes[*slot.value];
    entry.operation = committed_change_operation_merge(entry.operation, change.operation);
    // The highest revision wins, so 5 followed by 3 stays 5. Apart from operation and revision,
    // the entry keeps the values of its first recording.
    if (change.revision > entry.revision) entry.revision = change.revision;
    return true;
  }
  *slot.value = journal->changes.count;
  // The slot took the count before this append, which is exactly the new entry's position.
  array_add(journal->changes, change);
  return true;
}

void merge_committed_change_journal(CommittedChangeJournal* destination, const CommittedChangeJournal* source) {
  if (!destination || !source) return;
  for (const CommittedWorldChange& change : source->changes) {
    record_committed_world_change(destination, change);
  }
}

void reset_committed_change_journal(CommittedChangeJournal* journal) {
  if (!journal) return;
  journal->changes.count = 0;
  journal->index.clear();
}

void free_committed_change_journal(CommittedChangeJournal* journal) {
  if (!journal) return;
  array_free(journal->changes);
  journal->index.reset();
  // Lets the next recording adopt an allocator afresh.
  journal->allocator_set = false;
}

void rebuild_committed_change_index(CommittedChangeJournal* journal) {
  if (!journal) return;
  journal->index.clear();
  for (s64 i = 0; i < journal->changes.count; i++) {
    journal->index.set(committed_change_key_of(journal->changes[i]), i);
  }
}
