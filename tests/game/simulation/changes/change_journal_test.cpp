// The committed-change journal: merge rules, revisions, keys and allocation behaviour.
#include "game/simulation/changes/change_journal.h"

#include "engine/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// Builds one change record for the tests. `id` and `revision` are both u64 and sit side by side,
// so swapping them still compiles. `scope` stays 0 unless a test needs two objects with one id
// kept apart.
CommittedWorldChange change(Kind kind, Op op, u64 id, u64 revision, u64 scope = 0) {
  CommittedWorldChange c;
  c.kind = kind;
  c.operation = op;
  c.id = id;
  c.revision = revision;
  c.scope_id = scope;
  return c;
}

// Owns the journal of one test. The destructor frees it, so an ASSERT that returns from the test
// early still gives the storage back.
struct Journal {
  CommittedChangeJournal journal;
  ~Journal() { free_committed_change_journal(&journal); }
};

// Every row records two changes of block 42 and reads the single entry left. Operation and
// revision are merged independently: DESTROY at 3 followed by CREATE at 1 keeps DESTROY and 3,
// while CREATE at 1 followed by UPDATE at 2 keeps CREATE but takes 2.
TEST(ChangeJournal, MergesTwoChangesOfOneObject) {
  struct Row {
    const char* name;
    Op first;
    u64 first_revision;
    Op second;
    u64 second_revision;
    Op merged;
    u64 revision;
  };
  const Row rows[] = {
      {"create then update stays create, larger revision", Op::CREATE, 1, Op::UPDATE, 2, Op::CREATE, 2},
      {"update then destroy is destroy", Op::UPDATE, 5, Op::DESTROY, 5, Op::DESTROY, 5},
      {"destroy then create stays destroy", Op::DESTROY, 3, Op::CREATE, 1, Op::DESTROY, 3},
      {"move then update is move", Op::MOVE, 4, Op::UPDATE, 5, Op::MOVE, 5},
      {"update then move is move", Op::UPDATE, 5, Op::MOVE, 5, Op::MOVE, 5},
      {"create then destroy is destroy", Op::CREATE, 1, Op::DESTROY, 1, Op::DESTROY, 1},
      {"move then create is create", Op::MOVE, 2, Op::CREATE, 2, Op::CREATE, 2},
      {"update then update keeps the larger revision", Op::UPDATE, 9, Op::UPDATE, 7, Op::UPDATE, 9},
      {"revision 0 is stored as 1", Op::UPDATE, 0, Op::UPDATE, 0, Op::UPDATE, 1},
  };
  for (const Row& row : rows) {
    // A new journal per row is required: all rows share the key BLOCK, 42, scope 0, so a kept
    // journal would merge a row into the result of the one before.
    Journal j;
    ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::BLOCK, row.first, 42, row.first_revision)));
    ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::BLOCK, row.second, 42, row.second_revision)));
    ASSERT_EQ(j.journal.changes.count, 1) << row.name;
    EXPECT_EQ(j.journal.changes[0].operation, row.merged) << row.name;
    EXPECT_EQ(j.journal.changes[0].revision, row.revision) << row.name;
  }
}

// Runs all 25 ordered pairs, so the result is also shown not to depend on which operation came
// first.
TEST(ChangeJournal, OperationMergeRanksDestroyCreateMoveUpdate) {
  const Op ops[] = {Op::NONE, Op::CREATE, Op::UPDATE, Op::MOVE, Op::DESTROY};
  // The ranks are spelled out here instead of being taken from the enum's numeric values. NONE
  // ranks lowest and so never displaces a real operation.
  auto rank = [](Op op) {
    switch (op) {
      case Op::DESTROY: return 4;
      case Op::CREATE: return 3;
      case Op::MOVE: return 2;
      case Op::UPDATE: return 1;
      default: return 0;
    }
  };
  for (Op current : ops) {
    for (Op incoming : ops) {
      // No two operations share a rank, so a tie means both are the same and either may be
      // returned. MOVE (2) with CREATE (3) gives CREATE.
      Op expected = rank(current) >= rank(incoming) ? current : incoming;
      EXPECT_EQ(committed_change_operation_merge(current, incoming), expected)
          << int(current) << " + " << int(incoming);
    }
  }
}

