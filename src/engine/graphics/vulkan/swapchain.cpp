// The swap chain: three FIFO back buffers with sRGB views, the size the window last reported,
// the latency pacing and the per-frame surface preparation (resize at the frame boundary).
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"

namespace {

// An sRGB format: the hardware encodes on write and blends in linear space, so shaders output
// linear colour.
constexpr VkFormat BACK_BUFFER_FORMAT = VK_FORMAT_B8G8R8A8_SRGB;

// Creates the swap chain at the size, replacing `old` (which is then destroyed). The extent is
// kept within what the surface allows.
bool create_swapchain_images(s32 width, s32 height, std::string_view what) {
  VkSurfaceCapabilitiesKHR caps;
  if (!dx_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(dx.adapter, dx.surface, &caps), what)) return false;
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = dx.surface;
  // Asks for one image per frame slot, or more if the surface insists. A maximum of zero means no
  // upper limit, hence the test below. dx_acquire_back_buffers later refuses any count but
  // DX_FRAME_COUNT.
  info.minImageCount = std::max<u32>(DX_FRAME_COUNT, caps.minImageCount);
  if (caps.maxImageCount != 0 && info.minImageCount > caps.maxImageCount) info.minImageCount = caps.maxImageCount;
  info.imageFormat = BACK_BUFFER_FORMAT;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent.width = std::clamp<u32>(static_cast<u32>(width), caps.minImageExtent.width, caps.maxImageExtent.width);
  info.imageExtent.height =
      std::clamp<u32>(static_cast<u32>(height), caps.minImageExtent.height, caps.maxImageExtent.height);
  info.imageArrayLayers = 1;
  // Transfer source: the frame capture copies the back buffer out.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  // Without opaque support this picks the lowest supported bit, since `x & (~x + 1)` keeps only
  // that one: 0b0110 gives 0b0010. The field takes exactly one mode.
  info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : static_cast<VkCompositeAlphaFlagBitsKHR>(caps.supportedCompositeAlpha &
                                                                       (~caps.supportedCompositeAlpha + 1));
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  // Passing the old chain lets the driver reuse its resources. It is destroyed only after the new
  // one exists, so its images must no longer be in use by then.
  info.oldSwapchain = dx.swapchain;
  VkSwapchainKHR created = VK_NULL_HANDLE;
  if (!dx_check(vkCreateSwapchainKHR(dx.device, &info, nullptr, &created), what)) return false;
  if (dx.swapchain) vkDestroySwapchainKHR(dx.device, dx.swapchain, nullptr);
  dx.swapchain = created;
  dx.swapchain_format = BACK_BUFFER_FORMAT;
  // The granted extent is stored, which may differ from the size asked for after the clamp.
  dx.swapchain_width = static_cast<s32>(info.imageExtent.width);
  dx.swapchain_height = static_cast<s32>(info.imageExtent.height);
  return true;
}

