#pragma once
// Storage for the runtime containers: every container takes its memory from an Allocator chosen
// when it is created (the general heap, or a thread's temporary storage for per-frame data).
// Stateless helpers; the allocator decides which thread may use the memory.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "engine/memory.h"

// A container that cannot get memory cannot keep its promises (nothing lost, no moved items),
// so running out is the end of the process rather than an error value.
inline void* container_alloc(const Allocator& allocator, size_t size, size_t alignment) {
  void* memory = allocator.alloc(size, alignment);
  if (!memory) {
    std::fprintf(stderr, "Out of memory: a container could not get %zu bytes.\n", size);
    std::abort();
  }
  return memory;
}

// Lets standard containers draw from an Allocator.
template <typename T>
struct Std_Allocator_Adapter {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  Allocator allocator;

  explicit Std_Allocator_Adapter(Allocator a) : allocator(a) {}
  template <typename U>
  Std_Allocator_Adapter(const Std_Allocator_Adapter<U>& other) : allocator(other.allocator) {}

  T* allocate(size_t n) { return static_cast<T*>(container_alloc(allocator, n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) { allocator.free(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const Std_Allocator_Adapter<U>& other) const {
    return allocator == other.allocator;
  }
};