// Each call spoils exactly one thing: the journal pointer, the kind, the operation or the id. A
// revision of 0 is no ground for refusal; the merge table above shows it stored as 1.
TEST(ChangeJournal, RefusesIncompleteChanges) {
  Journal j;
  EXPECT_FALSE(record_committed_world_change(nullptr, change(Kind::BLOCK, Op::CREATE, 1, 1)));
  EXPECT_FALSE(record_committed_world_change(&j.journal, change(Kind::NONE, Op::CREATE, 1, 1)));
  EXPECT_FALSE(record_committed_world_change(&j.journal, change(Kind::BLOCK, Op::NONE, 1, 1)));
  EXPECT_FALSE(record_committed_world_change(&j.journal, change(Kind::BLOCK, Op::CREATE, 0, 1)));
  // A refusal must leave nothing behind, not even a half-filled entry.
  EXPECT_EQ(j.journal.changes.count, 0);
}

// The id is 7 throughout, so only kind and scope can keep the entries apart. The differing
// operations and revisions play no part in the key; otherwise the merge rules could not work.
TEST(ChangeJournal, KeysSeparateKindIdAndScope) {
  Journal j;
  record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::UPDATE, 7, 1, /*unit*/ 100));
  record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::MOVE, 7, 2, /*unit*/ 200));
  record_committed_world_change(&j.journal, change(Kind::CRAFT_ORDER, Op::CREATE, 7, 1, /*workshop*/ 5));
  record_committed_world_change(&j.journal, change(Kind::CRAFT_ORDER, Op::CREATE, 7, 1, /*workshop*/ 6));
  record_committed_world_change(&j.journal, change(Kind::TASK, Op::CREATE, 7, 1));
  ASSERT_EQ(j.journal.changes.count, 5);
  EXPECT_EQ(j.journal.changes[0].scope_id, 100u);
  EXPECT_EQ(j.journal.changes[1].scope_id, 200u);
}

// Pins the exact hash value, not just its spread, by computing it a second time here. FNV normally
// takes one byte per step; this form takes a whole 64-bit word, so three multiplications cover the
// key.
TEST(ChangeJournal, HashIsWordwiseFnvFoldedTo32Bits) {
  CommittedChangeKey key;
  key.kind = Kind::ITEM;
  key.id = 0x1122334455667788ull;
  key.scope_id = 9;
  u64 h = 0xcbf29ce484222325ull;
  // The words go in as kind, id, scope, and another order gives another hash. The 2 is the numeric
  // value of Kind::ITEM, so renumbering the enum would fail this test.
  for (u64 word : {u64(2), key.id, key.scope_id}) {
    h ^= word;
    h *= 0x100000001b3ull;
  }
  // XORing the upper half into the lower lets all 64 bits affect the result, where a plain cast to
  // u32 would drop the upper ones.
  EXPECT_EQ(hash_committed_change_key(key), u32(h) ^ u32(h >> 32));
}

// The unit's ITEM is new to the host and is appended at position 1. Its BLOCK update finds the
// host's entry 0 and folds in by the usual rules: CREATE outranks UPDATE, and revision 4 beats 1.
TEST(ChangeJournal, MergeKeepsSourceOrderAndFoldsRepeats) {
  Journal host, unit;
  record_committed_world_change(&host.journal, change(Kind::BLOCK, Op::CREATE, 1, 1));
  record_committed_world_change(&unit.journal, change(Kind::ITEM, Op::CREATE, 2, 1));
  record_committed_world_change(&unit.journal, change(Kind::BLOCK, Op::UPDATE, 1, 4));
  merge_committed_change_journal(&host.journal, &unit.journal);
  ASSERT_EQ(host.journal.changes.count, 2);
  EXPECT_EQ(host.journal.changes[0].operation, Op::CREATE);
  EXPECT_EQ(host.journal.changes[0].revision, 4u);
  EXPECT_EQ(host.journal.changes[1].kind, Kind::ITEM);
  // A null source is accepted and changes nothing.
  merge_committed_change_journal(&host.journal, nullptr);
  EXPECT_EQ(host.journal.changes.count, 2);
}

