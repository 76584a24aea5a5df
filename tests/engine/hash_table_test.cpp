/*
 * Checks the open-addressing table by comparing its answers with plain expectations and, in the
 * longest test, with a std::map driven by the same operations. Hash procedures chosen per table
 * decide which slots the keys compete for, so one set of checks covers short probes as well as
 * long chains with removed slots in them. Other tests fix growth, iteration order, pointer
 * stability and moving. The random sequences use fixed seeds, so a failure comes back on the next
 * run.
 */
#include "engine/hash_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Hash procedures that force the probe chains a table must survive.
struct Test_Hash {
  enum Mode { SPREAD, IDENTITY, ALL_COLLIDE, FOUR_GROUPS } mode = SPREAD;
  // The mode travels with the table's own copy of the hash, so tables with different modes can
  // coexist. ALL_COLLIDE puts every key on one chain, while FOUR_GROUPS makes four chains that can
  // run into each other.
  u64 operator()(u64 key) const {
    switch (mode) {
      case SPREAD: return hash_mix_u64(key);
      case IDENTITY: return key;
      case ALL_COLLIDE: return 7;
      case FOUR_GROUPS: return key % 4;
    }
    return 0;
  }
};
using Test_Table = Hash_Table<u64, u64, Test_Hash>;

std::vector<u64> keys_in_order(const Test_Table& table) {
  std::vector<u64> keys;
  for (const auto& entry : table) keys.push_back(entry.key);
  return keys;
}

}  // namespace

// Each pair of rows straddles a limit: 11 of 16 is 68.75% and stays, 12 of 16 would be 75% and
// doubles to 32. At 128 slots, 89 is 69.5% and 90 is 70.3%.
TEST(HashTable, GrowsByDoublingOnceEntriesPassSeventyPercent) {
  struct Row {
    s64 entries;
    s64 capacity;
  } rows[] = {
      {1, 16}, {11, 16}, {12, 32}, {22, 32}, {23, 64}, {44, 64}, {45, 128}, {89, 128}, {90, 256},
  };
  Hash_Table<u64, u64> table;
  s64 added = 0;
  for (const Row& r : rows) {
    // The table is not rebuilt between rows; each row adds only the entries still missing, so
    // growth happens on a filled table.
    while (added < r.entries) {
      added++;
      table.set(added * 1000, added);
    }
    EXPECT_EQ(table.capacity(), r.capacity) << r.entries << " entries";
  }
  // Looks up every key after all the doublings, since an entry lost while moving to larger storage
  // would not show in the capacities.
  for (s64 k = 1; k <= added; k++) {
    const u64* v = table.find(k * 1000);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(*v, static_cast<u64>(k));
  }
  EXPECT_EQ(table.count(), added);
}

TEST(HashTable, MixedAddsAndRemovesNeverLoseOrDuplicateKeys) {
  // Compared after every step with an ordered map; colliding hashes make long probe chains
  // full of removed markers, where lost keys and duplicate adds hide.
  Test_Hash::Mode modes[] = {Test_Hash::SPREAD, Test_Hash::IDENTITY, Test_Hash::ALL_COLLIDE, Test_Hash::FOUR_GROUPS};
  const char* names[] = {"spread", "identity", "all collide", "four groups"};
  for (int m = 0; m < 4; m++) {
    SCOPED_TRACE(names[m]);
    Test_Table table(heap_allocator(), Test_Hash{modes[m]});
    std::map<u64, u64> model;
    std::mt19937_64 random(1234 + m);
    for (int step = 0; step < 4000; step++) {
      // Only 48 different keys over 4000 steps, so most sets hit a key seen before and removed
      // keys soon return.
      u64 key = random() % 48;
      switch (random() % 3) {
        case 0:
        case 1:
          table.set(key, step);
          model[key] = step;
          break;
        case 2:
          // std::map::erase returns 0 or 1 here, so remove must report whether the key was really
          // present.
          EXPECT_EQ(table.remove(key), model.erase(key) == 1) << "step " << step;
          break;
      }
      ASSERT_EQ(table.count(), static_cast<s64>(model.size())) << "step " << step;
      for (u64 k = 0; k < 48; k++) {
        auto it = model.find(k);
        const u64* v = table.find(k);
        ASSERT_EQ(v != nullptr, it != model.end()) << "step " << step << " key " << k;
        if (v) {
          ASSERT_EQ(*v, it->second) << "step " << step << " key " << k;
        }
      }
      // The 70% limit in whole numbers: with 16 slots, 11 entries give 1100 <= 1120, while 12
      // would give 1200.
      ASSERT_LE(table.count() * 100, table.capacity() * 70);
    }
    std::vector<u64> seen = keys_in_order(table);
    EXPECT_EQ(seen.size(), model.size());  // iteration visits each live key once
  }
}

