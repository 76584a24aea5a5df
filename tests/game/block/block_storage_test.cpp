/*
 * Exercises the per-kind block storage on its own, without chunks or tilemap. Blocks live in one
 * bucket array per kind, their addresses stay fixed until removal or reset, and freed slots are
 * reused. Searches by id or position follow the kind order, then bucket, then slot, which settles
 * who wins when several blocks match. The second half replays scripted steps and checks the fast
 * id lookups against a plain scan. Ids may be rewritten in place behind the index, and
 * reindex_block_storage is what restores full agreement once that has produced a duplicate.
 */
#include "game/block/block_storage.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "game/world_fixture.h"

namespace {

// Adds a block and returns where the storage put it (found again by id, as callers do).
template <typename Kind>
Block* add(BlockStorage& storage, u64 id, vec2l pos, vec2l footprint = {1, 1}) {
  // The address comes from an id search within the kind. If another record of that kind already
  // has the id, the result may be that earlier record and not the new one.
  Kind record = make_block<Kind>(id, pos);
  record.block.footprint = footprint;
  block_storage_add(storage, record);
  return &find_block_in_storage_by_id_typed<Kind>(storage, id)->block;
}

// Predicate for the generic slot search. The untyped argument must point to a u64 that lives as
// long as the search.
bool has_id(const Block& block, const void* id) { return block.id == *static_cast<const u64*>(id); }

bool remove_id(BlockStorage& storage, u64 id) {
  return block_storage_remove(storage, find_block_slot_in_storage(storage, has_id, &id));
}

}  // namespace

TEST(BlockStorage, AddressesStayPutAcrossMixedAddsAndRemoves) {
  BlockStorage storage;
  std::map<u64, Block*> where;
  // The fixed seed repeats the same sequence of adds and removes in each run.
  std::mt19937_64 random(11);
  u64 next_id = 1;
  for (int step = 0; step < 1000; step++) {
    // With nothing stored a block must be added, because the modulo by where.size() below would
    // divide by zero. Otherwise about two steps in three add.
    if (where.empty() || random() % 3 != 0) {
      // Ids are not handed out twice, so an address recorded for a removed block cannot be
      // confused with a newer one. Odd ids become trees and even ids bushes.
      u64 id = next_id++;
      where[id] = id % 2 ? add<Tree>(storage, id, {s64(id), 0}) : add<Bush>(storage, id, {s64(id), 1});
    } else {
      auto victim = where.begin();
      std::advance(victim, random() % where.size());
      ASSERT_TRUE(remove_id(storage, victim->first));
      where.erase(victim);
    }
    // Comparing all blocks after each step would cost far more; the state after the last step is
    // checked behind the loop.
    if (step % 50 == 0) {
      for (auto& [id, block] : where) ASSERT_EQ(find_block_in_storage(storage, id), block) << "id " << id;
    }
  }
  for (auto& [id, block] : where) EXPECT_EQ(find_block_in_storage(storage, id), block) << "id " << id;
  EXPECT_EQ(storage.count, s64(where.size()));
  EXPECT_EQ(storage.count, storage._tree.count() + storage._bush.count());
}

TEST(BlockStorage, FreedSlotIsReusedByTheSameKind) {
  BlockStorage storage;
  for (u64 id = 1; id <= 25; id++) add<Wall>(storage, id, {s64(id), 0});
  Block* freed = find_block_in_storage(storage, 7);
  Block* kept = find_block_in_storage(storage, 8);
  ASSERT_TRUE(remove_id(storage, 7));
  EXPECT_EQ(find_block_in_storage(storage, 7), nullptr);
  // Getting the address of the removed wall back proves the reuse, and the neighbour in the next
  // slot must not move for it.
  EXPECT_EQ(add<Wall>(storage, 100, {0, 5}), freed);
  EXPECT_EQ(find_block_in_storage(storage, 8), kept);
  // A bucket holds 20 walls, so 25 of them need two buckets.
  EXPECT_EQ(storage._wall.bucket_count(), 2);
  EXPECT_EQ(storage.count, 25);
}

