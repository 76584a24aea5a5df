// Frame submission and pacing: end_frame takes the next of three frame slots, paces on the
// slot's fence, the swap chain's latency and the back buffer, records the pending uploads, the
// frame's drawing and Dear ImGui, submits, presents with vertical sync and signals. Every step
// is a timed metric. A test hook injects a device loss at a chosen frame.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/timing.h"

// Carries a frame from the first wait to presentation in end_frame, and keeps a copy of it for a
// caller who asks. Two indices run through the work: the frame slot, which cycles and owns a
// command list and an acquire semaphore, and the back buffer, which the swap chain picks. The
// drawing comes from callbacks registered beforehand. A capture is requested first, recorded by a
// later end_frame, and read once that frame's fence has passed. A lost device is reported through
// the result, while a swap chain that fails to present is marked for rebuilding.
u64 dx_frame_number = 0;
f32 dx_frame_wait_ms = 0;
// -2 means the environment has not been read yet, -1 that the variable is unset, and 0 or more is
// the frame number from which the loss is injected.
s64 device_loss_frame = -2;
// Latches at the injection. Later frame numbers pass the >= test in end_frame too, so without the
// flag each of them would report a lost device again.
bool device_loss_injected = false;
Dx_Frame_Capture dx_frame_capture;

namespace {

Dx_Imgui_Render imgui_renderer = nullptr;
Dx_Frame_Encoder frame_encoder;

// Leading spaces skipped, digits read up to the first other character; no digits reads as 0.
s64 read_device_loss_frame() {
  // For example " 120x" reads as 120, while "abc" and "-5" both read as 0, which injects the loss
  // at the first frame.
  const char* value = std::getenv("QUORLS_D3D12_DEVICE_LOSS_FRAME");
  if (!value) return -1;
  while (*value == ' ' || *value == '\t') value++;
  s64 frame = 0;
  // The cast matters because isdigit is undefined for negative values, which a plain char can
  // hold.
  while (std::isdigit(static_cast<unsigned char>(*value))) {
    frame = frame * 10 + (*value - '0');
    // Stopping once the value passes 2^53 keeps the next multiplication by ten well inside s64,
    // however many digits follow.
    if (frame > (s64{1} << 53)) break;
    value++;
  }
  return frame;
}

Dx_Submit_Result lost_or_failed() {
  // Reads the flag as it stands after the failed call, so this belongs after the check that
  // failed, not before it.
  return dx.device_lost ? Dx_Submit_Result::DEVICE_LOST : Dx_Submit_Result::FAILED;
}

// A present (or an acquire) the next frame's resize repairs: the buffers are rebuilt before the
// next frame is drawn.
void mark_present_failure(VkResult r) {
  log_warning(Log_Subsystem::RENDERER, "D3D12: Present failed (HRESULT 0x%).", dx_hresult_text(r));
  // From here end_frame returns early without drawing until the swap chain is marked valid again.
  dx.swapchain_valid = false;
  dx.resize_pending = true;
  dx_log_info_queue("Present failure");
}

// Copies the back buffer, in the render-target state, into the capture buffer and leaves it
// ready to present.
void record_capture(Dx_Command_List list, u32 b) {
  Dx_Frame_Capture& c = dx_frame_capture;
  // An earlier capture nobody read may still be being written by its frame.
  if (c.buffer && c.fence_value) dx_wait_for_fence(c.fence_value, "Fence.SetEventOnCompletion(frame capture)");
  dx_release(c.buffer);
  c.taken = false;
  // Four bytes a pixel, widened to 64 bits before multiplying: 1920 × 1080 gives 8,294,400 bytes.
  u64 bytes = u64{static_cast<u32>(dx.swapchain_width)} * static_cast<u32>(dx.swapchain_height) * 4;
  Dx_Mapped_Buffer buffer = dx_create_readback_buffer(bytes, "CreateCommittedResource(frame capture)");
  if (!buffer.resource) {
    // Without a buffer the request is dropped rather than retried, but the image must still reach
    // the present layout because the frame goes on to present it.
    c.requested = false;
    dx_image_barrier(list, dx.back_buffers[b], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    return;
  }
  c.buffer = buffer.resource;
  c.width = dx.swapchain_width;
  c.height = dx.swapchain_height;
  dx_image_barrier(list, dx.back_buffers[b], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // The zeroed row length and image height mean tightly packed rows, which is what the size above
  // and the flat copy in dx_read_frame_capture rely on.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {static_cast<u32>(c.width), static_cast<u32>(c.height), 1};
  vkCmdCopyImageToBuffer(list, dx.back_buffers[b], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.buffer->buffer, 1, &region);
  dx_image_barrier(list, dx.back_buffers[b], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

}  // namespace

void dx_make_copies_visible_to_host(Dx_Command_List list) {
  // Waiting on a fence shows that the copies have finished, but the host may read their bytes only
  // after a barrier to the host stage. It has to be recorded after the copies it covers.
  VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(list, &dependency);
}

void dx_set_imgui_renderer(Dx_Imgui_Render render) { imgui_renderer = render; }

void dx_set_frame_encoder(const Dx_Frame_Encoder& encoder) { frame_encoder = encoder; }

void dx_release_frame_encoder() {
  if (frame_encoder.release) frame_encoder.release();
}

void dx_request_frame_capture() {
  // The request stays set when end_frame returns before recording, so a skipped frame only delays
  // the capture. Clearing taken keeps an older picture from being read as the new one.
  dx_frame_capture.requested = true;
  dx_frame_capture.taken = false;
}

bool dx_read_frame_capture(std::vector<u8>* bgra, s32* width, s32* height) {
  Dx_Frame_Capture& c = dx_frame_capture;
  // A capture can be read once: success releases the buffer and clears taken, so a second call
  // returns false. A failed wait leaves both as they were.
  if (!c.taken || !c.buffer) return false;
  if (!dx_wait_for_fence(c.fence_value, "Fence.SetEventOnCompletion(frame capture)")) return false;
  const auto* pixels = static_cast<const u8*>(c.buffer->mapped);
  // Uses the size stored when the copy was recorded, so a resize between the capture and this read
  // does not change the byte count.
  bgra->assign(pixels, pixels + u64{static_cast<u32>(c.width)} * static_cast<u32>(c.height) * 4);
  *width = c.width;
  *height = c.height;
  dx_release(c.buffer);
  c.taken = false;
  return true;
}

Dx_Submit_Result renderer_backend_submit_frame() { return end_frame(); }

Dx_Submit_Result end_frame() {
  // Any value read replaces -2, so the environment is looked up once.
  if (device_loss_frame == -2) device_loss_frame = read_device_loss_frame();
  if (!device_loss_injected && device_loss_frame >= 0 && dx_frame_number >= static_cast<u64>(device_loss_frame)) {
    device_loss_injected = true;
    dx.device_lost = true;
    log_warning(Log_Subsystem::RENDERER, "D3D12: injecting device loss at frame %.", dx_frame_number);
    return Dx_Submit_Result::DEVICE_LOST;
  }
  // Held for the whole frame so that its later steps agree, even if a callback changes the global.
  const bool renderer_up = renderer_initialized;
  // SUBMITTED here means there is nothing to report, not that work reached the queue. The slot
  // index stays put, so the next call uses the same slot.
  if (!dx.swapchain_valid || dx.surface_empty) return Dx_Submit_Result::SUBMITTED;
  const u8 s = dx.frame_index;
  Dx_Command_List list = dx.command_lists[s];

  {
    timed("D3D12 Wait Frame Slot");
    // The counter tells a real block from a fence that had already passed. In the second case the
    // wait is reported as 0 instead of the time the call itself took.
    const u64 waits = dx_counters.blocking_waits;
    const s64 start = perf_ticks();
    if (!dx_wait_for_frame(s)) return Dx_Submit_Result::DEVICE_LOST;
    const bool waited = dx_counters.blocking_waits != waits;
    dx_frame_wait_ms = waited ? static_cast<f32>(perf_ticks_to_ms(perf_ticks() - start)) : 0.0f;
  }
  if (renderer_up) {
    timed("D3D12 Release Staging Buffers");
    // Has to follow the slot's fence wait, since until then the GPU may still be copying from
    // these buffers.
    dx_release_staging_buffers(s);
  }
  u32 b = 0;
  {
    // The latency wait, then the swap chain hands over its next image (which may wait too).
    timed("D3D12 Wait Swapchain Latency");
    if (!dx_wait_for_swapchain_latency()) return Dx_Submit_Result::DEVICE_LOST;
    // The image index is unknown until this returns, so the acquire semaphore is chosen by slot s.
    // The index b need not follow s.
    VkResult r = vkAcquireNextImageKHR(dx.device, dx.swapchain, UINT64_MAX, dx.acquire_semaphores[s], VK_NULL_HANDLE, &b);
    if (r == VK_ERROR_DEVICE_LOST) {
      dx_check(r, "SwapChain.AcquireNextImage");
      return Dx_Submit_Result::DEVICE_LOST;
    }
    // Out of date (or another failure): nothing is recorded and the next frame rebuilds the
    // buffers. Suboptimal still hands over an image, so the frame goes on and its present repairs.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
      mark_present_failure(r);
      return Dx_Submit_Result::SUBMITTED;
    }
  }
  dx.back_buffer_index = b;
  {
    timed("D3D12 Wait Back Buffer");
    // The slot's fence does not cover this image: slot 1 may receive image 0, last drawn by
    // another slot. A value of 0 means no frame has to be waited for.
    if (dx.back_buffer_fence_values[b] != 0 &&
        !dx_wait_for_fence(dx.back_buffer_fence_values[b], "Fence.SetEventOnCompletion(back buffer)")) {
      return Dx_Submit_Result::DEVICE_LOST;
    }
  }
  {
    timed("D3D12 Reset Frame Commands");
    // Resetting the pool resets the slot's command list with it, which is allowed only when the
    // GPU has finished with that list, hence the waits above.
    if (!dx_check(vkResetCommandPool(dx.device, dx.command_allocators[s], 0), "CommandAllocator.Reset(frame)"))
      return lost_or_failed();
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!dx_check(vkBeginCommandBuffer(list, &begin), "CommandList.Reset(frame)")) return lost_or_failed();
  }
  // A freshly begun list has no open pass, whatever an abandoned frame left in this flag.
  dx.pass_open = false;
  const bool timestamps = dx.timestamp_query_heap && dx.timestamp_readback;
  if (timestamps) {
    // Each slot owns two queries, so slot 2 uses 4 and 5. They must be reset before they are
    // written again.
    vkCmdResetQueryPool(list, dx.timestamp_query_heap, 2 * s, 2);
    vkCmdWriteTimestamp2(list, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, dx.timestamp_query_heap, 2 * s);
  }
  if (renderer_up) {
    // Points dx_rc_stage_srv_pair at this slot's staging region before anything is encoded.
    rc_frame_index = s;
    {
      timed("D3D12 Flush Pending Uploads");
      // Recorded ahead of the drawing, so the copies come before the draws that use them and stay
      // outside a render pass, where transfers are not allowed.
      dx_flush_pending_uploads(list);
    }
    {
      timed("D3D12 Encode Frame Commands");
      if (frame_encoder.encode) {
        frame_encoder.encode(list, dx.back_buffers[b], b);
      } else {
        uniform_offset = 0;
        // Starts the slot's staging region over. Its descriptors can be rewritten because the
        // slot's fence has passed.
        rc_staged_count = 0;
        dx_begin_swapchain_pass(list, dx.back_buffers[b], b, true);
      }
    }
  } else {
    dx_begin_swapchain_pass(list, dx.back_buffers[b], b, true);
  }
  {
    timed("D3D12 Encode ImGui");
    if (imgui_renderer) imgui_renderer(list);
  }
  // The layout changes and the capture copy below may not be recorded inside a pass. Dear ImGui
  // has drawn by now, so a capture includes it.
  dx_end_pass(list);
  // Copied because record_capture may clear the request while the steps below still need to know
  // that one was made.
  const bool capture = dx_frame_capture.requested;
  if (capture) {
    record_capture(list, b);
  } else {
    dx_image_barrier(list, dx.back_buffers[b], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  }
  if (timestamps) {
    vkCmdWriteTimestamp2(list, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, dx.timestamp_query_heap, 2 * s + 1);
    // Two u64 values take 16 bytes, so slot 2 writes bytes 32 to 47. The wait flag holds the copy
    // until both timestamps are available.
    vkCmdCopyQueryPoolResults(list, dx.timestamp_query_heap, 2 * s, 2, dx.timestamp_readback->buffer, 16 * s,
                              sizeof(u64), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
  }
  if (timestamps || capture) dx_make_copies_visible_to_host(list);
  {
    timed("D3D12 Close Command List");
    if (!dx_check(vkEndCommandBuffer(list), "CommandList.Close(frame)")) return lost_or_failed();
  }
  {
    timed("D3D12 Execute Command List");
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = dx.acquire_semaphores[s];
    // Waiting at all stages keeps every command in the list, layout barriers included, from
    // running before the image is handed over.
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    // Chosen by image, not by slot: a frame fence does not tell when the present has finished with
    // its semaphore, but getting the same image back does.
    signal.semaphore = dx.present_semaphores[b];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    command.commandBuffer = list;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &wait;
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &command;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
    // No fence is attached here; the frame's completion is signalled by dx_signal_frame after the
    // present.
    if (!dx_check(vkQueueSubmit2(dx.queue, 1, &submit, VK_NULL_HANDLE), "CommandQueue.ExecuteCommandLists(frame)"))
      return lost_or_failed();
    dx.submit_serial++;
  }
  VkResult presented = VK_SUCCESS;
  {
    timed("D3D12 Present");
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &dx.present_semaphores[b];
    present.swapchainCount = 1;
    present.pSwapchains = &dx.swapchain;
    present.pImageIndices = &b;
    presented = vkQueuePresentKHR(dx.queue, &present);
  }
  if (presented == VK_ERROR_DEVICE_LOST) {
    log_error(Log_Subsystem::RENDERER, "D3D12: device removed/reset (HRESULT 0x%).", dx_hresult_text(presented));
    dx_log_info_queue("device removed/reset");
    dx.device_lost = true;
    return Dx_Submit_Result::DEVICE_LOST;
  }
  // Suboptimal lands here too. The frame still goes on to the signal, because its commands are
  // already on the queue and its slot and image need a fence value to wait for.
  if (presented != VK_SUCCESS) mark_present_failure(presented);
  {
    timed("D3D12 Signal Frame");
    if (!dx_signal_frame(s, b)) return Dx_Submit_Result::DEVICE_LOST;
  }
  if (capture) {
    dx_frame_capture.requested = false;
    dx_frame_capture.taken = dx_frame_capture.buffer != nullptr;
    // Taken after the signal so that it is this frame's value, the one dx_read_frame_capture waits
    // on.
    dx_frame_capture.fence_value = dx.frame_fence_values[s];
  }
  // Reached only by frames that were submitted and signalled: 0, 1, 2, then 0 again.
  dx.frame_index = static_cast<u8>((dx.frame_index + 1) % DX_FRAME_COUNT);
  // Keeps the staging index in step with the slot the next frame will use.
  if (renderer_up) rc_frame_index = dx.frame_index;
  if (presented == VK_SUCCESS) frame_presented = true;
  return Dx_Submit_Result::SUBMITTED;
}

const char* dx_surface_result_name(Dx_Surface_Result result) {
  switch (result) {
    case Dx_Surface_Result::READY: return "READY";
    case Dx_Surface_Result::SKIP: return "SKIP";
    case Dx_Surface_Result::DEVICE_LOST: return "DEVICE_LOST";
    case Dx_Surface_Result::FAILED: return "FAILED";
  }
  return "?";
}

const char* dx_submit_result_name(Dx_Submit_Result result) {
  switch (result) {
    case Dx_Submit_Result::SUBMITTED: return "SUBMITTED";
    case Dx_Submit_Result::DEVICE_LOST: return "DEVICE_LOST";
    case Dx_Submit_Result::FAILED: return "FAILED";
  }
  return "?";
}