TEST(ChangeJournal, ResetEmptiesAndRebuildMapsDuplicatesToLastPosition) {
  Journal j;
  record_committed_world_change(&j.journal, change(Kind::BLOCK, Op::CREATE, 1, 1));
  record_committed_world_change(&j.journal, change(Kind::BLOCK, Op::CREATE, 2, 1));
  // A consumer removing entries may leave a key twice; the rebuilt index names the last one.
  j.journal.changes[1] = j.journal.changes[0];
  j.journal.changes[1].revision = 8;
  // Writing to `changes` directly bypasses the index, which would still take block 2 to position 1
  // and block 1 to position 0. After such an edit the index has to be rebuilt before the next
  // record.
  rebuild_committed_change_index(&j.journal);
  // Revision 9 lands in position 1, the later duplicate, while position 0 keeps its 1.
  record_committed_world_change(&j.journal, change(Kind::BLOCK, Op::UPDATE, 1, 9));
  EXPECT_EQ(j.journal.changes[0].revision, 1u);
  EXPECT_EQ(j.journal.changes[1].revision, 9u);

  reset_committed_change_journal(&j.journal);
  EXPECT_EQ(j.journal.changes.count, 0);
  // Array and index must be emptied together: an index entry that outlived the array would send
  // the next record of block 1 to a position that no longer exists.
  EXPECT_TRUE(j.journal.index.empty());
  ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::BLOCK, Op::UPDATE, 1, 3)));
  EXPECT_EQ(j.journal.changes.count, 1);
}

TEST(ChangeJournal, ManyKeysStayDistinctThroughGrowthResetAndEqualHashes) {
  // Two ENTITY keys whose hashes are equal: a lookup must tell them apart by the key itself.
  std::unordered_map<u32, u64> seen;
  u64 first = 0, second = 0;
  // Ids start at 1, which leaves 0 free to mean that no pair has been found yet. The loop runs
  // until some hash turns up a second time.
  for (u64 id = 1; first == 0; id++) {
    CommittedChangeKey key{};
    key.kind = Kind::ENTITY;
    key.id = id;
    key.scope_id = 7;
    auto [it, added] = seen.emplace(hash_committed_change_key(key), id);
    // emplace leaves an existing element alone, so `it` still names the earlier id with this hash
    // and the current id becomes its partner.
    if (!added) first = it->second, second = id;
  }
  Journal j;
  // The second round repeats everything on the emptied journal, where a leftover from the first
  // round would show as a wrong count or position.
  for (s32 round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "fresh journal" : "after a reset");
    // Enough keys of several kinds and scopes to grow the index many times.
    for (u64 id = 1; id <= 3000; id++) {
      // Two records per id fix the layout that the checks rely on: the item of `id` sits at 2 *
      // (id - 1) and its entity right after it. Id 1 takes 0 and 1, id 3000 takes 5998 and 5999.
      ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::ITEM, Op::UPDATE, id, id)));
      // The scopes run from 1 to 5 and never reach 7, so these entities cannot share a key with
      // the equal-hash pair, whatever ids the search found.
      ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::MOVE, id, 2, id % 5 + 1)));
    }
    ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::CREATE, first, 1, 7)));
    ASSERT_TRUE(record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::UPDATE, second, 1, 7)));
    ASSERT_EQ(j.journal.changes.count, 6002) << "every key is new, including the two with one hash";
    // The same keys again, newest first: each merges into its own entry.
    for (u64 id = 3000; id >= 1; id--) {
      record_committed_world_change(&j.journal, change(Kind::ITEM, Op::DESTROY, id, id + 1));
      // UPDATE is outranked by the stored MOVE, but its revision 9 still replaces 2.
      record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::UPDATE, id, 9, id % 5 + 1));
    }
    // Only the second key of the pair is destroyed. A lookup that compared hashes alone could hit
    // entry 6000 instead of 6001.
    record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::DESTROY, second, 4, 7));
    ASSERT_EQ(j.journal.changes.count, 6002);
    for (u64 id = 1; id <= 3000; id++) {
      const CommittedWorldChange& item = j.journal.changes[static_cast<s64>(2 * (id - 1))];
      const CommittedWorldChange& entity = j.journal.changes[static_cast<s64>(2 * (id - 1) + 1)];
      ASSERT_EQ(item.id, id);
      EXPECT_EQ(item.operation, Op::DESTROY);
      EXPECT_EQ(item.revision, id + 1);
      ASSERT_EQ(entity.id, id);
      EXPECT_EQ(entity.scope_id, id % 5 + 1);
      EXPECT_EQ(entity.operation, Op::MOVE);
      EXPECT_EQ(entity.revision, 9u);
    }
    EXPECT_EQ(j.journal.changes[6000].operation, Op::CREATE) << "the first of the equal hashes is untouched";
    EXPECT_EQ(j.journal.changes[6001].operation, Op::DESTROY);
    EXPECT_EQ(j.journal.changes[6001].revision, 4u);
    reset_committed_change_journal(&j.journal);
    ASSERT_TRUE(j.journal.index.empty());
  }
}

