// Descriptor slots: the shader-visible heap of 4096 slots (each one descriptor set holding t0 and
// t1), its three regions (per-frame staging, general slots upward from 42, Dear ImGui slots
// downward from 4095), the offscreen render-target slots and the handles of slots.
#include <algorithm>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"

// Hands out descriptor slots and turns them into handles and back into descriptor sets.
// dx_create_srv_heap must succeed first, since it allocates the sets and places the two ends from
// which slots are taken. General slots grow up and Dear ImGui slots grow down until they meet, and
// freed slots are reused before either end moves. Writers go from a handle to its slot and update
// that slot's set, while binding code looks the set up by handle. Per-frame staging bypasses the
// allocators and computes its slot from rc_frame_index and rc_staged_count.
u32 rc_staged_count = 0;
u8 rc_frame_index = 0;
// One past the highest slot handed out so far. It does not go down when slots are freed; those
// wait in the list below.
u32 next_offscreen_rtv_slot = 0;
std::vector<u32> free_offscreen_rtv_slots;

namespace {

// Handles are addresses in a heap of their own: a slot's handle is start + slot × size, so the
// arithmetic callers do on handles (the Dear ImGui callbacks) holds, and 0 is never a slot.
constexpr u64 SRV_CPU_START = 0x10000000;
// 4096 slots of 32 bytes span 0x20000, so the CPU and GPU ranges cannot overlap. Slot 42 has the
// GPU handle 0x20000000 + 42 × 32 = 0x20000540.
constexpr u64 SRV_GPU_START = 0x20000000;
// Offscreen targets are drawn through their image's own view; the handle names the slot held.
constexpr u64 OFFSCREEN_RTV_CPU_START = 0x30000000;
constexpr u32 RTV_DESCRIPTOR_SIZE = 32;
constexpr u32 SRV_DESCRIPTOR_SIZE = 32;

VkSampler make_sampler(VkFilter filter, VkSamplerAddressMode address) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter;
  info.minFilter = filter;
  info.mipmapMode = filter == VK_FILTER_NEAREST ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
  info.addressModeU = address;
  info.addressModeV = address;
  info.addressModeW = address;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  // Both limits at 0 keep sampling on the base mip level, whichever mipmap mode was chosen.
  info.minLod = 0;
  info.maxLod = 0;
  VkSampler sampler = VK_NULL_HANDLE;
  if (!dx_check(vkCreateSampler(dx.device, &info, nullptr, &sampler), "CreateSampler(static)")) return VK_NULL_HANDLE;
  return sampler;
}

}  // namespace

