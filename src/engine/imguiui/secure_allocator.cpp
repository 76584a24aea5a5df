#include "engine/imguiui/secure_allocator.h"

#include <sodium.h>

#include "engine/memory.h"

namespace {

// The header keeps the block's size and keeps the block aligned for any type.
constexpr size_t SECURE_BLOCK_HEADER = alignof(std::max_align_t);

Allocator secure_backing(void* user_data) {
  return user_data ? *static_cast<const Allocator*>(user_data) : heap_allocator();
}

}  // namespace

void* secure_allocator_alloc(size_t size, void* user_data) {
  Allocator backing = secure_backing(user_data);
  auto* base = static_cast<unsigned char*>(backing.alloc(size + SECURE_BLOCK_HEADER, alignof(std::max_align_t)));
  if (!base) return nullptr;
  *reinterpret_cast<size_t*>(base) = size;
  return base + SECURE_BLOCK_HEADER;
}

void secure_allocator_free(void* block, void* user_data) {
  if (!block) return;
  unsigned char* base = static_cast<unsigned char*>(block) - SECURE_BLOCK_HEADER;
  size_t size = *reinterpret_cast<size_t*>(base);
  sodium_memzero(base, size + SECURE_BLOCK_HEADER);
  secure_backing(user_data).free(base, size + SECURE_BLOCK_HEADER);
}