// Adding 1 to the largest u64 would give 0, which is not used as a revision, so the sequence
// continues at 1.
TEST(ChangeJournal, NextRevisionWrapsToOne) {
  EXPECT_EQ(next_committed_revision(1), 2u);
  EXPECT_EQ(next_committed_revision(~0ull), 1u);
}

// An allocator that counts what it hands out, over the heap.
struct Counting {
  // Shared by the callbacks, which ignore their context argument. It is not set back to 0, so a
  // test compares readings taken before and after.
  static inline s64 allocations = 0;
  static void* allocate(void*, size_t size, size_t alignment) {
    allocations++;
    return heap_allocator().alloc(size, alignment);
  }
  static void* reallocate(void*, void* memory, size_t old_size, size_t new_size, size_t alignment) {
    allocations++;
    return heap_allocator().realloc(memory, old_size, new_size, alignment);
  }
  // Releases are not counted; the test is only concerned with memory being requested.
  static void release(void*, void* memory, size_t size) { heap_allocator().free(memory, size); }
  static Allocator allocator() { return Allocator{allocate, reallocate, release, nullptr}; }
};

TEST(ChangeJournal, SteadyStateRecordingAllocatesNothing) {
  Journal j;
  {
    // The journal adopts the allocator of the context that records first.
    Push_Allocator counting(Counting::allocator());
    // The records below run after this scope has ended, yet the journal's growth still goes
    // through the counting allocator it took here.
    ensure_committed_change_journal(&j.journal);
  }
  auto one_commit_interval = [&](u64 base) {
    for (u64 i = 0; i < 1000; i++) {
      // 1000 records give 700 entries. Because 700 is a multiple of 4, record i + 700 has the same
      // kind as record i as well as the same id, so the last 300 all merge.
      u64 id = (base + i) % 700 + 1;  // repeats merge into existing entries
      record_committed_world_change(&j.journal, change(Kind(1 + i % 4), Op(1 + i % 4), id, i));
    }
    reset_committed_change_journal(&j.journal);
  };
  one_commit_interval(0);  // warm-up: the array and index reach their working size
  ASSERT_GT(Counting::allocations, 0);
  s64 after_warm_up = Counting::allocations;
  // Moving the base by 7 pairs ids with other kinds, so keys and hashes differ between intervals
  // while the number of entries stays 700. A reset that gave up its capacity would show here as
  // new allocations.
  for (u64 round = 1; round < 1000; round++) one_commit_interval(round * 7);
  EXPECT_EQ(Counting::allocations, after_warm_up);
}

// A journal first written while a phase scratches in per-frame storage keeps its entries after
// that storage is reset and handed out again.
TEST(ChangeJournal, FirstRecordInPerFrameScopeSurvivesFrameReset) {
  reset_temporary_storage();
  Journal j;
  {
    // Temporary storage is the current allocator when the journal is first written. The entries
    // must nevertheless be placed elsewhere, as the checks after the reset show.
    Push_Allocator temporary(temporary_allocator());
    for (u64 id = 1; id <= 100; id++) record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::UPDATE, id, id));
  }
  reset_temporary_storage();
  // Whatever the next frame scratches lands where the journal would have lived.
  const size_t block = temporary_storage_stats().block_size;
  // Filling a whole block with 0xff makes a lost entry visible: an id read from there would be all
  // ones, not a value from 1 to 100.
  std::memset(temporary_alloc(block, 16), 0xff, block);
  ASSERT_EQ(j.journal.changes.count, 100);
  for (u64 id = 1; id <= 100; id++) ASSERT_EQ(j.journal.changes[static_cast<s64>(id - 1)].id, id);
  for (u64 id = 1; id <= 100; id++) {
    // A repeat merges into its entry only when the index still finds it.
    EXPECT_TRUE(record_committed_world_change(&j.journal, change(Kind::ENTITY, Op::MOVE, id, id + 1000)));
  }
  EXPECT_EQ(j.journal.changes.count, 100);
  EXPECT_EQ(j.journal.changes[0].operation, Op::MOVE);
  // Entry 99 belongs to id 100, whose second record carries 100 + 1000.
  EXPECT_EQ(j.journal.changes[99].revision, 1100u);
  // Hands back the block filled above, so later tests do not start with it in use.
  reset_temporary_storage();
}

}  // namespace