// The format and the colour space must occur together in one entry. The first call gets the count,
// the second fills the list.
bool surface_offers_back_buffer_format() {
  u32 count = 0;
  if (vkGetPhysicalDeviceSurfaceFormatsKHR(dx.adapter, dx.surface, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkSurfaceFormatKHR> formats(count);
  if (vkGetPhysicalDeviceSurfaceFormatsKHR(dx.adapter, dx.surface, &count, formats.data()) != VK_SUCCESS) return false;
  for (const VkSurfaceFormatKHR& f : formats) {
    if (f.format == BACK_BUFFER_FORMAT && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return true;
  }
  return false;
}

// Presentation semaphores, one per back buffer, made anew with the buffers.
bool create_present_semaphores() {
  for (VkSemaphore& s : dx.present_semaphores) {
    if (s) vkDestroySemaphore(dx.device, s, nullptr);
    // Cleared before the create call, so that a failure leaves no dead handle for the next run to
    // destroy again.
    s = VK_NULL_HANDLE;
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!dx_check(vkCreateSemaphore(dx.device, &info, nullptr, &s), "GetBuffer")) {
      s = VK_NULL_HANDLE;
      return false;
    }
  }
  return true;
}

}  // namespace

// Makes the surface, checks that the queue can present to it and that it offers the format, then
// builds chain, views and semaphores. `swapchain_valid` turns true only at the end, so a partial
// set-up does not pass for a usable one.
bool dx_create_swapchain(SDL_Window* window) {
  if (!window || !SDL_Vulkan_CreateSurface(window, dx.instance, &dx.surface)) {
    dx.surface = VK_NULL_HANDLE;
    log_error(Log_Subsystem::RENDERER, "D3D12: failed to get HWND from SDL window.");
    return false;
  }
  int width = 0, height = 0;
  SDL_GetWindowSizeInPixels(window, &width, &height);
  // A window without area, such as a minimised one, cannot have a swap chain.
  if (width < 1 || height < 1) {
    dx.swapchain_valid = false;
    return false;
  }
  VkBool32 present = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(dx.adapter, dx.queue_family, dx.surface, &present);
  if (!present) return dx_check(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "CreateSwapChainForHwnd");
  if (!surface_offers_back_buffer_format()) return dx_check(VK_ERROR_FORMAT_NOT_SUPPORTED, "CreateSwapChainForHwnd");
  if (!create_swapchain_images(width, height, "CreateSwapChainForHwnd")) return false;
  dx.frame_latency_waitable = true;
  dx.swapchain_valid = false;
  if (!dx_acquire_back_buffers()) return false;
  // The granted size becomes the requested one, so the first frame sees no mismatch and does not
  // resize at once.
  dx.requested_width = dx.swapchain_width;
  dx.requested_height = dx.swapchain_height;
  dx.resize_pending = false;
  dx.surface_empty = false;
  dx.swapchain_valid = true;
  return true;
}

// Fetches the chain's images and gives each a view. The views are built in a local array and
// swapped in when all exist, so a failure midway destroys just the new ones and leaves the stored
// set alone.
bool dx_acquire_back_buffers() {
  u32 count = 0;
  if (!dx_check(vkGetSwapchainImagesKHR(dx.device, dx.swapchain, &count, nullptr), "GetBuffer")) return false;
  // The per-frame arrays have DX_FRAME_COUNT entries, so a driver that creates more images than
  // asked for is turned down here.
  if (count != DX_FRAME_COUNT) return dx_check(VK_ERROR_INITIALIZATION_FAILED, "GetBuffer");
  VkImage images[DX_FRAME_COUNT] = {};
  if (!dx_check(vkGetSwapchainImagesKHR(dx.device, dx.swapchain, &count, images), "GetBuffer")) return false;
  VkImageView views[DX_FRAME_COUNT] = {};
  for (u32 i = 0; i < DX_FRAME_COUNT; i++) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = images[i];
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = dx.swapchain_format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!dx_check(vkCreateImageView(dx.device, &info, nullptr, &views[i]), "GetBuffer")) {
      for (u32 j = 0; j < i; j++) vkDestroyImageView(dx.device, views[j], nullptr);
      return false;
    }
  }
  dx_cleanup_back_buffers();
  for (u32 i = 0; i < DX_FRAME_COUNT; i++) {
    dx.back_buffers[i] = images[i];
    dx.rtv_heap[i] = views[i];
  }
  // One step per view, so the offset from dx_rtv_cpu_handle is simply an index into `rtv_heap`.
  dx.rtv_descriptor_size = 1;
  return create_present_semaphores();
}

// Destroys the views but only forgets the images, which belong to the swap chain. Empty slots are
// skipped, so repeated calls do no harm.
void dx_cleanup_back_buffers() {
  for (u32 i = 0; i < DX_FRAME_COUNT; i++) {
    if (dx.rtv_heap[i]) vkDestroyImageView(dx.device, dx.rtv_heap[i], nullptr);
    dx.rtv_heap[i] = VK_NULL_HANDLE;
    dx.back_buffers[i] = VK_NULL_HANDLE;
  }
}

Dx_Cpu_Handle dx_rtv_cpu_handle(u32 index) { return {u64{index} * dx.rtv_descriptor_size}; }

// Holds the CPU back until the GPU is at most two frames behind. With three slots and frame 3
// about to use slot 0, slot 1 still carries the fence value of frame 1. False means the wait
// failed and the device is marked lost.
bool dx_wait_for_swapchain_latency() {
  if (!dx.frame_latency_waitable) return true;
  // A latency of two frames: frame n starts once frame n - 2 has finished, which is the frame
  // the slot after this one last held.
  u64 value = dx.frame_fence_values[(dx.frame_index + 1) % DX_FRAME_COUNT];
  // Zero means that the slot has not been submitted yet, so there is nothing to wait for.
  if (value == 0) return true;
  u64 completed = 0;
  VkResult r = vkGetSemaphoreCounterValue(dx.device, dx.fence, &completed);
  // The counter is read first so that `blocking_waits` counts real waits only. A reading of
  // UINT64_MAX is not taken as progress; the wait then decides.
  if (r == VK_SUCCESS && completed != UINT64_MAX && completed >= value) return true;
  if (r == VK_SUCCESS) {
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &dx.fence;
    info.pValues = &value;
    dx_counters.blocking_waits++;
    r = vkWaitSemaphores(dx.device, &info, UINT64_MAX);
    if (r == VK_SUCCESS) return true;
  }
  log_error(Log_Subsystem::RENDERER, "D3D12: swapchain latency wait failed (WaitForSingleObject=%).", static_cast<s32>(r));
  dx.device_lost = true;
  return false;
}

