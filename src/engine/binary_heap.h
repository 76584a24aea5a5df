#pragma once
// Binary heap in array form, ordered by a compare procedure fixed per heap type. A heap belongs
// to whoever holds it (no locking); it never owns its elements. Elements are told apart by
// identity (operator==), which for the order books' level pointers is the address.
//
// A heap may also be given a slot procedure: slot(element) answers a pointer to an s64 that the
// element keeps, and the heap writes there the element's place in the array whenever it moves
// (-1 once it leaves). Such an indexed heap finds an element in constant time, so removing one
// from the middle costs a sift instead of a scan.
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base.h"

// compare(a, b) is true when a may stand above b. The sifts never swap on equality, so of two
// equal elements the one that got there first stays above. Each node has `arity` children: a
// wider heap is shallower, so taking the top moves fewer elements.
template <typename T, auto compare, auto slot = nullptr, u32 arity = 2>
struct Heap {
  std::vector<T> tree;
};

template <typename T>
struct Heap_Element {
  T element{};
  bool found = false;
};

// Positions in a heap of two children per node.
inline u32 heap_parent(s64 i) { return static_cast<u32>((i - 1) / 2); }
inline u32 heap_left(s64 i) { return static_cast<u32>(2 * i + 1); }
inline u32 heap_right(s64 i) { return static_cast<u32>(2 * i + 2); }

namespace heap_detail {

template <auto slot>
constexpr bool indexed = !std::is_same_v<decltype(slot), std::nullptr_t>;

// Records that `element` now stands at `i` (-1: out of the heap).
template <auto slot, typename T>
void place(const T& element, s64 i) {
  if constexpr (indexed<slot>) *slot(element) = i;
}

template <typename T, auto compare, auto slot, u32 arity>
s64 sift_up(Heap<T, compare, slot, arity>& heap, s64 i) {
  auto& tree = heap.tree;
  T moving = std::move(tree[i]);
  while (i > 0) {
    s64 p = (i - 1) / arity;
    if (compare(tree[p], moving)) break;
    tree[i] = std::move(tree[p]);
    place<slot>(tree[i], i);
    i = p;
  }
  tree[i] = std::move(moving);
  place<slot>(tree[i], i);
  return i;
}

template <typename T, auto compare, auto slot, u32 arity>
void sift_down(Heap<T, compare, slot, arity>& heap, s64 i) {
  auto& tree = heap.tree;
  s64 size = static_cast<s64>(tree.size());
  T moving = std::move(tree[i]);
  for (;;) {
    s64 first = static_cast<s64>(arity) * i + 1;
    if (first >= size) break;
    // The child that may stand above its siblings (the earliest on a tie), then whether it may
    // stand above the moving element too; the moving element stays up on a tie.
    s64 end = first + arity < size ? first + arity : size;
    s64 m = first;
    for (s64 c = first + 1; c < end; c++) {
      if (!compare(tree[m], tree[c])) m = c;
    }
    if (compare(moving, tree[m])) break;
    tree[i] = std::move(tree[m]);
    place<slot>(tree[i], i);
    i = m;
  }
  tree[i] = std::move(moving);
  place<slot>(tree[i], i);
}

template <typename T, auto compare, auto slot, u32 arity>
s64 find(const Heap<T, compare, slot, arity>& heap, const T& element) {
  if constexpr (indexed<slot>) {
    s64 at = *slot(element);
    bool here = at >= 0 && at < static_cast<s64>(heap.tree.size()) && heap.tree[at] == element;
    return here ? at : -1;
  } else {
    for (size_t i = 0; i < heap.tree.size(); i++) {
      if (heap.tree[i] == element) return static_cast<s64>(i);
    }
    return -1;
  }
}

}  // namespace heap_detail

// heap_insert without the duplicate check, for a caller that knows the element is absent (the
// order books index their levels by price): O(log n).
template <typename T, auto compare, auto slot, u32 arity>
void heap_push(Heap<T, compare, slot, arity>& heap, const T& element) {
  heap.tree.push_back(element);
  heap_detail::sift_up(heap, static_cast<s64>(heap.tree.size()) - 1);
}

// False (and no change) when the element is already in the heap. The check is a scan unless the
// heap is indexed.
template <typename T, auto compare, auto slot, u32 arity>
bool heap_insert(Heap<T, compare, slot, arity>& heap, const T& element) {
  if (heap_detail::find(heap, element) >= 0) return false;
  heap_push(heap, element);
  return true;
}

template <typename T, auto compare, auto slot, u32 arity>
Heap_Element<T> heap_peek(const Heap<T, compare, slot, arity>& heap) {
  if (heap.tree.empty()) return {};
  return {heap.tree[0], true};
}

template <typename T, auto compare, auto slot, u32 arity>
Heap_Element<T> heap_extract(Heap<T, compare, slot, arity>& heap) {
  if (heap.tree.empty()) return {};
  T top = std::move(heap.tree[0]);
  heap_detail::place<slot>(top, -1);
  if (heap.tree.size() > 1) heap.tree[0] = std::move(heap.tree.back());
  heap.tree.pop_back();
  if (!heap.tree.empty()) heap_detail::sift_down(heap, 0);
  return {std::move(top), true};
}

// Takes the element out wherever it stands; false when it is not in the heap. A scan finds it
// unless the heap is indexed.
template <typename T, auto compare, auto slot, u32 arity>
bool heap_remove(Heap<T, compare, slot, arity>& heap, const T& element) {
  s64 at = heap_detail::find(heap, element);
  if (at < 0) return false;
  heap_detail::place<slot>(heap.tree[at], -1);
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
