// Frame buffers and renderer defaults: each frame slot's five mapped upload buffers (vertices of
// the four streams and the uniform ring), their growth, the 1 × 1 white texture and the
// offscreen render-target slots.
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"

// Shared by the functions below: dx_create_frames fills its frame slots, and
// dx_destroy_renderer_core returns it to its default state.
Dx_Renderer_Core dx_renderer;

namespace {

constexpr u64 MIB = 1024 * 1024;
constexpr u64 MAIN_VERTEX_BYTES = 4 * MIB;
constexpr u64 TEXT_VERTEX_BYTES = 16 * MIB;
constexpr u64 GPU_TEXT_VERTEX_BYTES = 256 * 1024;
constexpr u64 TERRAIN_VERTEX_BYTES = 4 * MIB;
constexpr u64 UNIFORM_BYTES = 2 * MIB;
constexpr u64 GROWTH_LIMIT = 128 * MIB;
constexpr u64 GROWTH_DOUBLING_LIMIT = 64 * MIB;

// Writes to the struct only after the allocation succeeded, so a failure leaves it as it was. A
// resource already held there is overwritten without release, so this is for empty buffers; grow
// handles filled ones.
bool make(Dx_Upload_Buffer* buffer, u64 size) {
  Dx_Mapped_Buffer b = dx_create_upload_buffer(size);
  if (!b.resource) return false;
  buffer->resource = b.resource;
  buffer->cpu = static_cast<u8*>(b.cpu);
  buffer->capacity = size;
  return true;
}

// Points the slot's b0 at its uniform ring, one 512-byte block at a time.
void bind_uniform_ring(u32 slot) {
  // The range covers a single block from offset 0. The dynamic offset given when the set is bound
  // is added to it, so block n is reached with offset n × 512 and the set needs no rewrite between
  // draws.
  VkDescriptorBufferInfo ring{dx_renderer.frames[slot].uniforms.resource->buffer, 0, DX_UNIFORM_SLOT_SIZE};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = dx.root_constants_sets[slot];
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
  write.pBufferInfo = &ring;
  vkUpdateDescriptorSets(dx.device, 1, &write, 0, nullptr);
}

// Doubles the capacity until `required` fits: a 4 MiB buffer asked for 9 MiB goes through 8 to 16
// MiB. False means the old buffer is still in place and too small.
bool grow(Dx_Upload_Buffer* buffer, u64 required, const char* grew_line, const char* failed_line) {
  if (required <= buffer->capacity) return true;
  // This refusal logs nothing. It also guarantees that the loop below ends, since the size reaches
  // 128 MiB at the latest.
  if (required > GROWTH_LIMIT) return false;
  // An empty buffer starts from 4 MiB, because doubling zero would never end. Sizes above 64 MiB
  // jump straight to the limit, so 100 MiB becomes 128 rather than 200.
  u64 size = buffer->capacity ? buffer->capacity : MAIN_VERTEX_BYTES;
  while (size < required) size = size > GROWTH_DOUBLING_LIMIT ? GROWTH_LIMIT : size * 2;
  // The new buffer is made before the old one is released, so a failed allocation costs nothing
  // but the growth.
  Dx_Mapped_Buffer b = dx_create_upload_buffer(size);
  if (!b.resource) {
    log_error(Log_Subsystem::RENDERER, failed_line, buffer->capacity, size, required);
    return false;
  }
  u64 old = buffer->capacity;
  // The slot's previous frame has finished on the GPU before its buffers are written again.
  dx_release(buffer->resource);
  // The old contents are not copied and earlier `cpu` pointers are stale from here on, so vertices
  // have to be written after the growth.
  buffer->resource = b.resource;
  buffer->cpu = static_cast<u8*>(b.cpu);
  buffer->capacity = size;
  log_info(Log_Subsystem::RENDERER, grew_line, old, size, required);
  return true;
}

}  // namespace

// Stops at the first failure and leaves the buffers made so far in their slots, where
// dx_destroy_renderer_core finds them.
bool dx_create_frames() {
  dx_renderer.uniform_slot_size = DX_UNIFORM_SLOT_SIZE;
  for (u32 slot = 0; slot < DX_FRAME_COUNT; slot++) {
    Dx_Frame_Slot& f = dx_renderer.frames[slot];
    bool ok = make(&f.main_vertices, MAIN_VERTEX_BYTES) && make(&f.text_vertices, TEXT_VERTEX_BYTES) &&
              make(&f.gpu_text_vertices, GPU_TEXT_VERTEX_BYTES) && make(&f.terrain_vertices, TERRAIN_VERTEX_BYTES) &&
              make(&f.uniforms, UNIFORM_BYTES);
    if (!ok) {
      log_error(Log_Subsystem::RENDERER, "D3D12: failed to create per-frame upload buffers.");
      return false;
    }
    // Comes after the buffers because the descriptor names the uniform ring's VkBuffer; replacing
    // that buffer would call for another write.
    bind_uniform_ring(slot);
  }
  return true;
}

bool dx_create_white_texture() {
  Texture& white = dx_renderer.white_texture;
  white.width = 1;
  white.height = 1;
  white.channels = 4;
  white.depth = 0;
  white.srgb = false;
  const u8 texel[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  return dx_upload_texture(1, 1, texel, &white);
}

bool dx_create_offscreen_rtv_heap() {
  // Offscreen targets are drawn into through their own image views; the heap is their 32 slots.
  next_offscreen_rtv_slot = 0;
  free_offscreen_rtv_slots.clear();
  dx_renderer.offscreen_rtv_heap = true;
  return true;
}

// Both log lines take the same three values in the same order: present capacity, attempted size,
// required size. Their text is all that sets this apart from the terrain variant.
bool dx_ensure_frame_vertex_capacity(Dx_Upload_Buffer* buffer, u64 required) {
  return grow(buffer, required, "D3D12: grew main vertex buffer from % to % bytes (required %).",
              "D3D12: failed to grow main vertex buffer from % to % bytes (required %); dropping frame.");
}

bool dx_ensure_frame_terrain_capacity(Dx_Upload_Buffer* buffer, u64 required) {
  return grow(buffer, required, "D3D12: grew terrain vertex buffer from % to % bytes (required %).",
              "D3D12: failed to grow terrain vertex buffer from % to % bytes (required %); dropping frame.");
}

void dx_release_staging_buffers(u8 slot) {
  std::vector<Dx_Resource*>& staging = dx_renderer.frames[slot].staging_buffers;
  for (Dx_Resource*& r : staging) dx_release(r);
  // Swapping with an empty vector frees its storage too, which clear() would keep.
  std::vector<Dx_Resource*>().swap(staging);
}

void dx_destroy_renderer_core() {
  for (Dx_Frame_Slot& f : dx_renderer.frames) {
    for (Dx_Upload_Buffer* b : {&f.main_vertices, &f.text_vertices, &f.gpu_text_vertices, &f.terrain_vertices, &f.uniforms})
      dx_release(b->resource);
  }
  for (u8 slot = 0; slot < DX_FRAME_COUNT; slot++) dx_release_staging_buffers(slot);
  destroy_texture(&dx_renderer.white_texture);
  // Has to follow the releases above, since it wipes the pointers they read. Null resources and
  // zero capacities let dx_create_frames start afresh.
  dx_renderer = Dx_Renderer_Core{};
  std::vector<u32>().swap(free_offscreen_rtv_slots);
  next_offscreen_rtv_slot = 0;
}
