#pragma once
// Allocators: the general heap, and each thread's temporary storage (a frame arena that the
// owner resets at the end of every frame). The "current allocator" of a thread decides where
// codecs put the strings and arrays they read. Every value here is per thread.
#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/base.h"

struct Allocator {
  void* (*allocate)(void* data, size_t size, size_t alignment) = nullptr;
  // Resize keeping min(old_size, new_size) bytes; may return a new address.
  void* (*reallocate)(void* data, void* memory, size_t old_size, size_t new_size, size_t alignment) = nullptr;
  void (*release)(void* data, void* memory, size_t size) = nullptr;
  void* data = nullptr;

  void* alloc(size_t size, size_t alignment = alignof(std::max_align_t)) const { return allocate(data, size, alignment); }
  void* realloc(void* memory, size_t old_size, size_t new_size, size_t alignment = alignof(std::max_align_t)) const {
    return reallocate(data, memory, old_size, new_size, alignment);
  }
  void free(void* memory, size_t size) const {
    if (memory) release(data, memory, size);
  }
  bool operator==(const Allocator& o) const { return allocate == o.allocate && data == o.data; }
};

Allocator heap_allocator();
Allocator temporary_allocator();

// The calling thread's current allocator (the heap until changed).
Allocator current_allocator();
void set_current_allocator(Allocator a);
// For storage that outlives the frame: the current allocator, but never the per-frame one,
// whose memory the next frame hands out again.
Allocator long_lived_allocator();
// current_allocator().alloc(size, alignment), without the indirect call when the current
// allocator is temporary storage: the codecs allocate every string they read through it.
void* current_alloc(size_t size, size_t alignment = alignof(std::max_align_t));

struct Push_Allocator {
  explicit Push_Allocator(Allocator a) : saved(current_allocator()) { set_current_allocator(a); }
  ~Push_Allocator() { set_current_allocator(saved); }
  Push_Allocator(const Push_Allocator&) = delete;
  Push_Allocator& operator=(const Push_Allocator&) = delete;
  Allocator saved;
};

// Temporary storage. The first block has the configured size; requests that do not fit go to
// overflow pages from the heap, which the next reset releases. Never shrinks below the block.
constexpr size_t TEMPORARY_STORAGE_DEFAULT_SIZE = 64 * 1024;
constexpr size_t TEMPORARY_STORAGE_WORKER_SIZE = 16 * 1024;

// Size of the calling thread's first block; takes effect at once when nothing is allocated.
void set_temporary_storage_size(size_t bytes);
void* temporary_alloc(size_t size, size_t alignment = alignof(std::max_align_t));
// Grows the most recent allocation in place when possible.
void* temporary_realloc(void* memory, size_t old_size, size_t new_size, size_t alignment = alignof(std::max_align_t));
void reset_temporary_storage();

struct Temporary_Storage_Stats {
  size_t block_size = 0;
  size_t occupied = 0;        // bytes handed out in the first block
  size_t overflow_bytes = 0;  // bytes held in overflow pages
  size_t high_water_mark = 0;
};
Temporary_Storage_Stats temporary_storage_stats();

// A copy of text in temporary storage, NUL-terminated.
std::string_view temporary_copy(std::string_view text);

// A std-compatible allocator over temporary storage, for per-frame containers.
template <typename T>
struct Temporary_Std_Allocator {
  using value_type = T;
  Temporary_Std_Allocator() = default;
  template <typename U>
  Temporary_Std_Allocator(const Temporary_Std_Allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(temporary_alloc(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) {}
  template <typename U>
  bool operator==(const Temporary_Std_Allocator<U>&) const { return true; }
};
