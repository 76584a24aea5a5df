#include "engine/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Radix_Record {
  u64 key;
  u32 seq;  // append order, to see that equal keys keep it
};

bool radix_same(const std::vector<Radix_Record>& a, const std::vector<Radix_Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].key != b[i].key || a[i].seq != b[i].seq) return false;
  }
  return true;
}

// Against a stable order by key, on key shapes that exercise the skipped bytes: all keys equal, keys
// differing only in one middle byte, only in the top byte, in every byte, and runs of duplicates.
TEST(Radix_Sort_Test, SortsStablyLikeAStableSortWhateverBytesTheKeysShare) {
  struct Case {
    const char* name;
    s64 count;
    u64 mask;  // the bits that vary
    u64 base;
  };
  const Case cases[] = {
      {"empty", 0, ~u64{0}, 0},
      {"one", 1, ~u64{0}, 7},
      {"all equal", 300, 0, 0x1234'5678'9abc'def0},
      {"one middle byte", 500, u64{0xFF} << 24, 0x0101'0101'0101'0101},
      {"top byte only", 500, u64{0xFF} << 56, 3},
      {"every byte", 2000, ~u64{0}, 0},
      {"few values, many duplicates", 1000, 0x3, 0xAB00},
      {"entity-like ids", 3000, 0xFFF, u64{1} << 40},
  };
  std::mt19937_64 random(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Radix_Record> items;
    for (s64 i = 0; i < c.count; i++) items.push_back({c.base ^ (random() & c.mask), static_cast<u32>(i)});
    std::vector<Radix_Record> expected = items;
    // Ties broken by append order: what a stable sort by key gives.
    std::sort(expected.begin(), expected.end(), [](const Radix_Record& a, const Radix_Record& b) {
      return a.key != b.key ? a.key < b.key : a.seq < b.seq;
    });
    std::vector<Radix_Record> scratch(items.size());
    radix_sort_in_place_by_key(items.data(), scratch.data(), c.count, [](const Radix_Record& r) { return r.key; });
    EXPECT_TRUE(radix_same(items, expected));
  }
}

}  // namespace
