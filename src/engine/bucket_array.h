#pragma once
// Bucket_Array: long-lived records in fixed-size buckets. A stored item never moves: adding or
// removing other items leaves every pointer to it valid until its own removal or a reset.
// A removed item's slot is marked free and the next add reuses the lowest free slot, so a
// pointer kept past a removal may come to name a newer item; keep ids, not pointers, across
// removals. Iteration visits buckets in creation order and each bucket's slots first to last,
// skipping free slots; removing the current item while iterating is allowed (an add may
// append a bucket, which the iteration then also visits).
// An array belongs to whoever holds it; nothing here locks.
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base.h"
#include "engine/container_memory.h"

// Names a slot: the bucket's place in creation order and the slot within it.
struct Bucket_Locator {
  u32 bucket_index = 0;
  s32 slot_index = 0;
  bool operator==(const Bucket_Locator&) const = default;
};

template <typename T, s32 BUCKET_SIZE>
class Bucket_Array {
  static_assert(BUCKET_SIZE > 0);
  struct Bucket;

 public:
  explicit Bucket_Array(Allocator allocator = heap_allocator())
      : allocator_(allocator), buckets_(Std_Allocator_Adapter<Bucket*>(allocator)) {}
  ~Bucket_Array() { reset(); }
  Bucket_Array(const Bucket_Array&) = delete;
  Bucket_Array& operator=(const Bucket_Array&) = delete;
  // Moving the array object moves only its bucket list; the items stay where they are.
  Bucket_Array(Bucket_Array&& other) noexcept
      : allocator_(other.allocator_),
        buckets_(std::move(other.buckets_)),
        count_(std::exchange(other.count_, 0)),
        first_free_bucket_(std::exchange(other.first_free_bucket_, 0)) {}
  Bucket_Array& operator=(Bucket_Array&& other) noexcept {
    if (this != &other) {
      reset();
      allocator_ = other.allocator_;
      buckets_ = std::move(other.buckets_);
      count_ = std::exchange(other.count_, 0);
      first_free_bucket_ = std::exchange(other.first_free_bucket_, 0);
    }
    return *this;
  }

  s64 count() const { return count_; }
  bool empty() const { return count_ == 0; }
  s64 bucket_count() const { return static_cast<s64>(buckets_.size()); }

  // Stores the item in the lowest free slot, adding a bucket when every bucket is full.
  T* add(T item, Bucket_Locator* locator = nullptr) { return emplace(locator, std::move(item)); }

  // The same, built in place from the arguments: for records too large to pass by value.
  template <typename... Args>
  T* emplace(Bucket_Locator* locator, Args&&... args) {
    u32 b = first_free_bucket_;
    while (b < buckets_.size() && buckets_[b]->count == BUCKET_SIZE) b++;
    if (b == buckets_.size()) {
      void* memory = container_alloc(allocator_, sizeof(Bucket), alignof(Bucket));
      // Default-initialised: the slots' bytes are left as they come, each slot is built when
      // it is taken (zeroing a bucket of large records would cost as much as building them).
      buckets_.push_back(new (memory) Bucket);
    }
    first_free_bucket_ = b;
    Bucket* bucket = buckets_[b];
    s32 s = 0;
    while (bucket->occupied[s]) s++;
    T* stored = new (bucket->slot(s)) T(std::forward<Args>(args)...);
    bucket->occupied[s] = true;
    bucket->count++;
    count_++;
    if (locator) *locator = {b, s};
    return stored;
  }

  // The item in the slot, or null when the locator names no stored item.
  T* get(Bucket_Locator locator) {
    if (!valid(locator)) return nullptr;
    Bucket* bucket = buckets_[locator.bucket_index];
    return bucket->occupied[locator.slot_index] ? bucket->slot(locator.slot_index) : nullptr;
  }
  const T* get(Bucket_Locator locator) const { return const_cast<Bucket_Array*>(this)->get(locator); }

  // Where the slot's item lives, stored or not, without reading the bucket's occupancy (for
  // prefetching); null when the locator names no slot.
  const T* slot_address(Bucket_Locator locator) const {
    return valid(locator) ? buckets_[locator.bucket_index]->slot(locator.slot_index) : nullptr;
  }

