#pragma once
// LSD radix sort of records by a u64 key, one byte a pass: stable, so equal keys keep their
// order. A byte that every key shares costs only its count, which is what makes it pay for
// keys that differ in a few bytes (draw orders, entity ids).
#include <algorithm>

#include "engine/base.h"

// Sorts items[0, count) by key(item); scratch holds at least `count` records. Returns the
// buffer that holds the sorted records: `items` or `scratch`.
template <typename T, typename Key>
T* radix_sort_by_key(T* items, T* scratch, s64 count, Key key) {
  if (count < 2) return items;
  constexpr u32 DIGITS = 8;
  u32 counts[DIGITS][256] = {};
  for (s64 i = 0; i < count; i++) {
    const u64 k = key(items[i]);
    for (u32 d = 0; d < DIGITS; d++) counts[d][(k >> (8 * d)) & 0xFF]++;
  }
  T* from = items;
  T* to = scratch;
  const u64 first = key(items[0]);
  for (u32 d = 0; d < DIGITS; d++) {
    u32* count_of = counts[d];
    if (count_of[(first >> (8 * d)) & 0xFF] == static_cast<u64>(count)) continue;
    u32 sum = 0;
    for (u32 b = 0; b < 256; b++) {
      const u32 here = count_of[b];
      count_of[b] = sum;
      sum += here;
    }
    for (s64 i = 0; i < count; i++) to[count_of[(key(from[i]) >> (8 * d)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

// The same, leaving the sorted records in `items`.
template <typename T, typename Key>
void radix_sort_in_place_by_key(T* items, T* scratch, s64 count, Key key) {
  T* sorted = radix_sort_by_key(items, scratch, count, key);
  if (sorted != items) std::copy(sorted, sorted + count, items);
}
