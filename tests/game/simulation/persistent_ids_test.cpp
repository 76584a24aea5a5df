/*
 * Exercises ids that carry a node prefix above a 50-bit counter, and hashed ids marked by bit 62.
 * An allocator is configured with a prefix and an inclusive counter range, hands out ids by
 * advancing its counter, and can be pushed past ids that already exist. Bad configurations must
 * leave it untouched, while use before configuration or past the range must report and yield 0. A
 * threaded case checks that concurrent callers share one counter without collisions.
 */
#include "game/simulation/persistent_ids.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "generated/records.h"
#include "support/assert_capture.h"

namespace {
// One step of the node prefix. An id is prefix * 2^50 + counter, so prefix 7 with counter 2 gives
// 7 * TWO_50 + 2.
constexpr u64 TWO_50 = u64(1) << 50;
}

TEST(PersistentIds, FirstIdCarriesThePrefixAndTheRangeStart) {
  struct Row {
    const char* name;
    s64 prefix, start, end;
    u64 want;
  } rows[] = {
      {"prefix 0", 0, 1, 1 << 30, 1},
      {"prefix 1", 1, 1, 1 << 30, TWO_50 + 1},
      {"prefix 3, second range", 3, (s64(1) << 30) + 1, s64(1) << 31, 3 * TWO_50 + (u64(1) << 30) + 1},
      {"prefix 4095, last counter", 4095, s64(TWO_50 - 1), s64(TWO_50 - 1), 4095 * TWO_50 + TWO_50 - 1},
  };
  // The last row is the largest id the layout allows: 4095 * 2^50 + 2^50 - 1 equals 2^62 - 1, just
  // below the bit that marks generated ids. Its range holds a single id, and the raw counter still
  // steps one past the end afterwards.
  for (const Row& row : rows) {
    Persistent_Id_Allocator a;
    ASSERT_TRUE(configure_persistent_id_allocator(a, "n", row.prefix, row.start, row.end)) << row.name;
    EXPECT_EQ(allocate_persistent_id(a), row.want) << row.name;
    EXPECT_EQ(a.next_counter_raw.load(), row.start + 1) << row.name;
  }
}

TEST(PersistentIds, ConfigurationRejectsRangesOutsideTheLayoutAndKeepsTheOldOne) {
  struct Row {
    const char* name;
    s64 prefix, start, end;
  } rows[] = {
      {"prefix 4096", 4096, 1, 10},  {"negative prefix", -1, 1, 10},           {"start 0", 1, 0, 10},
      {"end before start", 1, 10, 9}, {"end at 2^50", 1, 1, s64(TWO_50)},      {"negative end", 1, 1, -1},
  };
  // Each row first installs a valid configuration and then a bad one, so a partial overwrite would
  // show in one of the four fields. Prefix 4096 would reach bit 62, and an end of 2^50 no longer
  // fits in the counter's 50 bits.
  for (const Row& row : rows) {
    Persistent_Id_Allocator a;
    ASSERT_TRUE(configure_persistent_id_allocator(a, "kept", 2, 5, 50));
    EXPECT_FALSE(configure_persistent_id_allocator(a, "x", row.prefix, row.start, row.end)) << row.name;
    EXPECT_EQ(a.node_id, "kept") << row.name;
    EXPECT_EQ(a.node_prefix, 2) << row.name;
    EXPECT_EQ(a.next_counter_raw.load(), 5) << row.name;
    EXPECT_EQ(a.range_end, 50) << row.name;
  }
  Persistent_Id_Allocator standalone;
  configure_standalone_persistent_id_allocator(standalone);
  EXPECT_EQ(standalone.node_id, "standalone");
  EXPECT_EQ(allocate_persistent_id(standalone), 1u);
  EXPECT_EQ(standalone.range_end, s64(TWO_50 - 1));
}

TEST(PersistentIds, UseBeforeConfigurationAndExhaustionAssertAndGiveZero) {
  Assert_Capture asserts;
  Persistent_Id_Allocator a;
  EXPECT_EQ(allocate_persistent_id(a), 0u);
  ASSERT_TRUE(configure_persistent_id_allocator(a, "node-a", 7, 1, 2));
  EXPECT_EQ(allocate_persistent_id(a), 7 * TWO_50 + 1);
  EXPECT_EQ(allocate_persistent_id(a), 7 * TWO_50 + 2);
  EXPECT_EQ(allocate_persistent_id(a), 0u);
  EXPECT_EQ(allocate_persistent_id(a), 0u);
  // One report comes from the call before configuration and two from the calls after ids 1 and 2
  // were used up. Exhaustion is thus reported on each further call, not just the first.
  auto reports = asserts.all();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "persistent ID allocator used before node admission completed");
  EXPECT_EQ(reports[1], "persistent ID session range exhausted for node node-a prefix=7 end=2");
}

