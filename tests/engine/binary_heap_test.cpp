#include "engine/binary_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The order books' two shapes: pointers to price levels, highest bid or lowest ask on top.
struct BidLimitLevel {
  s64 price;
  const char* name;
};
struct AskLimitLevel {
  s64 price;
  const char* name;
};
bool bid_above(BidLimitLevel* const& a, BidLimitLevel* const& b) { return a->price >= b->price; }
bool ask_above(AskLimitLevel* const& a, AskLimitLevel* const& b) { return a->price <= b->price; }
using Bid_Heap = Heap<BidLimitLevel*, bid_above>;
using Ask_Heap = Heap<AskLimitLevel*, ask_above>;

template <typename H>
std::string drain(H& heap) {
  std::string order;
  for (;;) {
    auto [level, found] = heap_extract(heap);
    if (!found) break;
    if (!order.empty()) order += ' ';
    order += level->name;
  }
  return order;
}

// Checks the array-form invariant: no child may stand above its parent unless they tie.
template <typename T, auto compare>
bool heap_ordered(const Heap<T, compare>& heap) {
  for (size_t i = 1; i < heap.tree.size(); i++) {
    if (!compare(heap.tree[heap_parent(i)], heap.tree[i])) return false;
  }
  return true;
}

}  // namespace

TEST(BinaryHeap, PositionsOfParentAndChildren) {
  EXPECT_EQ(heap_parent(1), 0u);
  EXPECT_EQ(heap_parent(2), 0u);
  EXPECT_EQ(heap_parent(6), 2u);
  EXPECT_EQ(heap_left(2), 5u);
  EXPECT_EQ(heap_right(2), 6u);
}

TEST(BinaryHeap, BidsComeOutHighestFirstAndAsksLowestFirst) {
  struct Row {
    const char* name;
    std::vector<s64> prices;  // inserted in this order, each level named after its index
    const char* bids_out;
    const char* asks_out;
  } rows[] = {
      {"three levels", {10, 30, 20}, "1 2 0", "0 2 1"},
      {"equal prices leave in insertion order", {5, 5}, "0 1", "0 1"},
      // Ties never swap a parent, and of two equal children the left one rises: with three equal
      // bids the third (in the left subtree) comes out before the second.
      {"ties follow the sift rules", {7, 9, 9, 3, 9}, "1 4 2 0 3", "3 0 1 2 4"},
      {"single level", {42}, "0", "0"},
      {"empty heap", {}, "", ""},
  };
  const char* names[] = {"0", "1", "2", "3", "4"};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<BidLimitLevel> bids;
    std::vector<AskLimitLevel> asks;
    for (size_t i = 0; i < r.prices.size(); i++) {
      bids.push_back({r.prices[i], names[i]});
      asks.push_back({r.prices[i], names[i]});
    }
    Bid_Heap bid_heap;
    Ask_Heap ask_heap;
    for (auto& b : bids) EXPECT_TRUE(heap_insert(bid_heap, &b));
    for (auto& a : asks) EXPECT_TRUE(heap_insert(ask_heap, &a));
    EXPECT_EQ(drain(bid_heap), r.bids_out);
    EXPECT_EQ(drain(ask_heap), r.asks_out);
    // heap_push skips only the duplicate scan: the same elements come out in the same order.
    Bid_Heap pushed_bids;
    Ask_Heap pushed_asks;
    for (auto& b : bids) heap_push(pushed_bids, &b);
    for (auto& a : asks) heap_push(pushed_asks, &a);
    EXPECT_EQ(drain(pushed_bids), r.bids_out);
    EXPECT_EQ(drain(pushed_asks), r.asks_out);
  }
}

TEST(BinaryHeap, EqualPricedLevelsKeepTheFirstOnTopUntilExtracted) {
  BidLimitLevel first{100, "first"}, second{100, "second"}, lower{90, "lower"};
  Bid_Heap heap;
  heap_insert(heap, &first);
  heap_insert(heap, &lower);
  heap_insert(heap, &second);
  EXPECT_EQ(heap_peek(heap).element, &first);
  EXPECT_EQ(heap_extract(heap).element, &first);
  EXPECT_EQ(heap_peek(heap).element, &second);
}

TEST(BinaryHeap, InsertingTheSameLevelTwiceKeepsOneCopy) {
  BidLimitLevel a{10, "a"};
  Bid_Heap heap;
  EXPECT_TRUE(heap_insert(heap, &a));
  EXPECT_FALSE(heap_insert(heap, &a));
  EXPECT_EQ(heap.tree.size(), 1u);
}

