/*
 * Puts a header in front of each block Dear ImGui requests, so that the free callback can recover
 * the block's base address and size before returning it to the captured allocator.
 */
#include "targets/shared/graphical_foundation/secure_allocator.h"

#include <imgui.h>

namespace {

struct Captured_Allocator {
  ImGuiMemAllocFunc alloc = nullptr;
  ImGuiMemFreeFunc free = nullptr;
  void* user_data = nullptr;
};
Captured_Allocator captured;

}  // namespace

void* pre_flight_secure_alloc(size_t size, void*) {
  // The limit is checked before the header bytes are added to the size.
  if (size >= SECURE_BLOCK_REQUEST_LIMIT || !captured.alloc) return nullptr;
  void* base = captured.alloc(size + SECURE_BLOCK_HEADER_BYTES, captured.user_data);
  return base ? secure_block_open(base, size) : nullptr;
}

void pre_flight_secure_free(void* block, void*) {
  if (!block) return;
  size_t total = 0;
  void* base = secure_block_close(block, &total);
  if (base && captured.free) captured.free(base, captured.user_data);
}

void pre_flight_install_secure_allocator() {
  Captured_Allocator current;
  ImGui::GetAllocatorFunctions(&current.alloc, &current.free, &current.user_data);
  if (current.alloc != pre_flight_secure_alloc) captured = current;
  ImGui::SetAllocatorFunctions(pre_flight_secure_alloc, pre_flight_secure_free, nullptr);
}