TEST(PersistentIds, RememberMovesTheCounterPastOwnIdsOnly) {
  struct Row {
    const char* name;
    u64 id;
    s64 want_next;
  } rows[] = {
      {"counter equal to next", 5 * TWO_50 + 100, 101},
      {"counter above next", 5 * TWO_50 + 500, 501},
      {"smaller counter", 5 * TWO_50 + 50, 100},
      {"other prefix", 6 * TWO_50 + 500, 100},
      {"generated id", PERSISTENT_ID_GENERATED_BIT | (5 * TWO_50 + 500), 100},
      {"id 0", 0, 100},
      {"counter equal to range end", 5 * TWO_50 + 1000, 100},
      {"counter above range end", 5 * TWO_50 + 2000, 100},
  };
  // Next starts at 100 and the range ends at 1000. A matching id at or above next moves it to
  // counter + 1, so 500 gives 501; a smaller counter must not move it back, or ids would be issued
  // twice. Counter 1000, equal to the end, leaves it at 100.
  for (const Row& row : rows) {
    Persistent_Id_Allocator a;
    ASSERT_TRUE(configure_persistent_id_allocator(a, "n", 5, 100, 1000));
    remember_persistent_id(a, row.id);
    EXPECT_EQ(a.next_counter_raw.load(), row.want_next) << row.name;
  }
  Persistent_Id_Allocator a;
  ASSERT_TRUE(configure_persistent_id_allocator(a, "n", 5, 100, 1000));
  // The block id moves next to 301; the task id with counter 200 then leaves it there, so both
  // calls feed the same counter whatever the order.
  remember_block_id(a, 5 * TWO_50 + 300);
  remember_task_id(a, 5 * TWO_50 + 200);
  EXPECT_EQ(a.next_counter_raw.load(), 301);
  Persistent_Id_Allocator unconfigured;
  remember_persistent_id(unconfigured, 5 * TWO_50 + 300);
  EXPECT_EQ(unconfigured.next_counter_raw.load(), 0);
}

TEST(PersistentIds, ManyThreadsNeverReceiveTheSameId) {
  constexpr int threads = 8;
  constexpr s64 per_thread = 1000000;
  constexpr s64 start = (s64(1) << 30) + 1;
  Persistent_Id_Allocator a;
  // The range holds exactly 8,000,000 counters, one per request. The end is inclusive, hence the -
  // 1.
  ASSERT_TRUE(configure_persistent_id_allocator(a, "n", 9, start, start + threads * per_thread - 1));
  std::vector<std::vector<u64>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker appends to its own inner vector, and the outer one is sized before any thread
    // starts, so the allocator is the sole state the threads contend for.
    workers.emplace_back([&a, &got, t] {
      got[t].reserve(per_thread);
      for (s64 i = 0; i < per_thread; ++i) got[t].push_back(allocate_persistent_id(a));
    });
  }
  for (auto& w : workers) w.join();
  // Every id of the range, each exactly once.
  std::vector<bool> seen(threads * per_thread);
  s64 duplicates = 0, foreign = 0;
  for (const auto& ids : got) {
    for (u64 id : ids) {
      s64 counter = s64(id & PERSISTENT_ID_COUNTER_MASK) - start;
      // This check must come before seen is indexed, since a foreign counter could lie outside the
      // vector. An id of 0 from an exhausted allocator has prefix 0 and lands here too.
      if ((id >> PERSISTENT_ID_NODE_PREFIX_SHIFT) != 9 || counter < 0 || counter >= threads * per_thread) {
        ++foreign;
        continue;
      }
      if (seen[counter]) ++duplicates;
      seen[counter] = true;
    }
  }
  // As many ids are collected as the range has counters, so no duplicate and no foreign id also
  // means that none was skipped.
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(foreign, 0);
}

TEST(GeneratedIds, AreStableHashesWithBit62Set) {
  // Pins one literal value. The comparisons below would still pass if the hash changed
  // consistently, but ids already derived from the old hash would no longer match.
  EXPECT_EQ(make_generated_block_id(BLOCK_TYPE::BED, {0, 0}), 0x5E748D09D0B78997ull);
  u64 cow = make_generated_entity_id(ENTITY_TYPE::COW, {4, -7});
  EXPECT_EQ(cow, make_generated_entity_id(ENTITY_TYPE::COW, {4, -7}));
  EXPECT_NE(cow, make_generated_entity_id(ENTITY_TYPE::QUORL, {4, -7}));
  EXPECT_NE(cow, make_generated_entity_id(ENTITY_TYPE::COW, {4, -6}));
  EXPECT_NE(make_generated_block_id(BLOCK_TYPE::BED, {0, 0}), make_generated_block_id(BLOCK_TYPE::BED, {0, 0}, 1338));
  for (u64 id : {cow, make_generated_block_id(BLOCK_TYPE::FLAG, {-1000, 77})}) {
    EXPECT_TRUE(is_generated_block_id(id));
    EXPECT_TRUE(is_generated_entity_id(id));
    // With bit 63 clear, a generated id stays non-negative when held in a signed 64-bit integer.
    EXPECT_EQ(id >> 63, 0u);
  }
  EXPECT_FALSE(is_generated_block_id(TWO_50 + 1));
}
