#pragma once
// A fixed ring of elements under one mutex: producers push, one consumer pops, nobody waits
// for room. Safe from any thread through `mutex`; the *_locked operations expect the caller to
// hold it.
#include <mutex>

#include "engine/assert.h"
#include "engine/base.h"

template <typename T, s64 Capacity>
struct Thread_Safe_Ring {
  static_assert(Capacity > 0);
  static constexpr s64 capacity = Capacity;

  T entries[Capacity] = {};
  s64 read_index = 0;
  s64 write_index = 0;
  s64 count = 0;
  std::mutex mutex;
  bool initialized = false;
};

struct Ring_Push_Result {
  bool pushed = false;
  bool was_empty = false;  // the consumer may be asleep and needs a signal
};

// Empties the ring. Resetting a ring that still holds entries would lose them (and whatever
// they own), so it is a broken invariant.
template <typename T, s64 Capacity>
void thread_safe_ring_init(Thread_Safe_Ring<T, Capacity>& ring) {
  ring.initialized = true;
  std::lock_guard lock(ring.mutex);
  quorls_assert(ring.count == 0, "Resetting a non-empty thread-safe ring.");
  for (T& e : ring.entries) e = T{};
  ring.read_index = 0;
  ring.write_index = 0;
  ring.count = 0;
}

template <typename T, s64 Capacity>
Ring_Push_Result thread_safe_ring_try_push_locked(Thread_Safe_Ring<T, Capacity>& ring, const T& value) {
  if (ring.count == Capacity) return {false, false};
  ring.entries[ring.write_index] = value;
  ring.write_index = (ring.write_index + 1) % Capacity;
  bool was_empty = ring.count == 0;
  ring.count += 1;
  return {true, was_empty};
}

template <typename T, s64 Capacity>
bool thread_safe_ring_try_pop_locked(Thread_Safe_Ring<T, Capacity>& ring, T& out) {
  if (ring.count == 0) return false;
  out = ring.entries[ring.read_index];
  ring.entries[ring.read_index] = T{};
  ring.read_index = (ring.read_index + 1) % Capacity;
  ring.count -= 1;
  return true;
}

template <typename T, s64 Capacity>
bool thread_safe_ring_try_pop(Thread_Safe_Ring<T, Capacity>& ring, T& out) {
  std::lock_guard lock(ring.mutex);
  return thread_safe_ring_try_pop_locked(ring, out);
}