TEST(BlockStorage, SearchesVisitKindsInBlockTypeOrderThenBucketThenSlot) {
  BlockStorage storage;
  // The tree is stored first, but Bush comes before Tree in kind order.
  add<Tree>(storage, 1, {5, 5});
  add<Bush>(storage, 2, {5, 5});
  // The storage accepts overlapping blocks; keeping tiles exclusive is the job of the occupant
  // array in the chunk. That lets this test put two kinds on one tile and see which one is found.
  EXPECT_EQ(find_block_in_storage_by_pos(storage, {5, 5})->id, 2u);
  // Flag is declared before IronOre and Tree in the storage, but searched last.
  add<Flag>(storage, 3, {6, 6});
  add<IronOre>(storage, 4, {6, 6});
  EXPECT_EQ(find_block_in_storage_by_pos(storage, {6, 6})->id, 4u);

  // Within a kind: the older bucket, then the lower slot, even after a slot is freed and reused.
  for (u64 id = 10; id < 31; id++) add<Wall>(storage, id, {0, 20});  // fills bucket 0, starts bucket 1
  ASSERT_TRUE(remove_id(storage, 10));
  add<Wall>(storage, 40, {0, 20});  // takes slot 0 of bucket 0
  EXPECT_EQ(find_block_in_storage_by_pos(storage, {0, 20})->id, 40u);
  // Slot 0 is empty once more, so the search must skip it and answer with slot 1, which holds id
  // 11.
  ASSERT_TRUE(remove_id(storage, 40));
  EXPECT_EQ(find_block_in_storage_by_pos(storage, {0, 20})->id, 11u);

  // Two blocks with one id: the earlier kind wins for the id search too.
  add<Wheat>(storage, 50, {9, 9});
  add<Door>(storage, 50, {9, 10});
  EXPECT_EQ(find_block_in_storage(storage, 50)->block_type, &type_info_Door);
}

