// The renderer core's set-up and teardown on the back end, and the back end's hooks for Dear
// ImGui. Each set-up step is timed under d3d12_renderer_init.
// State: main thread only.
#include "engine/graphics/vulkan/context.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/imguiui/imgui_renderer.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/renderer.h"

bool d3d12_renderer_init() {
  {
    timed("D3D12 Init Root Signature");
    if (!dx_create_root_signature()) return false;
  }
  {
    timed("D3D12 Init Pipelines");
    if (!dx_create_pipelines()) return false;
  }
  {
    timed("D3D12 Init White Texture");
    if (!dx_create_white_texture()) return false;
  }
  {
    timed("D3D12 Init Frame Buffers");
    if (!dx_create_frames()) return false;
  }
  rc_frame_index = 0;
  {
    timed("D3D12 Init GPU Text");
    // Not fatal: the client runs without text of its own UI.
    if (!dx_gpu_text_init()) {
      log_warning(Log_Subsystem::RENDERER, "D3D12 GPU text init failed; HarfBuzz GPU text disabled.");
    }
  }
  return true;
}

void d3d12_renderer_deinit() {
  if (!dx.device) return;
  if (!dx.device_lost && dx.queue && dx.fence) {
    const u64 value = dx_signal_queue("CommandQueue.Signal(renderer shutdown flush)");
    if (value != 0 && dx_wait_for_fence(value, "Fence.SetEventOnCompletion(renderer shutdown flush)")) {
      if (dx.retired_serial < dx.submit_serial) dx.retired_serial = dx.submit_serial;
    }
  } else {
    // Vulkan forbids destroying what the GPU may still use; on a lost device this returns at once.
    vkDeviceWaitIdle(dx.device);
  }
  dx_gpu_text_deinit();
  destroy_managed_render_targets(dx.device_lost);
  for (PendingUpload& upload : dx.pending_uploads) dx_release(upload.upload_buffer);
  std::vector<PendingUpload>().swap(dx.pending_uploads);
  dx_release_frame_encoder();
  // The frame slots, the offscreen slots and the white texture.
  dx_destroy_renderer_core();
  dx_release_pipelines();
  rc_frame_index = 0;
}

bool renderer_imgui_init() {
  ImGui_ImplDX12_InitInfo info;
  info.Device = dx.device;
  info.CommandQueue = dx.queue;
  info.NumFramesInFlight = DX_FRAME_COUNT;
  info.RTVFormat = VK_FORMAT_B8G8R8A8_SRGB;  // the back buffers' view format
  info.DSVFormat = VK_FORMAT_UNDEFINED;
  info.UserData = nullptr;
  info.SrvDescriptorHeap = &dx.srv_heap;
  info.SrvDescriptorAllocFn = dx_imgui_srv_alloc;
  info.SrvDescriptorFreeFn = dx_imgui_srv_free;
  return ImGui_ImplDX12_Init(info);
}

void ImGui_Backend_NewFrame() { ImGui_ImplDX12_NewFrame(); }
