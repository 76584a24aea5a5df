// Textures and GPU buffers: committed buffers and images, texture uploads staged in mapped
// buffers and copied by the next frame's command list, re-uploads in place, destruction, single
// transitions and the whole-queue drain.
#include <cstring>

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"

namespace {

// Bit i of type_bits says whether memory type i is allowed. With type_bits 0b0110, type 0 is
// passed over, and type 2 is chosen if type 1 lacks one of the wanted flags. Wanted flags of 0
// match the first allowed type. On failure index is left untouched.
bool find_memory_type(u32 type_bits, VkMemoryPropertyFlags wanted, u32* index) {
  for (u32 i = 0; i < dx.memory_properties.memoryTypeCount; i++) {
    if ((type_bits & (1u << i)) && (dx.memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Memory of a type with the wanted properties (any type, when `or_any` and none has them).
VkResult allocate_memory(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted, bool or_any,
                         VkDeviceMemory* memory) {
  u32 type = 0;
  // The second search drops the property flags but keeps to the allowed types. Images accept that
  // fallback; host buffers do not, since memory that cannot be mapped is of no use to them.
  if (!find_memory_type(requirements.memoryTypeBits, wanted, &type) &&
      !(or_any && find_memory_type(requirements.memoryTypeBits, 0, &type))) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = type;
  return vkAllocateMemory(dx.device, &allocate, nullptr, memory);
}

// A buffer with its own memory, mapped for its whole life.
Dx_Mapped_Buffer create_host_buffer(u64 size, VkBufferUsageFlags usage, std::string_view create_label,
                                    std::string_view map_label) {
  // The struct is filled step by step, and every failure below goes through dx_release, which
  // skips handles that are still null.
  auto* r = new Dx_Resource;
  r->size = size;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult result = vkCreateBuffer(dx.device, &info, nullptr, &r->buffer);
  if (result == VK_SUCCESS) {
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(dx.device, r->buffer, &requirements);
    // Coherent memory makes CPU writes visible to the GPU without vkFlushMappedMemoryRanges, which
    // nothing here calls.
    result = allocate_memory(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                             false, &r->memory);
  }
  // Each step runs only if the one before succeeded, so the single check below reports the first
  // failure.
  if (result == VK_SUCCESS) result = vkBindBufferMemory(dx.device, r->buffer, r->memory, 0);
  if (!dx_check(result, create_label)) {
    dx_release(r);
    return {};
  }
  if (!dx_check(vkMapMemory(dx.device, r->memory, 0, VK_WHOLE_SIZE, 0, &r->mapped), map_label) || !r->mapped) {
    r->mapped = nullptr;
    dx_release(r);
    return {};
  }
  // The caller owns the resource. The mapped pointer is valid until dx_release frees the memory.
  return {r, r->mapped};
}

// Fits the formats texture_format returns, which take one or four bytes. A wider format such as
// DX_FORMAT_R16G16B16A16_FLOAT, at eight bytes, is not covered, so it must not reach the upload
// path.
u32 texel_bytes(u32 format) { return format == DX_FORMAT_R8_UNORM ? 1 : 4; }

// Any channel count other than 1 is treated as RGBA, so the caller's texels must then be four
// bytes each. The srgb flag has no effect on single-channel textures.
u32 texture_format(const Texture* texture) {
  if (texture->channels == 1) return DX_FORMAT_R8_UNORM;
  return texture->srgb ? DX_FORMAT_R8G8B8A8_UNORM_SRGB : DX_FORMAT_R8G8B8A8_UNORM;
}

// An image with its own device memory and a view of all of it.
Dx_Resource* create_image(VkImageType type, u32 format, u32 width, u32 height, u32 depth, VkImageUsageFlags usage,
                          std::string_view label) {
  auto* r = new Dx_Resource;
  // Kept on the resource so that dx_reupload_texture can tell whether new texels fit the existing
  // image.
  r->dimension = type;
  r->format = format;
  r->width = width;
  r->height = height;
  r->depth = depth;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = type;
  info.format = dx_vk_format(format);
  info.extent = {width, height, depth};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult result = vkCreateImage(dx.device, &info, nullptr, &r->image);
  if (result == VK_SUCCESS) {
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(dx.device, r->image, &requirements);
    // Device-local memory is preferred, but any type the image allows will do if none is
    // device-local.
    result = allocate_memory(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, &r->memory);
  }
  if (result == VK_SUCCESS) result = vkBindImageMemory(dx.device, r->image, r->memory, 0);
  // Vulkan requires the image to be bound to memory before a view of it is made.
  if (result == VK_SUCCESS) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = r->image;
    view.viewType = type == VK_IMAGE_TYPE_3D ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
    view.format = info.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    result = vkCreateImageView(dx.device, &view, nullptr, &r->view);
  }
  if (!dx_check(result, label)) {
    dx_release(r);
    return nullptr;
  }
  return r;
}

// The masks cover all stages and all earlier writes, so one helper serves every pair of layouts at
// the cost of waiting more widely than a given use may need. It does not end an open pass;
// dx_transition and dx_image_barrier do that first.
void image_barrier(Dx_Command_List list, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(list, &dependency);
  dx_counters.barriers++;
}

// Copies tightly packed rows into a staging buffer at the 256-byte row pitch.
Dx_Resource* stage_rows(const void* texels, u32 row_bytes, u32 row_pitch, u32 rows) {
  // The product is taken in 64 bits, so a large 3D texture does not wrap the size. Three RGBA
  // texels make a 12-byte row: with a pitch of 256, row 1 is read at byte 12 and written at byte
  // 256, and the gap between is left unwritten. The caller owns the returned buffer.
  Dx_Mapped_Buffer staging = dx_create_upload_buffer(u64{row_pitch} * rows);
  if (!staging.resource) return nullptr;
  const auto* source = static_cast<const u8*>(texels);
  auto* target = static_cast<u8*>(staging.cpu);
  for (u32 r = 0; r < rows; r++) std::memcpy(target + u64{r} * row_pitch, source + u64{r} * row_bytes, row_bytes);
  return staging.resource;
}

// Rounds up with a mask, which works only while the alignment is a power of two. A row of 257 RGBA
// texels is 1028 bytes and gets a pitch of 1280; a row of 256 bytes stays at 256.
u32 pitch_of(u32 row_bytes) {
  return static_cast<u32>((row_bytes + DX_TEXTURE_PITCH_ALIGNMENT - 1) & ~(DX_TEXTURE_PITCH_ALIGNMENT - 1));
}

// The staged copy needs the destination flag and the descriptor needs the sampled flag. The source
// flag is what allows the image to enter the layout of DX_STATE_COPY_SOURCE.
constexpr VkImageUsageFlags TEXTURE_USAGE =
    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

// The shared steps of a 2D and a 3D upload after the input checks: resource, staging, pending
// copy, descriptor slot.
bool upload(Texture* texture, VkImageType type, u32 width, u32 height, u32 depth, const void* texels,
            std::string_view label) {
  u32 format = texture_format(texture);
  texture->_.resource = create_image(type, format, width, height, depth, TEXTURE_USAGE, label);
  if (!texture->_.resource) return false;
  u32 row_bytes = texel_bytes(format) * width;
  u32 row_pitch = pitch_of(row_bytes);
  // The slices of a 3D texture are staged as one run of rows: height 4 and depth 8 give 32 rows. A
  // 2D texture passes depth 1.
  Dx_Resource* staging = stage_rows(texels, row_bytes, row_pitch, height * depth);
  if (!staging) {
    // No descriptor slot has been taken yet, so this releases just the image and resets the
    // platform state.
    destroy_texture(texture);
    return false;
  }
  // The entry owns the staging buffer but only points at the image, so destroy_texture must remove
  // the entry before it releases the image. The final true marks the image as newly created.
  dx.pending_uploads.push_back({staging, texture->_.resource, 0, format, width, height, depth, row_pitch, true});
  texture->_.heap_index = dx_alloc_srv_slot();
  texture->_.cpu_handle = dx_srv_cpu_handle(texture->_.heap_index);
  texture->_.gpu_handle = dx_srv_gpu_handle(texture->_.heap_index);
  dx_write_srv(texture->_.cpu_handle, texture->_.resource->view);
  // Means that the upload is queued, not that the GPU has the texels. The copy is recorded later
  // by dx_flush_pending_uploads.
  texture->uploaded = true;
  return true;
}

}  // namespace

// A format not listed becomes VK_FORMAT_UNDEFINED, so a new DX format needs its entry here before
// create_image can use it.
VkFormat dx_vk_format(u32 dx_format) {
  switch (dx_format) {
    case DX_FORMAT_R8_UNORM: return VK_FORMAT_R8_UNORM;
    case DX_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case DX_FORMAT_R8G8B8A8_UNORM_SRGB: return VK_FORMAT_R8G8B8A8_SRGB;
    case DX_FORMAT_B8G8R8A8_UNORM_SRGB: return VK_FORMAT_B8G8R8A8_SRGB;
    case DX_FORMAT_R16G16B16A16_FLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

// States without a case of their own fall back to the general layout, which Vulkan accepts for
// shader access and transfers alike.
VkImageLayout dx_state_layout(u32 state) {
  switch (state) {
    case DX_STATE_PRESENT: return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    case DX_STATE_RENDER_TARGET: return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case DX_STATE_PIXEL_SHADER_RESOURCE: return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case DX_STATE_COPY_DEST: return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case DX_STATE_COPY_SOURCE: return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    default: return VK_IMAGE_LAYOUT_GENERAL;
  }
}

// The usage flags let the same kind of buffer serve as a staging source and as vertex, index or
// uniform data.
Dx_Mapped_Buffer dx_create_upload_buffer(u64 size) {
  return create_host_buffer(size,
                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                            "CreateCommittedResource(upload)", "Resource.Map(upload)");
}

// The GPU writes this buffer, so the CPU may read the mapped pointer only after the fence for that
// copy has passed. The what text labels the creation check.
Dx_Mapped_Buffer dx_create_readback_buffer(u64 size, std::string_view what) {
  return create_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, what, "Resource.Map(readback)");
}

// Takes the pointer by reference and nulls it, so a second call through the same variable does
// nothing. Other copies of the pointer are left dangling. There is no wait here: the GPU must have
// finished with the resource.
void dx_release(Dx_Resource*& resource) {
  if (!resource) return;
  if (dx.device) {
    // The view goes before its image, and the memory goes after the objects bound to it.
    if (resource->view) vkDestroyImageView(dx.device, resource->view, nullptr);
    if (resource->image) vkDestroyImage(dx.device, resource->image, nullptr);
    if (resource->buffer) vkDestroyBuffer(dx.device, resource->buffer, nullptr);
    // Freeing the memory also unmaps it, so mapped buffers need no separate unmap.
    if (resource->memory) vkFreeMemory(dx.device, resource->memory, nullptr);
  }
  delete resource;
  resource = nullptr;
}

// The caller names the old state; nothing here tracks it. It must match the state left by the
// previous transition of this image, or the barrier starts from the wrong layout.
void dx_transition(Dx_Command_List list, Dx_Resource* resource, u32 before, u32 after) {
  if (!resource || !resource->image) return;
  // Layout changes are recorded outside dynamic rendering, so an open pass is closed. The caller
  // must begin a pass again before it draws.
  dx_end_pass(list);
  // A resource not yet written has no contents to keep: its first transition starts undefined.
  VkImageLayout from = resource->initialized ? dx_state_layout(before) : VK_IMAGE_LAYOUT_UNDEFINED;
  image_barrier(list, resource->image, from, dx_state_layout(after));
  resource->initialized = true;
}

// For images without a Dx_Resource, such as the swapchain's back buffers. The layouts are used as
// given, with no check for a first use.
void dx_image_barrier(Dx_Command_List list, VkImage image, VkImageLayout from, VkImageLayout to) {
  dx_end_pass(list);
  image_barrier(list, image, from, to);
}

bool dx_upload_texture(s32 width, s32 height, const void* texels, Texture* texture) {
  if (!texture) return false;
  // The old texture goes before the input is checked, so a failed call leaves the texture empty
  // rather than with its former contents.
  destroy_texture(texture);
  if (!texels || height <= 0 || width <= 0) {
    log_error(Log_Subsystem::RENDERER, "D3D12: invalid texture upload %x%, pixels=%.", width, height, texels != nullptr);
    return false;
  }
  if (!dx.device) {
    log_error(Log_Subsystem::RENDERER, "D3D12: texture upload before device init (%x%).", width, height);
    return false;
  }
  return upload(texture, VK_IMAGE_TYPE_2D, static_cast<u32>(width), static_cast<u32>(height), 1, texels,
                "CreateCommittedResource(texture)");
}

// Texels are expected slice after slice, tightly packed. As with the 2D upload, the old texture is
// gone even when the input is refused.
bool dx_upload_texture_3d(s32 width, s32 height, s32 depth, const void* texels, Texture* texture) {
  if (!texture) return false;
  destroy_texture(texture);
  if (!texels || height <= 0 || width <= 0 || depth <= 0) {
    log_error(Log_Subsystem::RENDERER, "D3D12: invalid 3D texture upload %x%x%, pixels=%.", width, height, depth,
              texels != nullptr);
    return false;
  }
  if (!dx.device) {
    log_error(Log_Subsystem::RENDERER, "D3D12: 3D texture upload before device init (%x%x%).", width, height, depth);
    return false;
  }
  return upload(texture, VK_IMAGE_TYPE_3D, static_cast<u32>(width), static_cast<u32>(height), static_cast<u32>(depth),
                texels, "CreateCommittedResource(3D texture)");
}

// Keeps the image, the descriptor slot and the handles when size and format match. Unlike
// dx_upload_texture, it leaves the old texture in place when the input is refused.
bool dx_reupload_texture(s32 width, s32 height, const void* texels, Texture* texture) {
  if (!texture) return false;
  if (!texels || height <= 0 || width <= 0) {
    log_error(Log_Subsystem::RENDERER, "D3D12: invalid texture reupload %x%, pixels=%.", width, height,
              texels != nullptr);
    return false;
  }
  if (!dx.device) {
    log_error(Log_Subsystem::RENDERER, "D3D12: texture reupload before device init (%x%).", width, height);
    return false;
  }
  u32 format = texture_format(texture);
  const Dx_Resource* r = texture->_.resource;
  // Both the Texture's own size and the image's are compared. The upload functions here do not set
  // texture->width and height, so unless the caller does, the in-place path is not taken.
  bool in_place = texture->uploaded && r && width == texture->width && height == texture->height &&
                  r->dimension == VK_IMAGE_TYPE_2D && r->format == format && r->width == static_cast<u32>(width) &&
                  r->height == static_cast<u32>(height);
  // This path destroys the old texture, which can drain the GPU, and allocates a slot anew, so
  // handles copied earlier may no longer be right.
  if (!in_place) return dx_upload_texture(width, height, texels, texture);
  u32 row_bytes = texel_bytes(format) * static_cast<u32>(width);
  u32 row_pitch = pitch_of(row_bytes);
  Dx_Resource* staging = stage_rows(texels, row_bytes, row_pitch, static_cast<u32>(height));
  if (!staging) return false;
  // The final false tells the flush that the image already holds texels and is in the shader-read
  // state.
  dx.pending_uploads.push_back({staging, texture->_.resource, 0, format, static_cast<u32>(width),
                                static_cast<u32>(height), 1, row_pitch, false});
  return true;
}

// The result is dropped, but texture->uploaded tells it: true after success, false after a
// failure.
void upload_texture(s32 width, s32 height, const void* texels, Texture* texture) {
  dx_upload_texture(width, height, texels, texture);
}
bool reupload_texture(s32 width, s32 height, const void* texels, Texture* texture) {
  return dx_reupload_texture(width, height, texels, texture);
}
bool upload_texture_3d(s32 width, s32 height, s32 depth, const void* texels, Texture* texture) {
  return dx_upload_texture_3d(width, height, depth, texels, texture);
}

// Must be recorded ahead of the draws that sample these textures. Each image goes to the copy
// layout, receives its texels and ends up readable by shaders.
void dx_flush_pending_uploads(Dx_Command_List list) {
  for (PendingUpload& p : dx.pending_uploads) {
    // A new texture is created without contents; its first transition starts undefined.
    u32 before = p.newly_created ? DX_STATE_COPY_DEST : DX_STATE_PIXEL_SHADER_RESOURCE;
    dx_transition(list, p.destination, before, DX_STATE_COPY_DEST);
    VkBufferImageCopy region{};
    region.bufferOffset = p.offset;
    // Vulkan counts the row length in texels, not bytes: a pitch of 1280 with four-byte texels
    // gives 320, even if the image is only 257 wide.
    region.bufferRowLength = p.row_pitch / texel_bytes(p.format);
    // Slices follow one another without spare rows, just as stage_rows laid them out.
    region.bufferImageHeight = p.height;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {p.width, p.height, p.depth};
    vkCmdCopyBufferToImage(list, p.upload_buffer->buffer, p.destination->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    dx_transition(list, p.destination, DX_STATE_COPY_DEST, DX_STATE_PIXEL_SHADER_RESOURCE);
    // The GPU reads the staging buffer only after submission, so ownership passes to the current
    // frame slot instead of the buffer being released here.
    dx_renderer.frames[dx.frame_index].staging_buffers.push_back(p.upload_buffer);
    p.upload_buffer = nullptr;
  }
  // Swapping with an empty vector also gives back its storage, which clear() would keep.
  std::vector<PendingUpload>().swap(dx.pending_uploads);
}

// Must run before the image is released, since entries are matched by its address. These copies
// have not been recorded yet, so their staging buffers can go without a wait.
void dx_cancel_pending_upload(const Dx_Resource* resource) {
  auto& pending = dx.pending_uploads;
  for (size_t i = 0; i < pending.size();) {
    if (pending[i].destination == resource) {
      dx_release(pending[i].upload_buffer);
      // The last entry fills the gap and i stays put, so the moved entry is tested too. Cancelling
      // A in [A, B, A] first gives [A, B], then [B]. The order of the remaining entries may
      // change.
      pending[i] = pending.back();
      pending.pop_back();
    } else {
      i++;
    }
  }
}

// Drops queued copies first, then waits for submitted work, then releases the image. The slot is
// freed only after that wait, so no running command list still reads its descriptor.
void destroy_texture(Texture* texture) {
  if (!texture) return;
  if (texture->_.resource) {
    dx_cancel_pending_upload(texture->_.resource);
    if (dx.queue) dx_flush_gpu();
    dx_release(texture->_.resource);
  }
  if (texture->_.gpu_handle.ptr != 0) dx_free_srv_slot(texture->_.heap_index);
  texture->uploaded = false;
  // Only the platform part is reset. Channels and srgb survive, and dx_upload_texture relies on
  // that: it calls this function first and then picks the format from them.
  texture->_ = TexturePlatform{};
}

// Waits for submitted work only; a command list still being recorded is not covered. With
// submit_serial 7 and retired_serial 5 it signals, waits and sets retired_serial to 7. With both
// at 7 it returns true without touching the queue.
bool dx_flush_gpu() {
  u64 noted = dx.submit_serial;
  if (dx.retired_serial >= noted) return true;
  dx_counters.drains++;
  u64 value = dx_signal_queue("CommandQueue.Signal(flush_gpu)");
  // A value of 0 means that the signal failed, so there is nothing to wait for and retired_serial
  // stays as it was.
  if (value == 0) return false;
  if (!dx_wait_for_fence(value, "Fence.SetEventOnCompletion(flush_gpu)")) return false;
  // The serial is raised only if it is still behind, so it never moves backwards.
  if (dx.retired_serial < noted) dx.retired_serial = noted;
  return true;
}

// Returns a bare image with no texels queued and no descriptor slot. The caller owns it and must
// handle null for bad sizes, a missing device or a failed creation.
Dx_Resource* dx_create_texture_resource(s32 width, s32 height, u32 format, std::string_view label) {
  if (!dx.device || width <= 0 || height <= 0) return nullptr;
  return create_image(VK_IMAGE_TYPE_2D, format, static_cast<u32>(width), static_cast<u32>(height), 1, TEXTURE_USAGE,
                      label);
}

// Makes the image alone; dx_install_render_target_descriptors adds the slots. Each failure returns
// a target with a null resource.
RenderTarget dx_create_render_target_resource(s32 width, s32 height, RenderTargetFormat format) {
  RenderTarget target;
  target.width = width;
  target.height = height;
  target.format = format;
  if (width <= 0 || height <= 0 || !dx.device) return target;
  target.dxgi_format = render_target_dxgi_format(format);
  target.state = DX_STATE_RENDER_TARGET;
  // An image of no format is undefined behaviour for the driver, not a failing call: refuse it
  // here as the failed creation it stands for.
  if (target.dxgi_format == 0) {
    dx_check(VK_ERROR_FORMAT_NOT_SUPPORTED, "CreateCommittedResource(RT)");
    return target;
  }
  // There is no transfer-destination flag, so a render target can be drawn to, sampled and copied
  // from, but not copied into.
  target.resource = create_image(VK_IMAGE_TYPE_2D, target.dxgi_format, static_cast<u32>(width), static_cast<u32>(height),
                                 1, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                 "CreateCommittedResource(RT)");
  return target;
}