TEST(BlockStorage, FootprintSearchUsesNormalisedSides) {
  BlockStorage storage;
  // At {10, 20} a 2 x 3 block covers x 10 to 11 and y 20 to 22, so {11, 22} hits while {12, 20}
  // and {10, 23} miss.
  add<Workshop>(storage, 1, {10, 20}, {2, 3});
  add<Wall>(storage, 2, {40, 40}, {0, 0});
  // A side of -3 counts as 1 and does not reach to the left, so {49, 50} stays empty.
  add<Wall>(storage, 3, {50, 50}, {-3, 0});
  struct Case {
    const char* name;
    vec2l tile;
    u64 id;  // 0: none
  };
  const Case cases[] = {
      {"2x3 corner", {10, 20}, 1},       {"2x3 far corner", {11, 22}, 1}, {"2x3 right of it", {12, 20}, 0},
      {"2x3 below it", {10, 23}, 0},      {"0x0 corner", {40, 40}, 2},     {"0x0 next tile", {41, 40}, 0},
      {"-3x0 corner", {50, 50}, 3},       {"-3x0 left tile", {49, 50}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block* found = find_block_in_storage_by_pos(storage, c.tile);
    // 0 stands for no block in the table, which works because the ids stored here start at 1.
    EXPECT_EQ(found ? found->id : 0, c.id);
  }
}

TEST(BlockStorage, SearchesIgnoreStateAndTypedSearchStaysInItsKind) {
  BlockStorage storage;
  // Id 0 is a value blocks can hold, so an empty storage must answer it with nullptr like any
  // other id.
  EXPECT_EQ(find_block_in_storage(storage, 0), nullptr);
  EXPECT_EQ(find_block_in_storage_by_pos(storage, {0, 0}), nullptr);
  Block* door = add<Door>(storage, 9, {1, 1});
  // Destroyed blocks are still found here. Callers that want them hidden have to test the state
  // themselves.
  door->state = BLOCK_STATE::DESTROYED;
  EXPECT_EQ(find_block_in_storage(storage, 9), door);
  EXPECT_EQ(find_block_in_storage_by_pos(storage, {1, 1}), door);
  EXPECT_EQ(find_block_in_storage_by_id_typed<Wall>(storage, 9), nullptr);
  EXPECT_EQ(&find_block_in_storage_by_id_typed<Door>(storage, 9)->block, door);
}

TEST(BlockStorage, ResetEmptiesEveryKind) {
  BlockStorage storage;
  add<Bed>(storage, 1, {0, 0});
  add<Exchange>(storage, 2, {1, 0});
  add<Workshop>(storage, 3, {2, 0});
  add<Flag>(storage, 4, {3, 0});
  EXPECT_EQ(storage.count, 4);
  reset_block_storage(storage);
  EXPECT_EQ(storage.count, 0);
  for (u64 id = 1; id <= 4; id++) EXPECT_EQ(find_block_in_storage(storage, id), nullptr);
  // The buckets are given up too, so a block pointer taken before a reset must not be used after
  // it.
  EXPECT_EQ(storage._exchange.bucket_count(), 0);
  add<Bed>(storage, 5, {0, 0});
  EXPECT_EQ(storage.count, 1);
}

TEST(BlockStorage, KindListFollowsTheBlockTypeFamily) {
  std::vector<const Type_Info*> listed;
// QUORLS_KINDS_BLOCK applies the macro it is given to each kind, so this collects the kinds in
// list order.
#define QUORLS_LIST_KIND(Kind, name) listed.push_back(&type_info_##Kind);
  QUORLS_KINDS_BLOCK(QUORLS_LIST_KIND)
#undef QUORLS_LIST_KIND
  ASSERT_EQ(listed.size(), size_t(block_type_count()));
  // The size check above has to come first, since listed[i] does no bounds check. The order
  // matters because searches that walk this list decide by it which duplicate wins.
  for (s32 i = 0; i < block_type_count(); i++) EXPECT_EQ(listed[i], block_type_kinds[i]) << "kind " << i;
}

namespace {

// One step on a storage: adds get a tile of their own; a rewrite writes the first block (in
// search order) holding `id` to `to` in place, as id assignment after generation does.
struct Index_Step {
  enum Op { TREE, WALL, DOOR, REMOVE, REWRITE, REINDEX } op;
  u64 id = 0;
  u64 to = 0;
};

// Carries out one step. A failed ASSERT leaves this function but not the calling test, which goes
// on with the next check.
void apply(BlockStorage& storage, const Index_Step& step, s64 tile) {
  switch (step.op) {
    case Index_Step::TREE: add<Tree>(storage, step.id, {tile, 0}); break;
    case Index_Step::WALL: add<Wall>(storage, step.id, {tile, 0}); break;
    case Index_Step::DOOR: add<Door>(storage, step.id, {tile, 0}); break;
    case Index_Step::REMOVE: {
      Block_Slot slot = find_block_slot_by_id(storage, step.id);
      // The slot found through the index must be the block the scan finds, or the wrong duplicate
      // would be removed.
      ASSERT_EQ(slot.block, scan_block_in_storage(storage, step.id));
      ASSERT_TRUE(block_storage_remove(storage, slot));
      break;
    }
    // Writes the id without telling the storage, so the index still has the old one. Some block
    // must hold step.id, because the scan result is used unchecked.
    case Index_Step::REWRITE: scan_block_in_storage(storage, step.id)->id = step.to; break;
    case Index_Step::REINDEX: reindex_block_storage(storage); break;
  }
}

// The typed search by a walk over the kind's own array.
template <typename Kind>
Kind* scan_typed(Bucket_Array<Kind, BLOCK_STORAGE_BUCKET_SIZE>& array, u64 id) {
  // The array is walked in bucket and slot order, so the first hit is also the expected winner
  // among duplicates.
  for (Kind& record : array) {
    if (record.block.id == id) return &record;
  }
  return nullptr;
}

// The scan reads the ids on the blocks themselves and so serves as the reference. The untyped
// lookup, the slot lookup and the typed lookup of each kind are held against it, for ids that are
// absent as well.
void expect_index_matches_scan(BlockStorage& storage, u64 id) {
  SCOPED_TRACE(testing::Message() << "id " << id);
  Block* scanned = scan_block_in_storage(storage, id);
  EXPECT_EQ(find_block_in_storage(storage, id), scanned);
  Block_Slot slot = find_block_slot_by_id(storage, id);
  EXPECT_EQ(slot.block, scanned);
  if (scanned) {
    // A missing block has no type to compare with, so the slot's kind is checked just for hits.
    EXPECT_EQ(slot.kind, block_type_to_index(scanned->block_type));
  }
#define QUORLS_EXPECT_TYPED(Kind, name) \
  EXPECT_EQ(find_block_in_storage_by_id_typed<Kind>(storage, id), scan_typed(storage._##name, id)) << #Kind;
  QUORLS_KINDS_BLOCK(QUORLS_EXPECT_TYPED)
#undef QUORLS_EXPECT_TYPED
}

}  // namespace

TEST(BlockStorage, IdIndexAnswersWhatTheScanAnswers) {
  using S = Index_Step;
  struct Case {
    const char* name;
    std::vector<Index_Step> steps;
    // The number is a zero-based step index, and -1 matches no step. In the case that uses 2, the
    // third step turns wall 1 into a second block with id 2, so the comparison waits for the
    // reindex that follows.
    s64 unreported = -1;  // a step whose in-place write made a duplicate: compared after the reindex
  };
  // Where several blocks share an id, a step acts on the first one in search order. Three rewrites
  // from id 0 therefore reach three different blocks, because each rewritten block no longer
  // matches.
  const Case cases[] = {
      {"kinds side by side", {{S::TREE, 1}, {S::WALL, 2}, {S::DOOR, 3}, {S::TREE, 4}}},
      {"removed, then its slot reused by another id", {{S::TREE, 1}, {S::TREE, 2}, {S::REMOVE, 1}, {S::TREE, 3}}},
      {"removed, then the id comes back", {{S::TREE, 1}, {S::REMOVE, 1}, {S::WALL, 1}, {S::TREE, 2}}},
      {"id written in place", {{S::TREE, 1}, {S::WALL, 2}, {S::REWRITE, 1, 5}}},
      {"id written in place, then the block removed", {{S::TREE, 1}, {S::REWRITE, 1, 5}, {S::REMOVE, 5}, {S::TREE, 6}}},
      {"old id of a rewritten block given to a new one", {{S::TREE, 1}, {S::REWRITE, 1, 5}, {S::WALL, 1}}},
      {"two trees with one id", {{S::TREE, 7}, {S::TREE, 7}, {S::TREE, 8}}},
      {"later kind stored first with the id", {{S::WALL, 7}, {S::DOOR, 7}}},
      {"a duplicate removed", {{S::TREE, 7}, {S::TREE, 7}, {S::REMOVE, 7}}},
      {"both duplicates removed", {{S::TREE, 7}, {S::WALL, 7}, {S::REMOVE, 7}, {S::REMOVE, 7}, {S::DOOR, 7}}},
      {"generated with id 0, ids written, reindexed",
       {{S::TREE, 0}, {S::WALL, 0}, {S::TREE, 0}, {S::REWRITE, 0, 1}, {S::REWRITE, 0, 2}, {S::REWRITE, 0, 3},
        {S::REINDEX}}},
      {"an in-place write made a duplicate, reindexed",
       {{S::WALL, 1}, {S::DOOR, 2}, {S::REWRITE, 1, 2}, {S::REINDEX}, {S::REMOVE, 2}},
       2},
      {"reindexed after a removal left a slot free",
       {{S::TREE, 1}, {S::TREE, 2}, {S::REMOVE, 1}, {S::REINDEX}, {S::TREE, 3}, {S::REMOVE, 2}}},
  };
  // The scripts use ids 0 to 8, so 9 is a probe that must be missing in each state.
  const u64 probes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockStorage storage;
    // Doubles as step number and as x coordinate, which gives each added block a tile of its own.
    s64 tile = 0;
    for (const Index_Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "after step " << tile);
      apply(storage, step, tile);
      // The increment is part of the condition, so the count stays right when the comparison is
      // skipped.
      if (tile++ == c.unreported) continue;
      for (u64 id : probes) expect_index_matches_scan(storage, id);
    }
  }
}

// Without the reindex an in-place write that gives a second block an id may answer either
// block, but never one without the id.
TEST(BlockStorage, IdIndexNeverAnswersABlockWithoutTheId) {
  BlockStorage storage;
  add<Wall>(storage, 1, {0, 0});
  Block* door = add<Door>(storage, 2, {1, 0});
  // Now wall and door both hold id 1, while the door was stored under id 2.
  scan_block_in_storage(storage, 2)->id = 1;
  Block* found = find_block_in_storage(storage, 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 1u);
  // The door was added as 2 but no longer has that id, so a lookup has to check the id on the
  // block and not just the recorded place.
  EXPECT_EQ(find_block_in_storage(storage, 2), nullptr);
  reindex_block_storage(storage);
  EXPECT_EQ(find_block_in_storage(storage, 1), door);  // Door is searched before Wall
}
