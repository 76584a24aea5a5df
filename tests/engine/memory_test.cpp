/*
 * Checks the temporary storage, which hands out memory until a reset takes it all back, and the
 * scoped switch of the current allocator. The storage outlives a single test, so each storage test
 * resets it before measuring anything. After a reset, earlier pointers are compared but not read.
 */
#include "engine/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(TemporaryStorage, AllocationsAreAlignedAndResetReusesTheBlock) {
  reset_temporary_storage();
  void* a = temporary_alloc(3, 1);
  void* b = temporary_alloc(8, 64);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
  EXPECT_NE(a, b);
  reset_temporary_storage();
  EXPECT_EQ(temporary_storage_stats().occupied, 0u);
  // The same request after a reset gets the same address, which shows that the block is rewound
  // and not replaced.
  EXPECT_EQ(temporary_alloc(3, 1), a);
}

TEST(TemporaryStorage, OverflowPagesHoldLargeRequestsUntilReset) {
  reset_temporary_storage();
  size_t block = temporary_storage_stats().block_size;
  char* big = static_cast<char*>(temporary_alloc(block * 2));
  std::memset(big, 0xAB, block * 2);  // the whole request is usable (ASan checks the bound)
  EXPECT_GE(temporary_storage_stats().overflow_bytes, block * 2);
  reset_temporary_storage();
  EXPECT_EQ(temporary_storage_stats().overflow_bytes, 0u);
}

TEST(TemporaryStorage, ReallocGrowsTheLastAllocationInPlaceAndKeepsBytes) {
  reset_temporary_storage();
  char* p = static_cast<char*>(temporary_alloc(64));
  std::memcpy(p, "abcdef", 6);
  char* q = static_cast<char*>(temporary_realloc(p, 64, 128));
  EXPECT_EQ(p, q);
  // One byte taken in between means q is no longer the last allocation, so the next growth has to
  // move and copy the bytes.
  temporary_alloc(1);
  char* r = static_cast<char*>(temporary_realloc(q, 128, 256));
  EXPECT_NE(q, r);
  EXPECT_EQ(std::memcmp(r, "abcdef", 6), 0);
  reset_temporary_storage();
}

TEST(Allocator, PushAllocatorRestoresThePreviousOne) {
  Allocator before = current_allocator();
  {
    Push_Allocator push(temporary_allocator());
    EXPECT_TRUE(current_allocator() == temporary_allocator());
  }
  EXPECT_TRUE(current_allocator() == before);
}