// The heap and the layout every draw binds: set 0 holds b0 (the uniform ring, a dynamic uniform
// buffer) and the three static samplers s0-s2; set 1 is one slot's {t0, t1}.
bool dx_create_srv_heap() {
  // Order is the shader contract: these become s0 (nearest, clamped), s1 (linear, repeating) and
  // s2 (linear, clamped), at bindings 1 to 3.
  dx.static_samplers[0] = make_sampler(VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  dx.static_samplers[1] = make_sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  dx.static_samplers[2] = make_sampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  for (VkSampler s : dx.static_samplers) {
    if (!s) return false;
  }
  VkDescriptorSetLayoutBinding root[4] = {};
  root[0].binding = 0;
  // Dynamic means the offset into the uniform ring is given when the set is bound, so one set per
  // frame can serve many draws without being rewritten.
  root[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
  root[0].descriptorCount = 1;
  root[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  for (u32 i = 0; i < 3; i++) {
    root[1 + i].binding = 1 + i;
    root[1 + i].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    root[1 + i].descriptorCount = 1;
    root[1 + i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // Immutable samplers are part of the layout: the sets need no sampler write, and the samplers
    // must exist before the layout and outlive it.
    root[1 + i].pImmutableSamplers = &dx.static_samplers[i];
  }
  VkDescriptorSetLayoutCreateInfo root_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  root_info.bindingCount = 4;
  root_info.pBindings = root;
  if (!dx_check(vkCreateDescriptorSetLayout(dx.device, &root_info, nullptr, &dx.root_constants_layout),
                "CreateRootSignature")) {
    dx.root_constants_layout = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetLayoutBinding slot[2] = {};
  for (u32 i = 0; i < 2; i++) {
    slot[i].binding = i;
    slot[i].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    slot[i].descriptorCount = 1;
    slot[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo slot_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  slot_info.bindingCount = 2;
  slot_info.pBindings = slot;
  if (!dx_check(vkCreateDescriptorSetLayout(dx.device, &slot_info, nullptr, &dx.slot_layout), "CreateRootSignature")) {
    dx.slot_layout = VK_NULL_HANDLE;
    return false;
  }
  // The position in this array is the set number the shaders use, so the two must not be swapped.
  VkDescriptorSetLayout sets[2] = {dx.root_constants_layout, dx.slot_layout};
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout.setLayoutCount = 2;
  layout.pSetLayouts = sets;
  if (!dx_check(vkCreatePipelineLayout(dx.device, &layout, nullptr, &dx.root_signature), "CreateRootSignature")) {
    dx.root_signature = VK_NULL_HANDLE;
    return false;
  }

  // For 4096 slots and three frames this is 8192 images, 3 uniform buffers and 9 samplers.
  // Immutable samplers still count against the pool.
  VkDescriptorPoolSize sizes[3] = {
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2 * DX_SRV_HEAP_SIZE},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, DX_FRAME_COUNT},
      {VK_DESCRIPTOR_TYPE_SAMPLER, 3 * DX_FRAME_COUNT},
  };
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // One set per slot plus one root set per frame, 4099 in all.
  pool.maxSets = DX_SRV_HEAP_SIZE + DX_FRAME_COUNT;
  pool.poolSizeCount = 3;
  pool.pPoolSizes = sizes;
  if (!dx_check(vkCreateDescriptorPool(dx.device, &pool, nullptr, &dx.srv_pool), "CreateDescriptorHeap(SRV)")) {
    dx.srv_pool = VK_NULL_HANDLE;
    return false;
  }
  dx.srv_heap.assign(DX_SRV_HEAP_SIZE, VK_NULL_HANDLE);
  dx.srv_views.assign(DX_SRV_HEAP_SIZE, {});
  // The allocation takes one layout per set, so the same layout is repeated for each slot.
  std::vector<VkDescriptorSetLayout> slot_layouts(DX_SRV_HEAP_SIZE, dx.slot_layout);
  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = dx.srv_pool;
  allocate.descriptorSetCount = DX_SRV_HEAP_SIZE;
  allocate.pSetLayouts = slot_layouts.data();
  // Allocating every set at once makes a slot number a plain index into srv_heap. On failure the
  // array is emptied, and slot_at then rejects every handle.
  if (!dx_check(vkAllocateDescriptorSets(dx.device, &allocate, dx.srv_heap.data()), "CreateDescriptorHeap(SRV)")) {
    dx.srv_heap.clear();
    return false;
  }
  // Three entries are written out to match DX_FRAME_COUNT; a larger count would leave null layouts
  // at the end.
  VkDescriptorSetLayout root_layouts[DX_FRAME_COUNT] = {dx.root_constants_layout, dx.root_constants_layout,
                                                         dx.root_constants_layout};
  allocate.descriptorSetCount = DX_FRAME_COUNT;
  allocate.pSetLayouts = root_layouts;
  if (!dx_check(vkAllocateDescriptorSets(dx.device, &allocate, dx.root_constants_sets), "CreateDescriptorHeap(SRV)"))
    return false;
  dx.srv_descriptor_size = SRV_DESCRIPTOR_SIZE;
  dx.rc_staging_base = 0;
  dx.next_srv_slot = DX_FIRST_GENERAL_SRV_SLOT;
  // The floor is the lowest slot taken by Dear ImGui, so it starts one past the end and the first
  // allocation gives 4095.
  dx.imgui_srv_floor = DX_SRV_HEAP_SIZE;
  return true;
}

u32 dx_alloc_srv_slot() {
  // The slot freed last is handed out first, at once and without waiting for the GPU. Callers
  // therefore free a slot only when no submitted frame still uses its set.
  if (!dx.free_srv_slots.empty()) {
    u32 slot = dx.free_srv_slots.back();
    dx.free_srv_slots.pop_back();
    return slot;
  }
  quorls_assert(dx.next_srv_slot < dx.imgui_srv_floor, "D3D12 SRV heap full");
  // Whatever the assertion handler decided, no general slot reaches the Dear ImGui region.
  if (dx.next_srv_slot >= dx.imgui_srv_floor) return dx.imgui_srv_floor - 1;
  return dx.next_srv_slot++;
}

void dx_free_srv_slot(u32 slot) {
  // Only slots below the high-water mark can have been handed out. The list is not searched for
  // duplicates, so a slot must be given back once, or two owners would later receive it.
  quorls_assert(slot < dx.next_srv_slot, "");
  if (slot >= dx.next_srv_slot) return;
  dx.free_srv_slots.push_back(slot);
}

u32 dx_alloc_imgui_srv_slot() {
  if (!dx.free_imgui_srv_slots.empty()) {
    u32 slot = dx.free_imgui_srv_slots.back();
    dx.free_imgui_srv_slots.pop_back();
    return slot;
  }
  quorls_assert(dx.next_srv_slot < dx.imgui_srv_floor, "D3D12 SRV heap full");
  // When the regions have met, the lowest Dear ImGui slot is returned. The min covers a floor
  // still at 4096, giving 4095 so that the index stays inside the heap.
  if (dx.next_srv_slot >= dx.imgui_srv_floor) return std::min(dx.imgui_srv_floor, DX_SRV_HEAP_SIZE - 1);
  // Decrements first, because the floor itself is already taken or, at the start, outside the
  // heap.
  return --dx.imgui_srv_floor;
}

void dx_free_imgui_srv_slot(u32 slot) {
  // Valid slots run from the floor up to 4095. Freeing does not raise the floor, so the space does
  // not return to the general region.
  quorls_assert(slot < DX_SRV_HEAP_SIZE && slot >= dx.imgui_srv_floor, "");
  if (slot >= DX_SRV_HEAP_SIZE || slot < dx.imgui_srv_floor) return;
  dx.free_imgui_srv_slots.push_back(slot);
}

u32 dx_alloc_offscreen_rtv_slot() {
  if (!free_offscreen_rtv_slots.empty()) {
    u32 slot = free_offscreen_rtv_slots.back();
    free_offscreen_rtv_slots.pop_back();
    return slot;
  }
  quorls_assert(next_offscreen_rtv_slot < DX_OFFSCREEN_RTV_SLOTS, "D3D12 offscreen RTV heap full");
  // If the assertion lets execution continue, the last slot is returned, so the index stays in
  // range.
  if (next_offscreen_rtv_slot >= DX_OFFSCREEN_RTV_SLOTS) return DX_OFFSCREEN_RTV_SLOTS - 1;
  return next_offscreen_rtv_slot++;
}

void dx_free_offscreen_rtv_slot(u32 slot) {
  quorls_assert(slot < next_offscreen_rtv_slot, "");
  if (slot >= next_offscreen_rtv_slot) return;
  free_offscreen_rtv_slots.push_back(slot);
}

// Plain arithmetic without a range check; slot_at does the checking when a handle is turned back
// into a slot.
Dx_Cpu_Handle dx_srv_cpu_handle(u32 slot) { return {SRV_CPU_START + u64{slot} * dx.srv_descriptor_size}; }
Dx_Gpu_Handle dx_srv_gpu_handle(u32 slot) { return {SRV_GPU_START + u64{slot} * dx.srv_descriptor_size}; }
Dx_Cpu_Handle dx_offscreen_rtv_cpu_handle(u32 slot) { return {OFFSCREEN_RTV_CPU_START + u64{slot} * RTV_DESCRIPTOR_SIZE}; }

namespace {
// The slot a handle names, or -1.
s64 slot_at(u64 ptr, u64 start) {
  // A descriptor size of 0 means the heap is not set up, and the test also guards the division
  // below. Handles under the start, including 0, name no slot.
  if (dx.srv_descriptor_size == 0 || ptr < start) return -1;
  u64 offset = ptr - start;
  // A handle must hit the start of a slot: 0x20000550 lies 1360 bytes in, which leaves 16 after
  // dividing by 32, so it gives -1.
  if (offset % dx.srv_descriptor_size != 0) return -1;
  u64 slot = offset / dx.srv_descriptor_size;
  return slot < dx.srv_heap.size() ? static_cast<s64>(slot) : -1;
}
}  // namespace

VkDescriptorSet dx_srv_set(Dx_Gpu_Handle handle) {
  // A CPU handle passed here lies below the GPU start and gives a null set, so the two kinds
  // cannot be mixed up unnoticed.
  s64 slot = slot_at(handle.ptr, SRV_GPU_START);
  return slot < 0 ? VK_NULL_HANDLE : dx.srv_heap[static_cast<size_t>(slot)];
}
VkDescriptorSet dx_srv_set_at(Dx_Cpu_Handle handle) {
  s64 slot = slot_at(handle.ptr, SRV_CPU_START);
  return slot < 0 ? VK_NULL_HANDLE : dx.srv_heap[static_cast<size_t>(slot)];
}

void dx_write_srv(Dx_Cpu_Handle handle, VkImageView t0, VkImageView t1) {
  s64 slot = slot_at(handle.ptr, SRV_CPU_START);
  // A bad handle or a missing first view leaves the slot's previous contents in place.
  if (slot < 0 || !t0) return;
  VkDescriptorSet set = dx.srv_heap[static_cast<size_t>(slot)];
  // Keeps the views beside the set, as Vulkan offers no way to read a set's contents back. Without
  // a second view t1 repeats t0, so both bindings are filled.
  dx.srv_views[static_cast<size_t>(slot)] = {t0, t1 ? t1 : t0};
  // The layout named here is a promise: the images must be in the shader-read layout when a draw
  // samples them.
  VkDescriptorImageInfo images[2] = {{VK_NULL_HANDLE, t0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                     {VK_NULL_HANDLE, t1 ? t1 : t0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = 0;
  // Two descriptors starting at binding 0 run on into binding 1, which Vulkan allows because both
  // bindings have the same type and stages.
  write.descriptorCount = 2;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  write.pImageInfo = images;
  vkUpdateDescriptorSets(dx.device, 1, &write, 0, nullptr);
}

void dx_create_render_target_srv_at(const RenderTarget* target, Dx_Cpu_Handle handle) {
  // With no target or no image nothing is written, and the slot keeps what it had.
  if (!target || !target->resource) return;
  dx_write_srv(handle, target->resource->view);
}

Dx_Staged_Pair dx_rc_stage_srv_pair(const RenderTarget* first, const RenderTarget* second) {
  if (!first || !first->resource) return {};
  // Counts go up in twos: 12 + 2 = 14 still passes and 14 + 2 = 16 is refused, so a frame stages
  // at most seven pairs. A refused pair comes back as an empty result that callers must check.
  if (rc_staged_count + 2 >= 15) return {};
  // At 14 slots a frame, frame 1 with 4 already staged gets slot 14 + 4 = 18.
  u32 slot = dx.rc_staging_base + DX_STAGING_SLOTS_PER_FRAME * rc_frame_index + rc_staged_count;
  rc_staged_count += 2;
  // A missing second target falls back to the first, so t1 is still a valid image.
  if (!second || !second->resource) second = first;
  // This fills both bindings of the slot with the first view. The pair write at the end must come
  // later, or t1 would show the first target instead of the second.
  dx_create_render_target_srv_at(first, dx_srv_cpu_handle(slot));
  dx_create_render_target_srv_at(second, dx_srv_cpu_handle(slot + 1));
  // A slot's table reads two consecutive descriptors; here they are one set's t0 and t1.
  dx_write_srv(dx_srv_cpu_handle(slot), first->resource->view, second->resource->view);
  return {dx_srv_gpu_handle(slot), true};
}
