#pragma once
// Binary heap in array form, ordered by a compare procedure fixed per heap type. A heap belongs
// to whoever holds it (no locking); it never owns its elements. Elements are told apart by
// identity (operator==), which for the order books' level pointers is the address.
#include <utility>
#include <vector>

#include "engine/base.h"

// compare(a, b) is true when a may stand above b. The sifts never swap on equality, so of two
// equal elements the one that got there first stays above.
template <typename T, auto compare>
struct Heap {
  std::vector<T> tree;
};

template <typename T>
struct Heap_Element {
  T element{};
  bool found = false;
};

inline u32 heap_parent(s64 i) { return static_cast<u32>((i - 1) / 2); }
inline u32 heap_left(s64 i) { return static_cast<u32>(2 * i + 1); }
inline u32 heap_right(s64 i) { return static_cast<u32>(2 * i + 2); }

namespace heap_detail {

template <typename T, auto compare>
s64 sift_up(Heap<T, compare>& heap, s64 i) {
  auto& tree = heap.tree;
  while (i > 0) {
    s64 p = heap_parent(i);
    if (compare(tree[p], tree[i])) break;
    std::swap(tree[p], tree[i]);
    i = p;
  }
  return i;
}

template <typename T, auto compare>
void sift_down(Heap<T, compare>& heap, s64 i) {
  auto& tree = heap.tree;
  s64 size = static_cast<s64>(tree.size());
  for (;;) {
    s64 m = i;
    s64 l = heap_left(i);
    s64 r = heap_right(i);
    if (l < size && !compare(tree[i], tree[l])) m = l;
    if (r < size && !compare(tree[m], tree[r])) m = r;
    if (m == i) return;
    std::swap(tree[i], tree[m]);
    i = m;
  }
}

template <typename T, auto compare>
s64 find(const Heap<T, compare>& heap, const T& element) {
  for (size_t i = 0; i < heap.tree.size(); i++) {
    if (heap.tree[i] == element) return static_cast<s64>(i);
  }
  return -1;
}

}  // namespace heap_detail

// False (and no change) when the element is already in the heap.
template <typename T, auto compare>
bool heap_insert(Heap<T, compare>& heap, const T& element) {
  if (heap_detail::find(heap, element) >= 0) return false;
  heap.tree.push_back(element);
  heap_detail::sift_up(heap, static_cast<s64>(heap.tree.size()) - 1);
  return true;
}

// heap_insert without the duplicate scan, for a caller that knows the element is absent (the
// order books index their levels by price): O(log n) where heap_insert is O(n).
template <typename T, auto compare>
void heap_push(Heap<T, compare>& heap, const T& element) {
  heap.tree.push_back(element);
  heap_detail::sift_up(heap, static_cast<s64>(heap.tree.size()) - 1);
}

template <typename T, auto compare>
Heap_Element<T> heap_peek(const Heap<T, compare>& heap) {
  if (heap.tree.empty()) return {};
  return {heap.tree[0], true};
}

template <typename T, auto compare>
Heap_Element<T> heap_extract(Heap<T, compare>& heap) {
  if (heap.tree.empty()) return {};
  T top = std::move(heap.tree[0]);
  if (heap.tree.size() > 1) heap.tree[0] = std::move(heap.tree.back());
  heap.tree.pop_back();
  if (!heap.tree.empty()) heap_detail::sift_down(heap, 0);
  return {std::move(top), true};
}

template <typename T, auto compare>
bool heap_remove(Heap<T, compare>& heap, const T& element) {
  s64 at = heap_detail::find(heap, element);
  if (at < 0) return false;
  s64 last = static_cast<s64>(heap.tree.size()) - 1;
  if (at != last) {
    heap.tree[at] = std::move(heap.tree[last]);
    heap.tree.pop_back();
    s64 settled = heap_detail::sift_up(heap, at);
    heap_detail::sift_down(heap, settled);
  } else {
    heap.tree.pop_back();
  }
  return true;
}
