#pragma once
// Array<T>: a growable array of trivially copyable elements that remembers the allocator its
// storage came from. Owned by whoever holds it; no locks.
#include <cstring>
#include <type_traits>

#include "engine/assert.h"
#include "engine/base.h"
#include "engine/memory.h"

template <typename T>
struct Array {
  static_assert(std::is_trivially_copyable_v<T>, "Array elements are moved as bytes");

  T* data = nullptr;
  s64 count = 0;
  s64 allocated = 0;
  Allocator allocator{};

  T& operator[](s64 i) { return data[i]; }
  const T& operator[](s64 i) const { return data[i]; }
  T* begin() { return data; }
  T* end() { return data + count; }
  const T* begin() const { return data; }
  const T* end() const { return data + count; }
};

// Resizes the storage to exactly `capacity` elements, keeping the first min(count, capacity).
// An array without an allocator takes the caller's current one and keeps it.
template <typename T>
void array_reserve_exact(Array<T>& a, s64 capacity) {
  if (!a.allocator.allocate) a.allocator = current_allocator();
  size_t old_bytes = size_t(a.allocated) * sizeof(T);
  size_t new_bytes = size_t(capacity) * sizeof(T);
  if (a.data) {
    a.data = static_cast<T*>(a.allocator.realloc(a.data, old_bytes, new_bytes, alignof(T)));
  } else {
    a.data = static_cast<T*>(a.allocator.alloc(new_bytes, alignof(T)));
  }
  a.allocated = capacity;
  if (a.count > capacity) a.count = capacity;
}

// Makes room for `additional` more elements. When growing, the capacity at least doubles and is
// never below 8, so a run of adds reallocates only a logarithmic number of times; every growable
// array of the program grows through here.
template <typename T>
void array_reserve_additional(Array<T>& a, s64 additional) {
  s64 needed = a.count + additional;
  if (needed <= a.allocated) return;
  s64 capacity = a.allocated * 2;
  if (capacity < needed) capacity = needed;
  if (capacity < 8) capacity = 8;
  array_reserve_exact(a, capacity);
  quorls_assert(a.data != nullptr, "Array reallocation of % elements failed", capacity);
}

template <typename T>
void array_add(Array<T>& a, const T& value) {
  array_reserve_additional(a, 1);
  std::memcpy(static_cast<void*>(a.data + a.count), &value, sizeof(T));
  a.count++;
}

template <typename T>
void array_free(Array<T>& a) {
  if (a.data) a.allocator.free(a.data, size_t(a.allocated) * sizeof(T));
  a.data = nullptr;
  a.count = 0;
  a.allocated = 0;
}

// A read-only view of `count` elements owned elsewhere, for a call that takes an Array: it has
// no allocator, so it must be neither grown nor freed.
template <typename T>
Array<T> array_view(const T* data, s64 count) {
  Array<T> view;
  view.data = const_cast<T*>(data);
  view.count = count;
  view.allocated = count;
  return view;
}

// Empties `destination` (releasing its storage), then gives it its own copy of `source`'s
// elements, in order, in storage from `allocator`, which it keeps for the release.
template <typename T>
void copy_array_into(Array<T>& destination, const Array<T>& source, Allocator allocator) {
  array_free(destination);
  destination.allocator = allocator;
  if (source.count <= 0) return;
  array_reserve_exact(destination, source.count);
  std::memcpy(static_cast<void*>(destination.data), source.data, size_t(source.count) * sizeof(T));
  destination.count = source.count;
}
