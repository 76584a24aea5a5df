/*
 * Drives Bucket_Array through adds, removals, iteration, moves and resets, and checks that an item
 * keeps its address for as long as it is stored. Items are reached by the pointer that add returns
 * or by a Bucket_Locator of bucket and slot index, and the two must agree. The layout tests turn
 * the iteration order and the locators into one string, so a whole layout is compared as text.
 */
#include "engine/bucket_array.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A record with heap-owning members, so a copied, moved or half-destroyed slot shows up.
struct Record {
  u64 id = 0;
  std::string name;
};

template <typename A>
std::string names_in_order(A& array) {
  std::string out;
  for (auto it = array.begin(); it != array.end(); ++it) {
    if (!out.empty()) out += ' ';
    out += it->name + "@" + std::to_string(it.locator().bucket_index) + "." + std::to_string(it.locator().slot_index);
  }
  return out;
}

}  // namespace

TEST(BucketArray, StoredItemsNeverMoveAcrossMixedAddsAndRemoves) {
  Bucket_Array<Record, 20> array;
  std::map<u64, Record*> where;  // address taken when each record was added
  // The fixed seed makes every run take the same steps, so a failure can be repeated.
  std::mt19937_64 random(7);
  u64 next_id = 1;
  for (int step = 0; step < 5000; step++) {
    // Three steps in five add, so the array grows by about one record every five steps and ends
    // near 1000 records, some 50 buckets. An empty map has to add, since the other branch takes a
    // remainder by its size.
    if (where.empty() || random() % 5 < 3) {
      u64 id = next_id++;
      Bucket_Locator locator;
      Record* stored = array.add({id, "record " + std::to_string(id)}, &locator);
      ASSERT_EQ(array.get(locator), stored);
      where[id] = stored;
    } else {
      auto victim = where.begin();
      std::advance(victim, random() % where.size());
      ASSERT_TRUE(array.remove(victim->second));
      where.erase(victim);
    }
    ASSERT_EQ(array.count(), static_cast<s64>(where.size()));
  }
  s64 visited = 0;
  for (Record& r : array) {
    visited++;
    auto it = where.find(r.id);
    ASSERT_NE(it, where.end()) << r.id;
    EXPECT_EQ(it->second, &r) << "record " << r.id << " moved";
    EXPECT_EQ(r.name, "record " + std::to_string(r.id));
  }
  // The lookups above cannot notice a record that iteration skipped; this count does.
  EXPECT_EQ(visited, static_cast<s64>(where.size()));
}

TEST(BucketArray, FreedSlotsAreReusedLowestFirstAndIterationIsBucketThenSlot) {
  Bucket_Array<Record, 3> array;
  Record* stored[7];
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (int i = 0; i < 7; i++) stored[i] = array.add({static_cast<u64>(i), names[i]});
  EXPECT_EQ(array.bucket_count(), 3);
  EXPECT_EQ(names_in_order(array), "a@0.0 b@0.1 c@0.2 d@1.0 e@1.1 f@1.2 g@2.0");

  // The later slot is freed first, yet h below must land in 0.1: reuse goes by position, not by
  // the order of removal.
  EXPECT_TRUE(array.remove(Bucket_Locator{1, 1}));  // e
  EXPECT_TRUE(array.remove(stored[1]));              // b
  EXPECT_EQ(names_in_order(array), "a@0.0 c@0.2 d@1.0 f@1.2 g@2.0");

  struct Row {
    const char* name;
    const char* add;
    Bucket_Locator want;
    const char* order_after;
  } rows[] = {
      {"lowest free slot first", "h", {0, 1}, "a@0.0 h@0.1 c@0.2 d@1.0 f@1.2 g@2.0"},
      {"then the next bucket's hole", "i", {1, 1}, "a@0.0 h@0.1 c@0.2 d@1.0 i@1.1 f@1.2 g@2.0"},
      {"then the last bucket's free tail", "j", {2, 1}, "a@0.0 h@0.1 c@0.2 d@1.0 i@1.1 f@1.2 g@2.0 j@2.1"},
      {"k fills the last bucket", "k", {2, 2}, "a@0.0 h@0.1 c@0.2 d@1.0 i@1.1 f@1.2 g@2.0 j@2.1 k@2.2"},
      {"all full: a new bucket", "l", {3, 0}, "a@0.0 h@0.1 c@0.2 d@1.0 i@1.1 f@1.2 g@2.0 j@2.1 k@2.2 l@3.0"},
  };
  // The rows build on each other: each adds to the array the row before left behind, so their
  // order matters.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bucket_Locator got;
    Record* item = array.add({0, r.add}, &got);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(array.get(got), item);
    EXPECT_EQ(names_in_order(array), r.order_after);
  }
  EXPECT_EQ(stored[1], array.get({0, 1}));  // the freed slot's address now holds h
  EXPECT_EQ(array.get({0, 1})->name, "h");
}