  // Frees the slot; false when it holds no item. Other items stay where they are.
  bool remove(Bucket_Locator locator) {
    T* item = get(locator);
    if (!item) return false;
    item->~T();
    Bucket* bucket = buckets_[locator.bucket_index];
    bucket->occupied[locator.slot_index] = false;
    bucket->count--;
    count_--;
    if (locator.bucket_index < first_free_bucket_) first_free_bucket_ = locator.bucket_index;
    return true;
  }
  bool remove(const T* item) {
    Bucket_Locator locator;
    return locate(item, &locator) && remove(locator);
  }

  // Finds the slot of a stored item by its address (a scan over the buckets).
  bool locate(const T* item, Bucket_Locator* locator) const {
    for (u32 b = 0; b < buckets_.size(); b++) {
      const T* first = buckets_[b]->slot(0);
      std::less<const T*> before;  // a total order even across unrelated buckets
      if (before(item, first) || !before(item, first + BUCKET_SIZE)) continue;
      s32 s = static_cast<s32>(item - first);
      if (!buckets_[b]->occupied[s]) return false;
      *locator = {b, s};
      return true;
    }
    return false;
  }

  // Destroys every item (in iteration order) and releases every bucket.
  void reset() {
    for (Bucket* bucket : buckets_) {
      for (s32 s = 0; s < BUCKET_SIZE; s++) {
        if (bucket->occupied[s]) bucket->slot(s)->~T();
      }
      bucket->~Bucket();
      allocator_.free(bucket, sizeof(Bucket));
    }
    buckets_.clear();
    count_ = 0;
    first_free_bucket_ = 0;
  }

  template <bool CONST>
  class Iterator {
   public:
    using Array = std::conditional_t<CONST, const Bucket_Array, Bucket_Array>;
    using Item = std::conditional_t<CONST, const T, T>;
    Iterator(Array* array, u32 bucket) : array_(array), at_{bucket, 0} { skip(); }
    Item& operator*() const { return *bucket_->slot(at_.slot_index); }
    Item* operator->() const { return bucket_->slot(at_.slot_index); }
    Bucket_Locator locator() const { return at_; }
    Iterator& operator++() {
      at_.slot_index++;
      if (at_.slot_index < BUCKET_SIZE && bucket_->occupied[at_.slot_index]) return *this;
      skip();
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    // Moves to the next occupied slot at or after at_, or to the end.
    void skip() {
      const auto& buckets = array_->buckets_;
      while (at_.bucket_index < buckets.size()) {
        bucket_ = buckets[at_.bucket_index];
        while (at_.slot_index < BUCKET_SIZE && !bucket_->occupied[at_.slot_index]) at_.slot_index++;
        if (at_.slot_index < BUCKET_SIZE) return;
        at_ = {at_.bucket_index + 1, 0};
      }
      at_ = {END_BUCKET, 0};
    }
    Array* array_;
    Bucket* bucket_ = nullptr;
    Bucket_Locator at_;
  };
  Iterator<false> begin() { return {this, 0}; }
  Iterator<false> end() { return {this, END_BUCKET}; }
  Iterator<true> begin() const { return {this, 0}; }
  Iterator<true> end() const { return {this, END_BUCKET}; }

 private:
  static constexpr u32 END_BUCKET = ~0u;

  struct Bucket {
    alignas(T) unsigned char storage[sizeof(T) * BUCKET_SIZE];
    bool occupied[BUCKET_SIZE] = {};
    s32 count = 0;
    T* slot(s32 s) { return std::launder(reinterpret_cast<T*>(storage)) + s; }
    const T* slot(s32 s) const { return std::launder(reinterpret_cast<const T*>(storage)) + s; }
  };

  bool valid(Bucket_Locator locator) const {
    return locator.bucket_index < buckets_.size() && locator.slot_index >= 0 && locator.slot_index < BUCKET_SIZE;
  }

  Allocator allocator_;
  std::vector<Bucket*, Std_Allocator_Adapter<Bucket*>> buckets_;
  s64 count_ = 0;
  u32 first_free_bucket_ = 0;  // no bucket before this one has a free slot
};
