// State: every value is per thread (thread_local); nothing is shared.
#include "engine/memory.h"

#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstdio>

namespace {

// Hands out memory through interchangeable Allocator tables, backed either by the C heap or by a
// per-thread arena. The arena serves a request by advancing an offset in one block and sends what
// does not fit to heap pages chained on a list. Nothing in it is released singly: temp_release
// does nothing, and reset_temporary_storage frees the pages and rewinds the offset, so pointers
// from before a reset must not be used after it. Code that does not choose an allocator goes
// through current_alloc or current_allocator, which start out on the heap.
size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

[[noreturn]] void out_of_memory(size_t size) {
  std::fprintf(stderr, "Out of memory: temporary storage could not get %zu bytes.\n", size);
  std::abort();
}

struct Overflow_Page {
  Overflow_Page* next;
  size_t size;
};

struct Temporary_Storage {
  char* block = nullptr;
  size_t block_size = TEMPORARY_STORAGE_DEFAULT_SIZE;
  size_t occupied = 0;
  Overflow_Page* pages = nullptr;
  size_t overflow_bytes = 0;
  size_t high_water_mark = 0;
  void* last = nullptr;  // the most recent allocation in the block, for in-place growth
  size_t last_size = 0;

  // Runs at thread exit, because the storage is thread_local. The pages are separate mallocs, so
  // freeing the block alone would leak them.
  ~Temporary_Storage() {
    release_pages();
    std::free(block);
  }
  void release_pages() {
    while (pages) {
      // The link lives inside the page, so it has to be read before the page is freed.
      Overflow_Page* next = pages->next;
      std::free(pages);
      pages = next;
    }
    overflow_bytes = 0;
  }
};

thread_local Temporary_Storage temporary_storage;
thread_local Allocator thread_current_allocator;

void* heap_allocate(void*, size_t size, size_t alignment) {
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size ? size : 1);
  // aligned_alloc wants a size that is a multiple of the alignment: with alignment 64, a request
  // for 0 bytes becomes 1 and then 64.
  return std::aligned_alloc(alignment, align_up(size ? size : 1, alignment));
}
void* heap_reallocate(void*, void* memory, size_t old_size, size_t new_size, size_t alignment) {
  if (alignment <= alignof(std::max_align_t)) return std::realloc(memory, new_size ? new_size : 1);
  // realloc keeps only malloc's alignment, so a stricter one needs a new allocation and a copy of
  // the smaller of the two sizes.
  void* fresh = std::aligned_alloc(alignment, align_up(new_size ? new_size : 1, alignment));
  if (fresh && memory) std::memcpy(fresh, memory, old_size < new_size ? old_size : new_size);
  std::free(memory);
  return fresh;
}
void heap_release(void*, void* memory, size_t) { std::free(memory); }

void* temp_allocate(void*, size_t size, size_t alignment) { return temporary_alloc(size, alignment); }
void* temp_reallocate(void*, void* memory, size_t old_size, size_t new_size, size_t alignment) {
  return temporary_realloc(memory, old_size, new_size, alignment);
}
void temp_release(void*, void*, size_t) {}

}  // namespace

Allocator heap_allocator() { return Allocator{heap_allocate, heap_reallocate, heap_release, nullptr}; }
Allocator temporary_allocator() { return Allocator{temp_allocate, temp_reallocate, temp_release, nullptr}; }

Allocator current_allocator() {
  // A null allocate marks a thread that has not chosen yet; the heap table is stored on first use.
  if (!thread_current_allocator.allocate) thread_current_allocator = heap_allocator();
  return thread_current_allocator;
}

Allocator long_lived_allocator() {
  const Allocator current = current_allocator();
  return current == temporary_allocator() ? heap_allocator() : current;
}
void set_current_allocator(Allocator a) { thread_current_allocator = a; }

void* current_alloc(size_t size, size_t alignment) {
  if (thread_current_allocator.allocate == temp_allocate) return temporary_alloc(size, alignment);
  return current_allocator().alloc(size, alignment);
}

void set_temporary_storage_size(size_t bytes) {
  Temporary_Storage& ts = temporary_storage;
  if (bytes == 0) bytes = TEMPORARY_STORAGE_WORKER_SIZE;
  // The block can go only while no allocation points into it or into a page; the next
  // temporary_alloc then mallocs one of the new size.
  if (ts.occupied == 0 && ts.pages == nullptr) {
    std::free(ts.block);
    ts.block = nullptr;
  }
  ts.block_size = bytes;
}

void* temporary_alloc(size_t size, size_t alignment) {
  Temporary_Storage& ts = temporary_storage;
  if (!ts.block) {
    ts.block = static_cast<char*>(std::malloc(ts.block_size));
    if (!ts.block) out_of_memory(ts.block_size);
  }
  // Align the address, not the offset: the block itself is only malloc-aligned.
  auto base = reinterpret_cast<std::uintptr_t>(ts.block);
  // With the block at address 4112, nothing occupied and alignment 64, the address rounds up to
  // 4160 and start is 48.
  size_t start = align_up(base + ts.occupied, alignment) - base;
  if (start + size <= ts.block_size) {
    ts.occupied = start + size;
    if (ts.occupied > ts.high_water_mark) ts.high_water_mark = ts.occupied;
    ts.last = ts.block + start;
    ts.last_size = size;
    return ts.block + start;
  }
  // Overflow: a page of its own, released by the next reset.
  size_t header = align_up(sizeof(Overflow_Page), alignment < 16 ? 16 : alignment);
  auto* page = static_cast<Overflow_Page*>(std::malloc(header + size));
  if (!page) out_of_memory(size);
  page->next = ts.pages;
  page->size = size;
  ts.pages = page;
  ts.overflow_bytes += size;
  // Counts the whole block plus the pages, even if the block still has room at its end. The mark
  // survives resets.
  if (ts.block_size + ts.overflow_bytes > ts.high_water_mark) ts.high_water_mark = ts.block_size + ts.overflow_bytes;
  // Nothing in the block can now grow in place until the next block allocation, and memory in a
  // page never can.
  ts.last = nullptr;
  return reinterpret_cast<char*>(page) + header;
}

void* temporary_realloc(void* memory, size_t old_size, size_t new_size, size_t alignment) {
  Temporary_Storage& ts = temporary_storage;
  // Only the newest block allocation has free space right behind it. Growing an older one in place
  // would overwrite its successor.
  if (memory && memory == ts.last && old_size == ts.last_size) {
    size_t start = static_cast<size_t>(static_cast<char*>(memory) - ts.block);
    if (start + new_size <= ts.block_size) {
      ts.occupied = start + new_size;
      ts.last_size = new_size;
      if (ts.occupied > ts.high_water_mark) ts.high_water_mark = ts.occupied;
      return memory;
    }
  }
  // The old bytes are not reclaimed here; they stay taken until the reset.
  void* fresh = temporary_alloc(new_size, alignment);
  if (memory) std::memcpy(fresh, memory, old_size < new_size ? old_size : new_size);
  return fresh;
}

void reset_temporary_storage() {
  Temporary_Storage& ts = temporary_storage;
  ts.release_pages();
  ts.occupied = 0;
  ts.last = nullptr;
  ts.last_size = 0;
}

Temporary_Storage_Stats temporary_storage_stats() {
  const Temporary_Storage& ts = temporary_storage;
  return {ts.block_size, ts.occupied, ts.overflow_bytes, ts.high_water_mark};
}

std::string_view temporary_copy(std::string_view text) {
  char* p = static_cast<char*>(temporary_alloc(text.size() + 1, 1));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return {p, text.size()};
}