TEST(BucketArray, LookupsAndRemovalsOfSlotsThatHoldNothingFail) {
  Bucket_Array<Record, 4> array;
  Record* a = array.add({1, "a"});
  Record outside;
  Bucket_Locator locator;
  struct Row {
    const char* name;
    Bucket_Locator locator;
  } rows[] = {
      {"free slot", {0, 1}},
      {"bucket past the end", {1, 0}},
      {"negative slot", {0, -1}},
      {"slot past the bucket", {0, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(array.get(r.locator), nullptr);
    EXPECT_FALSE(array.remove(r.locator));
  }
  EXPECT_FALSE(array.locate(&outside, &locator));
  EXPECT_FALSE(array.remove(&outside));
  EXPECT_TRUE(array.locate(a, &locator));
  EXPECT_EQ(locator, (Bucket_Locator{0, 0}));
  EXPECT_TRUE(array.remove(a));
  EXPECT_FALSE(array.remove(Bucket_Locator{0, 0}));  // a second removal finds the slot free
  EXPECT_EQ(array.count(), 0);
  EXPECT_EQ(array.bucket_count(), 1);  // buckets stay until a reset, so locators keep meaning
}

TEST(BucketArray, RemovingDuringIterationVisitsEveryItemOnce) {
  Bucket_Array<Record, 4> array;
  for (u64 i = 0; i < 10; i++) array.add({i, std::to_string(i)});
  std::string visited;
  for (auto it = array.begin(); it != array.end(); ++it) {
    visited += it->name;
    // The locator is taken while the item is still stored, and the iterator must still advance
    // from the emptied slot. Ids 0, 3, 6 and 9 go, among them 0.3, the last slot of its bucket.
    if (it->id % 3 == 0) array.remove(it.locator());
  }
  EXPECT_EQ(visited, "0123456789");
  EXPECT_EQ(names_in_order(array), "1@0.1 2@0.2 4@1.0 5@1.1 7@1.3 8@2.0");
}

TEST(BucketArray, ResetDestroysEveryItemAndMovingKeepsAddresses) {
  // Declaring the copy constructor and destructor leaves no implicit move constructor, so moves
  // copy too and every construction is matched by one destruction.
  struct Counted {
    s64* live;
    explicit Counted(s64* l) : live(l) { ++*live; }
    Counted(const Counted& o) : live(o.live) { ++*live; }
    ~Counted() { --*live; }
  };
  // Declared outside the block because the arrays' destructors still write to it.
  s64 live = 0;
  {
    Bucket_Array<Counted, 20> array;
    Counted* first = nullptr;
    for (int i = 0; i < 45; i++) {
      // The temporary dies at the end of this statement, so only stored items stay in the count.
      Counted* c = array.add(Counted(&live));
      if (!first) first = c;
    }
    EXPECT_EQ(live, 45);
    EXPECT_EQ(array.bucket_count(), 3);

    Bucket_Array<Counted, 20> moved(std::move(array));
    EXPECT_EQ(&*moved.begin(), first);
    EXPECT_EQ(array.count(), 0);
    EXPECT_EQ(array.begin(), array.end());

    moved.reset();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(moved.bucket_count(), 0);
    moved.add(Counted(&live));  // usable after a reset
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);  // the destructor released the rest
}
