// Array growth: every growable array grows by the same rule, at least doubling and never below 8.
#include "engine/array.h"

#include <gtest/gtest.h>

namespace {

// The heap, counting allocations and reallocations.
struct Counting_Heap {
  // These count calls, not bytes, so a reallocation that keeps its address still counts.
  s64 allocations = 0;
  s64 reallocations = 0;
  s64 releases = 0;
};

// The callbacks capture nothing and reach the counters through the data pointer, so the
// Counting_Heap must outlive every array that uses this allocator.
Allocator counting_allocator(Counting_Heap* heap) {
  Allocator a;
  a.data = heap;
  a.allocate = [](void* data, size_t size, size_t alignment) {
    static_cast<Counting_Heap*>(data)->allocations++;
    return heap_allocator().alloc(size, alignment);
  };
  a.reallocate = [](void* data, void* memory, size_t old_size, size_t new_size, size_t alignment) {
    static_cast<Counting_Heap*>(data)->reallocations++;
    return heap_allocator().realloc(memory, old_size, new_size, alignment);
  };
  a.release = [](void* data, void* memory, size_t size) {
    static_cast<Counting_Heap*>(data)->releases++;
    heap_allocator().free(memory, size);
  };
  return a;
}

TEST(Array, ReserveAdditionalGrowthRule) {
  // Capacity stays if count + additional fits; otherwise it becomes the largest of 8, twice the
  // old capacity and the exact need. From 8 full, 5 more need 13 and get 16, while 30 more need
  // 38, beyond the doubled 16. From 2 full, one more would double to 4 and is raised to 8.
  const struct {
    const char* name;
    s64 count, allocated, additional;
    s64 expected_allocated;
  } cases[] = {
      {"one more in an empty array", 0, 0, 1, 8},
      {"five more in a full array of 8", 8, 8, 5, 16},
      {"more than double: exactly what is needed", 8, 8, 30, 38},
      {"room left: unchanged", 3, 8, 5, 8},
      {"nothing more: unchanged", 0, 0, 0, 0},
      {"small capacity still grows to 8", 2, 2, 1, 8},
  };
  for (const auto& c : cases) {
    Counting_Heap heap;
    Array<s32> array;
    array.allocator = counting_allocator(&heap);
    // Skipped for zero, so that those cases start with no storage at all.
    if (c.allocated > 0) array_reserve_exact(array, c.allocated);
    for (s64 i = 0; i < c.count; i++) array.data[i] = static_cast<s32>(i * 7);
    array.count = c.count;
    const s32* before = array.data;
    // Sums both kinds of call, so a case that should leave the array alone fails on either.
    s64 reallocations_before = heap.allocations + heap.reallocations;

    array_reserve_additional(array, c.additional);
    EXPECT_EQ(array.allocated, c.expected_allocated) << c.name;
    EXPECT_EQ(array.count, c.count) << c.name;
    for (s64 i = 0; i < c.count; i++) EXPECT_EQ(array[i], i * 7) << c.name << " element " << i;
    if (c.expected_allocated == c.allocated) {
      EXPECT_EQ(array.data, before) << c.name;
      EXPECT_EQ(heap.allocations + heap.reallocations, reallocations_before) << c.name;
    }
    array_free(array);
    EXPECT_EQ(heap.releases, c.expected_allocated > 0 ? 1 : 0) << c.name;
  }
}

// array_add follows the same rule: 1000 adds take the capacities 8, 16, ... 1024, one
// allocation and seven reallocations, from the allocator the array took on its first growth.
TEST(Array, AddGrowsByDoublingFromTheCurrentAllocator) {
  Counting_Heap heap;
  Array<s64> array;
  {
    // The scope covers only the first add. The counts below would miss the later growths if the
    // array did not keep the allocator it started with.
    Push_Allocator scope(counting_allocator(&heap));
    array_add(array, s64{0});
  }
  EXPECT_EQ(array.allocated, 8);
  for (s64 i = 1; i < 1000; i++) array_add(array, i * 3);  // the current allocator is the heap again
  EXPECT_EQ(array.count, 1000);
  EXPECT_EQ(array.allocated, 1024);
  EXPECT_EQ(heap.allocations, 1);
  // From 8 to 1024 is seven doublings.
  EXPECT_EQ(heap.reallocations, 7);
  for (s64 i = 0; i < 1000; i++) ASSERT_EQ(array[i], i * 3);
  array_free(array);
  EXPECT_EQ(heap.releases, 1);
}

}  // namespace