TEST(BinaryHeap, PeekAndExtractOnAnEmptyHeapFindNothing) {
  Ask_Heap heap;
  EXPECT_FALSE(heap_peek(heap).found);
  EXPECT_EQ(heap_peek(heap).element, nullptr);
  EXPECT_FALSE(heap_extract(heap).found);
}

TEST(BinaryHeap, RemoveKeepsTheOrderWhereverTheElementSits) {
  // Inserting 50 10 40 5 8 35 30 builds the tree [50 10 40 5 8 35 30].
  const s64 prices[] = {50, 10, 40, 5, 8, 35, 30};
  struct Row {
    const char* name;
    int remove_position;  // -1: a level that is not in the heap
    bool removed;
    const char* rest;
  } rows[] = {
      {"top", 0, true, "40 35 30 10 8 5"},
      {"inner node", 2, true, "50 35 30 10 8 5"},
      {"last element", 6, true, "50 40 35 10 8 5"},
      {"moved-in element must sift up past its new parent", 3, true, "50 40 35 30 10 8"},
      {"absent level", -1, false, "50 40 35 30 10 8 5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> names;
    for (s64 p : prices) names.push_back(std::to_string(p));
    std::vector<BidLimitLevel> levels;
    for (size_t i = 0; i < names.size(); i++) levels.push_back({prices[i], names[i].c_str()});
    BidLimitLevel stranger{45, "stranger"};
    Bid_Heap heap;
    for (auto& l : levels) heap_insert(heap, &l);
    BidLimitLevel* target = r.remove_position < 0 ? &stranger : heap.tree[r.remove_position];
    EXPECT_EQ(heap_remove(heap, target), r.removed);
    EXPECT_TRUE(heap_ordered(heap));
    if (r.remove_position == 0) {
      Bid_Heap extracted;
      for (auto& l : levels) heap_insert(extracted, &l);
      heap_extract(extracted);
      EXPECT_EQ(heap.tree, extracted.tree);  // removing the top is extracting it
    }
    EXPECT_EQ(drain(heap), r.rest);
  }
}

namespace {

// An element that knows its place, for the indexed heaps.
struct Placed {
  s64 price = 0;
  s64 slot = -1;
};
bool placed_above(Placed* const& a, Placed* const& b) { return a->price <= b->price; }
s64* placed_slot(Placed* const& p) { return &p->slot; }

// Every element's slot names its place, the tree is ordered, and the elements out of the heap
// hold -1.
template <typename H>
void expect_indexed(const H& heap, const std::vector<Placed>& all, u32 arity) {
  for (size_t i = 0; i < heap.tree.size(); i++) {
    EXPECT_EQ(heap.tree[i]->slot, static_cast<s64>(i));
    if (i > 0) {
      EXPECT_LE(heap.tree[(i - 1) / arity]->price, heap.tree[i]->price);
    }
  }
  size_t in_heap = 0;
  for (const Placed& p : all) in_heap += p.slot >= 0;
  EXPECT_EQ(in_heap, heap.tree.size());
}

template <u32 arity>
void remove_anywhere_and_drain() {
  SCOPED_TRACE(arity);
  std::vector<Placed> all(200);
  for (size_t i = 0; i < all.size(); i++) all[i].price = static_cast<s64>((i * 7919) % 211);
  Heap<Placed*, placed_above, placed_slot, arity> heap;
  for (Placed& p : all) EXPECT_TRUE(heap_insert(heap, &p));
  EXPECT_FALSE(heap_insert(heap, &all[17])) << "the slot tells an element already in the heap";
  expect_indexed(heap, all, arity);
  // Every third element goes from wherever it stands; then one that is gone is refused.
  std::vector<s64> left;
  for (size_t i = 0; i < all.size(); i++) {
    if (i % 3 == 0) {
      EXPECT_TRUE(heap_remove(heap, &all[i]));
      EXPECT_EQ(all[i].slot, -1);
    } else {
      left.push_back(all[i].price);
    }
  }
  EXPECT_FALSE(heap_remove(heap, &all[0]));
  expect_indexed(heap, all, arity);
  std::sort(left.begin(), left.end());
  std::vector<s64> drained;
  for (;;) {
    auto top = heap_extract(heap);
    if (!top.found) break;
    EXPECT_EQ(top.element->slot, -1);
    drained.push_back(top.element->price);
  }
  EXPECT_EQ(drained, left);
}

}  // namespace

TEST(BinaryHeap, AnIndexedHeapOfAnyWidthRemovesAnyElementByItsSlot) {
  remove_anywhere_and_drain<2>();
  remove_anywhere_and_drain<3>();
  remove_anywhere_and_drain<4>();
}