TEST(HashTable, ReAddingAKeyBehindARemovedSlotReplacesItInPlace) {
  Test_Table table(heap_allocator(), Test_Hash{Test_Hash::ALL_COLLIDE});
  table.set(1, 10);
  table.set(2, 20);
  table.set(3, 30);
  EXPECT_TRUE(table.remove(1));
  table.set(3, 31);  // the probe passes the removed slot; key 3 must not be stored twice
  EXPECT_EQ(table.count(), 2);
  EXPECT_EQ(keys_in_order(table), (std::vector<u64>{2, 3}));
  EXPECT_EQ(*table.find(3), 31u);
  table.set(4, 40);  // refills the removed slot at the head of the chain
  // Key 4 comes first although it was added last: it took the slot key 1 had left, ahead of 2 and
  // 3.
  EXPECT_EQ(keys_in_order(table), (std::vector<u64>{4, 2, 3}));
  EXPECT_FALSE(table.remove(1));
}

TEST(HashTable, IterationFollowsStorageOrderAndIsRepeatable) {
  // With hash = key: 2 sits in slot 2, 17 in slot 1, and 1 probes past both to slot 3.
  Test_Table table(heap_allocator(), Test_Hash{Test_Hash::IDENTITY});
  table.set(2, 0);
  table.set(17, 0);
  table.set(1, 0);
  EXPECT_EQ(keys_in_order(table), (std::vector<u64>{17, 2, 1}));

  // The generator is created inside the lambda, so both tables get the same 500 operations; about
  // a quarter of them are removals.
  auto run = [](Test_Table& t) {
    std::mt19937_64 random(99);
    for (int i = 0; i < 500; i++) {
      u64 key = random() % 300;
      if (random() % 4 == 0) t.remove(key);
      else t.set(key, i);
    }
    return keys_in_order(t);
  };
  Test_Table first, second;
  EXPECT_EQ(run(first), run(second));
}

TEST(HashTable, ValuesStayPutWhenOtherKeysAreRemoved) {
  Hash_Table<u64, std::string> table;
  for (u64 k = 0; k < 10; k++) table.set(k, "value " + std::to_string(k));
  // Taken after the last add, so the pointer is tested against removals only, not against growth.
  std::string* kept = table.find(7);
  for (u64 k = 0; k < 10; k++) {
    if (k != 7) table.remove(k);
  }
  EXPECT_EQ(table.find(7), kept);
  EXPECT_EQ(*kept, "value 7");
}

TEST(HashTable, RemovingEntriesWhileIteratingVisitsEveryEntryOnce) {
  Hash_Table<u64, u64> table;
  for (u64 k = 0; k < 100; k++) table.set(k, k);
  s64 visited = 0;
  for (auto& entry : table) {
    visited++;
    // Removes the entry the loop is standing on; the iterator must still step on to the next one
    // without skipping or repeating.
    if (entry.key % 2 == 0) table.remove(entry.key);
  }
  EXPECT_EQ(visited, 100);
  EXPECT_EQ(table.count(), 50);
  for (const auto& entry : table) EXPECT_EQ(entry.key % 2, 1u);
}

TEST(HashTable, StringKeysFindOrAddClearAndMove) {
  Hash_Table<std::string, s64> table;
  auto first = table.find_or_add("Bed");
  EXPECT_TRUE(first.added);
  *first.value = 3;
  auto again = table.find_or_add("Bed");
  EXPECT_FALSE(again.added);
  EXPECT_EQ(*again.value, 3);
  table.set("Tree", 5);
  EXPECT_EQ(*table.set("Tree", 6), 6);
  EXPECT_EQ(table.count(), 2);
  EXPECT_FALSE(table.contains("tree"));  // exact, case-sensitive keys

  Hash_Table<std::string, s64> moved(std::move(table));
  // The entries went over with the move, and the source must answer as an empty table.
  EXPECT_EQ(*moved.find("Tree"), 6);
  EXPECT_EQ(table.count(), 0);
  EXPECT_EQ(table.find("Tree"), nullptr);

  moved.clear();
  EXPECT_EQ(moved.count(), 0);
  EXPECT_EQ(moved.find("Bed"), nullptr);
  EXPECT_EQ(moved.begin(), moved.end());
  moved.set("Bed", 1);  // a cleared table is usable again
  EXPECT_EQ(*moved.find("Bed"), 1);
}
