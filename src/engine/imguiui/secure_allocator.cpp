/*
 * Puts a header in front of each block so that the free, which gets only an address, can learn how
 * many bytes to wipe and hand back. The free checks the marker, zeroes header and contents, then
 * returns the block to the backing allocator. Allocation and free need the same user_data, because
 * the header does not record which allocator was used.
 */
#include "engine/imguiui/secure_allocator.h"

#include <sodium.h>

#include <cstring>

#include "engine/memory.h"

static_assert(SECURE_BLOCK_HEADER_BYTES >= alignof(std::max_align_t), "the header keeps blocks aligned");

namespace {

Allocator secure_backing(void* user_data) {
  return user_data ? *static_cast<const Allocator*>(user_data) : heap_allocator();
}

}  // namespace

void* secure_block_open(void* base, size_t size) {
  auto* bytes = static_cast<unsigned char*>(base);
  const u64 header[2] = {static_cast<u64>(size), SECURE_BLOCK_MARKER};
  std::memcpy(bytes, header, sizeof header);
  return bytes + SECURE_BLOCK_HEADER_BYTES;
}

void* secure_block_close(void* block, size_t* total) {
  unsigned char* base = static_cast<unsigned char*>(block) - SECURE_BLOCK_HEADER_BYTES;
  u64 header[2];
  std::memcpy(header, base, sizeof header);
  if (header[1] != SECURE_BLOCK_MARKER) return nullptr;
  *total = static_cast<size_t>(header[0]) + SECURE_BLOCK_HEADER_BYTES;
  // A plain memset of memory about to be freed may be dropped by the compiler; sodium_memzero is
  // not.
  sodium_memzero(base, *total);
  return base;
}

void* secure_allocator_alloc(size_t size, void* user_data) {
  if (size >= SECURE_BLOCK_REQUEST_LIMIT) return nullptr;
  void* base = secure_backing(user_data).alloc(size + SECURE_BLOCK_HEADER_BYTES, alignof(std::max_align_t));
  return base ? secure_block_open(base, size) : nullptr;
}

void secure_allocator_free(void* block, void* user_data) {
  if (!block) return;
  size_t total = 0;
  void* base = secure_block_close(block, &total);
  if (base) secure_backing(user_data).free(base, total);
}
