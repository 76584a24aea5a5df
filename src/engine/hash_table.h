#pragma once
// Hash_Table: open addressing with linear probing, grown at a 70 % load factor. Iteration walks
// the slots in storage order, which depends only on the keys' hashes and the history of adds
// and removals, so every run that does the same things visits entries in the same order.
// A table belongs to whoever holds it; nothing here locks.
//
// Removed entries leave a marker that later adds refill; the probe for an add still runs to the
// end of its chain, so a key is never stored twice. A pointer to a value stays valid until the
// next add that grows the table, or until that entry is removed; removals never move other
// entries, so removing the current entry while iterating is allowed (adding is not).
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/base.h"
#include "engine/container_memory.h"

constexpr s64 HASH_TABLE_LOAD_FACTOR_PERCENT = 70;
constexpr s64 HASH_TABLE_MIN_CAPACITY = 16;

constexpr u64 HASH_FNV1A_64_OFFSET_BASIS = 0xcbf29ce484222325ull;

// FNV-1a 64 steps over raw bytes, from a running value (not necessarily the offset basis).
constexpr u64 hash_fnv1a_64_continue(u64 h, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// FNV-1a 64 steps over the low `bytes` bytes of a value, lowest first, whatever the host's byte
// order: hashes that are part of a file or a picture stay the same on every machine.
constexpr u64 hash_fnv1a_64_le(u64 h, u64 value, s32 bytes) {
  for (s32 i = 0; i < bytes; i++) {
    h ^= (value >> (8 * i)) & 0xff;
    h *= 0x100000001b3ull;
  }
  return h;
}

// FNV-1a 64 over raw bytes.
constexpr u64 hash_fnv1a_64(const void* data, size_t size) {
  return hash_fnv1a_64_continue(HASH_FNV1A_64_OFFSET_BASIS, data, size);
}

// Spreads integer keys (ids are often sequential or share high bits) over all 64 bits.
constexpr u64 hash_mix_u64(u64 x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Default hashes for the common key types; tables with other keys pass their own procedure.
template <typename K>
struct Table_Hash;

template <typename K>
  requires(std::is_integral_v<K> || std::is_enum_v<K>)
struct Table_Hash<K> {
  u64 operator()(K key) const { return hash_mix_u64(static_cast<u64>(key)); }
};
template <typename P>
struct Table_Hash<P*> {
  u64 operator()(const P* key) const { return hash_mix_u64(reinterpret_cast<std::uintptr_t>(key)); }
};
template <>
struct Table_Hash<std::string> {
  u64 operator()(std::string_view key) const { return hash_fnv1a_64(key.data(), key.size()); }
};
template <>
struct Table_Hash<std::string_view> {
  u64 operator()(std::string_view key) const { return hash_fnv1a_64(key.data(), key.size()); }
};

template <typename V>
struct Table_Find_Or_Add {
  V* value;
  bool added;  // false: the key was already there and value is its existing value
};

template <typename K, typename V, typename Hash = Table_Hash<K>, typename Equal = std::equal_to<K>>
class Hash_Table {
 public:
  struct Entry {
    K key;
    V value;
  };

  explicit Hash_Table(Allocator allocator = heap_allocator(), Hash hash = Hash(), Equal equal = Equal())
      : allocator_(allocator), hash_(std::move(hash)), equal_(std::move(equal)) {}
  ~Hash_Table() { reset(); }
  Hash_Table(const Hash_Table&) = delete;
  Hash_Table& operator=(const Hash_Table&) = delete;
  Hash_Table(Hash_Table&& other) noexcept { take(other); }
  Hash_Table& operator=(Hash_Table&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }

  s64 count() const { return count_; }
  bool empty() const { return count_ == 0; }
  s64 capacity() const { return capacity_; }

  // Starts loading the key's first probe slot into the cache, for a loop over many keys that
  // looks each up a few keys later and so hides the memory's latency. Changes nothing.
  void prefetch(const K& key) const {
    if (capacity_ > 0) __builtin_prefetch(&slots_[static_cast<s64>(slot_hash(key)) & (capacity_ - 1)]);
  }

  V* find(const K& key) {
    s64 i = find_slot(key);
    return i < 0 ? nullptr : &slots_[i].entry()->value;
  }
  const V* find(const K& key) const { return const_cast<Hash_Table*>(this)->find(key); }
  bool contains(const K& key) const { return find_slot(key) >= 0; }

  // Adds the key or replaces its value; returns the stored value.
  V* set(const K& key, V value) {
    Table_Find_Or_Add<V> slot = find_or_add_with(key, [&](void* at) { new (at) Entry{key, std::move(value)}; });
    if (!slot.added) *slot.value = std::move(value);
    return slot.value;
  }

  // The key's value, default-constructed first when the key is new.
  Table_Find_Or_Add<V> find_or_add(const K& key) {
    return find_or_add_with(key, [&](void* at) { new (at) Entry{key, V{}}; });
  }

  bool remove(const K& key) {
    s64 i = find_slot(key);
    if (i < 0) return false;
    slots_[i].entry()->~Entry();
    count_--;
    s64 mask = capacity_ - 1;
    if (slots_[(i + 1) & mask].hash == SLOT_EMPTY) {
      // Nothing probes past an empty slot, so this slot and the removed markers just before
      // it can become empty again instead of lengthening later probes.
      slots_[i].hash = SLOT_EMPTY;
      for (s64 j = (i - 1) & mask; slots_[j].hash == SLOT_REMOVED; j = (j - 1) & mask) {
        slots_[j].hash = SLOT_EMPTY;
        removed_--;
      }
    } else {
      slots_[i].hash = SLOT_REMOVED;
      removed_++;
    }
    return true;
  }

  // Removes every entry and keeps the storage.
  void clear() {
    for (s64 i = 0; i < capacity_; i++) {
      if (slots_[i].hash >= SLOT_FIRST_HASH) slots_[i].entry()->~Entry();
      slots_[i].hash = SLOT_EMPTY;
    }
    count_ = 0;
    removed_ = 0;
  }

  // Removes every entry and releases the storage.
  void reset() {
    clear();
    release(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
  }

  // Grows so that `entries` keys fit without a further rehash.
  void reserve(s64 entries) {
    s64 wanted = capacity_ ? capacity_ : HASH_TABLE_MIN_CAPACITY;
    while (!fits(entries, wanted)) wanted *= 2;
    if (wanted > capacity_) rehash(wanted);
  }

  template <bool CONST>
  class Iterator {
   public:
    using Table = std::conditional_t<CONST, const Hash_Table, Hash_Table>;
    using Reference = std::conditional_t<CONST, const Entry&, Entry&>;
    Iterator(Table* table, s64 slot) : table_(table), slot_(slot) { skip(); }
    Reference operator*() const { return *table_->slots_[slot_].entry(); }
    auto* operator->() const { return &**this; }
    Iterator& operator++() {
      slot_++;
      skip();
      return *this;
    }
    bool operator==(const Iterator& other) const { return slot_ == other.slot_; }

   private:
    void skip() {
      while (slot_ < table_->capacity_ && table_->slots_[slot_].hash < SLOT_FIRST_HASH) slot_++;
    }
    Table* table_;
    s64 slot_;
  };
  Iterator<false> begin() { return {this, 0}; }
  Iterator<false> end() { return {this, capacity_}; }
  Iterator<true> begin() const { return {this, 0}; }
  Iterator<true> end() const { return {this, capacity_}; }

 private:
  static constexpr u64 SLOT_EMPTY = 0;
  static constexpr u64 SLOT_REMOVED = 1;
  static constexpr u64 SLOT_FIRST_HASH = 2;

  struct Slot {
    u64 hash;  // SLOT_EMPTY, SLOT_REMOVED, or the key's hash
    alignas(Entry) unsigned char storage[sizeof(Entry)];  // an Entry only while hash is a hash
    Entry* entry() { return std::launder(reinterpret_cast<Entry*>(storage)); }
    const Entry* entry() const { return std::launder(reinterpret_cast<const Entry*>(storage)); }
  };

  static bool fits(s64 used, s64 capacity) {
    return used * 100 <= capacity * HASH_TABLE_LOAD_FACTOR_PERCENT;
  }

  u64 slot_hash(const K& key) const {
    u64 h = static_cast<u64>(hash_(key));
    return h < SLOT_FIRST_HASH ? h + SLOT_FIRST_HASH : h;
  }

  s64 find_slot(const K& key) const {
    if (count_ == 0) return -1;
    u64 h = slot_hash(key);
    s64 mask = capacity_ - 1;
    for (s64 i = static_cast<s64>(h) & mask;; i = (i + 1) & mask) {
      if (slots_[i].hash == SLOT_EMPTY) return -1;
      if (slots_[i].hash == h && equal_(slots_[i].entry()->key, key)) return i;
    }
  }

  template <typename Construct>
  Table_Find_Or_Add<V> find_or_add_with(const K& key, Construct construct) {
    if (capacity_ == 0) rehash(HASH_TABLE_MIN_CAPACITY);
    u64 h = slot_hash(key);
    s64 mask = capacity_ - 1;
    s64 refill = -1;
    s64 i = static_cast<s64>(h) & mask;
    for (;; i = (i + 1) & mask) {
      if (slots_[i].hash == SLOT_EMPTY) break;
      if (slots_[i].hash == SLOT_REMOVED) {
        if (refill < 0) refill = i;
      } else if (slots_[i].hash == h && equal_(slots_[i].entry()->key, key)) {
        return {&slots_[i].entry()->value, false};
      }
    }
    if (refill >= 0) {
      i = refill;
      removed_--;
    } else if (!fits(count_ + removed_ + 1, capacity_)) {
      // Mostly removed markers: rebuild at the same size to clear them. Otherwise double.
      // Either way live entries then fill at most half the allowed load, so rebuilds stay rare.
      s64 wanted = capacity_;
      if (!fits(2 * (count_ + 1), wanted)) {
        wanted *= 2;
        while (!fits(count_ + 1, wanted)) wanted *= 2;
      }
      rehash(wanted);
      mask = capacity_ - 1;
      for (i = static_cast<s64>(h) & mask; slots_[i].hash != SLOT_EMPTY; i = (i + 1) & mask) {
      }
    }
    construct(slots_[i].storage);
    slots_[i].hash = h;
    count_++;
    return {&slots_[i].entry()->value, true};
  }

  void rehash(s64 new_capacity) {
    Slot* old_slots = slots_;
    s64 old_capacity = capacity_;
    slots_ = static_cast<Slot*>(container_alloc(allocator_, sizeof(Slot) * new_capacity, alignof(Slot)));
    for (s64 i = 0; i < new_capacity; i++) slots_[i].hash = SLOT_EMPTY;
    capacity_ = new_capacity;
    removed_ = 0;
    s64 mask = new_capacity - 1;
    // Old slot order in, so the new layout depends only on the old one.
    for (s64 j = 0; j < old_capacity; j++) {
      u64 h = old_slots[j].hash;
      if (h < SLOT_FIRST_HASH) continue;
      s64 i = static_cast<s64>(h) & mask;
      while (slots_[i].hash != SLOT_EMPTY) i = (i + 1) & mask;
      new (slots_[i].storage) Entry(std::move(*old_slots[j].entry()));
      old_slots[j].entry()->~Entry();
      slots_[i].hash = h;
    }
    release(old_slots, old_capacity);
  }

  void release(Slot* slots, s64 capacity) {
    if (slots) allocator_.free(slots, sizeof(Slot) * capacity);
  }

  void take(Hash_Table& other) {
    allocator_ = other.allocator_;
    hash_ = std::move(other.hash_);
    equal_ = std::move(other.equal_);
    slots_ = std::exchange(other.slots_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    count_ = std::exchange(other.count_, 0);
    removed_ = std::exchange(other.removed_, 0);
  }

  Allocator allocator_;
  Hash hash_;
  Equal equal_;
  Slot* slots_ = nullptr;
  s64 capacity_ = 0;  // a power of two, or 0 before the first add
  s64 count_ = 0;
  s64 removed_ = 0;
};