// Only notes the new size; the swap chain is rebuilt in renderer_prepare_frame_surfaces at the
// start of a frame. Several reports between two frames thus cost one rebuild, for the last size.
void graphics_handle_resize(s32 width, s32 height) {
  if (width == dx.requested_width && height == dx.requested_height) return;
  dx.requested_width = width;
  dx.requested_height = height;
  dx.surface_empty = width < 1 || height < 1;
  dx.resize_pending =
      !dx.surface_empty && (!dx.swapchain_valid || width != dx.swapchain_width || height != dx.swapchain_height);
}

// Run before a frame is recorded; anything but READY means this frame cannot be drawn. It compares
// the sizes itself instead of relying on `resize_pending`, so an invalid chain left by a failed
// resize is tried again.
Dx_Surface_Result renderer_prepare_frame_surfaces() {
  if (dx.device_lost) return Dx_Surface_Result::DEVICE_LOST;
  if (dx.requested_width < 1 || dx.requested_height < 1) {
    dx.resize_pending = false;
    dx.surface_empty = true;
    return Dx_Surface_Result::SKIP;
  }
  dx.surface_empty = false;
  if (!dx.swapchain_valid || dx.requested_width != dx.swapchain_width || dx.requested_height != dx.swapchain_height) {
    dx.resize_pending = true;
    return dx_resize_swapchain(dx.requested_width, dx.requested_height, renderer_initialized);
  }
  dx.resize_pending = false;
  if (renderer_initialized) return dx_prepare_managed_render_targets();
  return Dx_Surface_Result::READY;
}

// Rebuilds the chain in a fixed order: drain the GPU, drop the views, replace the chain, fetch its
// images, then replace the managed targets. A failure after the drain leaves `swapchain_valid`
// false and `resize_pending` true, so a later frame retries; SKIP passes over the current one.
Dx_Surface_Result dx_resize_swapchain(s32 width, s32 height, bool render_targets) {
  if (dx.device_lost) return Dx_Surface_Result::DEVICE_LOST;
  if (!dx.device || !dx.queue || !dx.swapchain) return Dx_Surface_Result::FAILED;
  if (width < 1 || height < 1) return Dx_Surface_Result::SKIP;
  if (dx.swapchain_valid && width == dx.swapchain_width && height == dx.swapchain_height) {
    dx.resize_pending = false;
    return Dx_Surface_Result::READY;
  }
  if (!dx_flush_gpu()) return dx.device_lost ? Dx_Surface_Result::DEVICE_LOST : Dx_Surface_Result::FAILED;
  // The presentation engine's waits on the old buffers' semaphores are queue work too.
  vkQueueWaitIdle(dx.queue);
  dx.swapchain_valid = false;
  dx_cleanup_back_buffers();
  if (!create_swapchain_images(width, height, "ResizeBuffers") || !dx_acquire_back_buffers()) {
    dx.resize_pending = true;
    return dx.device_lost ? Dx_Surface_Result::DEVICE_LOST : Dx_Surface_Result::SKIP;
  }
  // The GPU is idle already: the managed targets' size changes ride on this drain.
  RenderTargetReplacementBatch batch;
  // The targets are built as a batch and published only once complete, so a failure here leaves
  // the current ones in place.
  if (render_targets && !dx_build_managed_render_target_replacement_batch(&batch)) {
    dx_cleanup_back_buffers();
    dx.resize_pending = true;
    return dx.device_lost ? Dx_Surface_Result::DEVICE_LOST : Dx_Surface_Result::SKIP;
  }
  // Publishing replaces targets that earlier frames used, so all submitted work must have retired.
  quorls_assert(dx.retired_serial >= dx.submit_serial, "");
  if (render_targets) dx_publish_render_target_replacement_batch(&batch);
  // The swap-chain size is the extent the surface granted; a window still being resized reports
  // its new size, and the next frame follows it.
  dx.resize_pending = false;
  dx.surface_empty = false;
  dx.swapchain_valid = true;
  // The old values referred to images that are gone; zero stands for a buffer not yet used.
  for (u64& v : dx.back_buffer_fence_values) v = 0;
  return Dx_Surface_Result::READY;
}
