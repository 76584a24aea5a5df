// Frame surfaces and submission: the cleared frame on screen, sizes reported by the window,
// resizes at the frame boundary, the device-loss hook, the step metrics, GPU time and the
// release of staging buffers three frames later.
#include <SDL2/SDL.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "engine/graphics/graphics_fixture.h"
#include "engine/metrics.h"
#include "support/log_capture.h"

namespace frame_test {

using Dx_Frame_Test = Graphics_Test;

// The pixel at (x, y) of a BGRA capture, as (r, g, b).
struct Rgb {
  int r, g, b;
};
// Rows are tightly packed with four bytes a pixel, blue first. At width 800 the pixel (2, 1)
// starts at byte (800 + 2) × 4 = 3208, so its red is byte 3210. The caller keeps x and y inside
// the image, as nothing here checks them.
Rgb pixel(const std::vector<u8>& bgra, s32 width, s32 x, s32 y) {
  size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return {bgra[at + 2], bgra[at + 1], bgra[at]};
}

// Two opposite corners and the centre are sampled, so a clear that covers only part of the buffer,
// such as an older and smaller size, is noticed. One step of tolerance allows for rounding.
void expect_clear_colour(const std::vector<u8>& bgra, s32 width, s32 height) {
  for (auto [x, y] : {std::pair{0, 0}, {width / 2, height / 2}, {width - 1, height - 1}}) {
    Rgb p = pixel(bgra, width, x, y);
    EXPECT_NEAR(p.r, 71, 1) << x << "," << y;
    EXPECT_NEAR(p.g, 171, 1) << x << "," << y;
    EXPECT_NEAR(p.b, 169, 1) << x << "," << y;
  }
}

TEST_F(Dx_Frame_Test, AnEmptyFrameShowsTheClearColour) {
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  s32 width = 0, height = 0;
  std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_EQ(width, 800);
  ASSERT_EQ(height, 600);
  ASSERT_EQ(frame.size(), 800u * 600u * 4u);
  expect_clear_colour(frame, width, height);
  EXPECT_EQ(dx.frame_index, 1);
  EXPECT_EQ(dx.submit_serial, 1u);
  EXPECT_TRUE(frame_presented);
}

// With an empty surface end_frame still returns SUBMITTED, although nothing reaches the queue: the
// serial, the frame index and the counters stand still. SUBMITTED alone is therefore no proof that
// a frame was sent.
TEST_F(Dx_Frame_Test, AZeroSizedWindowSkipsEveryFrameWithoutTouchingTheGpu) {
  graphics_handle_resize(0, 600);
  EXPECT_TRUE(dx.surface_empty);
  EXPECT_FALSE(dx.resize_pending);
  Dx_Counters before = dx_counters;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::SKIP);
    EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  }
  EXPECT_EQ(dx_counters.blocking_waits, before.blocking_waits);
  EXPECT_EQ(dx_counters.drains, before.drains);
  EXPECT_EQ(dx_counters.signals, before.signals);
  EXPECT_EQ(dx.submit_serial, 0u);
  EXPECT_EQ(dx.frame_index, 0);

  // The window comes back at the swap chain's size: nothing to rebuild.
  graphics_handle_resize(800, 600);
  // The swap chain kept its 800 × 600 through the empty spell, so the size that comes back equals
  // it and no resize is marked.
  EXPECT_FALSE(dx.resize_pending);
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, before.drains);
}

TEST_F(Dx_Frame_Test, TheSameSizeTwiceChangesNothing) {
  graphics_handle_resize(800, 600);
  EXPECT_FALSE(dx.resize_pending);
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, 0u);
  // The direct call takes the same early way out as the window's report: an equal size returns
  // READY without draining the GPU.
  EXPECT_EQ(dx_resize_swapchain(800, 600, false), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, 0u);
}

TEST_F(Dx_Frame_Test, AResizeDrainsOnceAndTheNextFrameWaitsOnNoBackBuffer) {
  // Frames run first so that back buffers have fence values to lose; without them the check for
  // zeros below would prove nothing.
  for (int i = 0; i < 3; i++) ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  resize_test_window(640, 480);
  // A fatal failure inside a helper returns only from the helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  graphics_handle_resize(640, 480);
  // The report only marks the resize. The rebuild, with its one drain, happens in the next
  // renderer_prepare_frame_surfaces, at the frame boundary.
  EXPECT_TRUE(dx.resize_pending);
  u64 drains = dx_counters.drains;
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, drains + 1);
  EXPECT_FALSE(dx.resize_pending);
  EXPECT_EQ(dx.swapchain_width, 640);
  EXPECT_EQ(dx.swapchain_height, 480);
  // The old values belonged to buffers that are gone; zero means there is nothing to wait for.
  for (u64 v : dx.back_buffer_fence_values) EXPECT_EQ(v, 0u);
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, drains + 1);

  s32 width = 0, height = 0;
  std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 480);
  expect_clear_colour(frame, width, height);
}

// The value is read as a leading number: blanks are skipped, reading stops at the first other
// character, and no digits give 0. So "  7x" means frame 7 and "abc" means frame 0, where the loop
// before the loss runs no frame at all.
TEST_F(Dx_Frame_Test, TheDeviceLossHookInjectsAtItsFrame) {
  struct Case {
    const char* value;
    u64 first_frame;  // the first frame run
    u64 lost_at;
  };
  for (const Case& c : {Case{"120", 117, 120}, Case{"abc", 0, 0}, Case{"  7x", 5, 7}}) {
    SCOPED_TRACE(c.value);
    setenv("QUORLS_D3D12_DEVICE_LOSS_FRAME", c.value, 1);
    // The hook's state outlives a row. It is put back so that the new value is read and the
    // injection can happen again.
    device_loss_frame = -2;
    device_loss_injected = false;
    dx.device_lost = false;
    Captured_Log log;
    for (u64 frame = c.first_frame; frame < c.lost_at; frame++) {
      // The frame number is set by hand, so a loss at frame 120 needs only frames 117 to 119
      // before it.
      dx_frame_number = frame;
      EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED) << frame;
    }
    u64 submitted = dx.submit_serial;
    dx_frame_number = c.lost_at;
    EXPECT_EQ(end_frame(), Dx_Submit_Result::DEVICE_LOST);
    // The loss comes before the submission, so the serial has not moved.
    EXPECT_EQ(dx.submit_serial, submitted);
    EXPECT_EQ(log.count_containing(tprint("D3D12: injecting device loss at frame %.", c.lost_at)), 1u);
    EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::DEVICE_LOST);
    // Injected once: the next frame is not injected again (the device stays lost).
    dx_frame_number = c.lost_at + 1;
    // Cleared by hand because the loss is sticky; otherwise end_frame would report the old loss
    // and hide whether a second one was injected.
    dx.device_lost = false;
    EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    EXPECT_EQ(log.count_containing("injecting device loss"), 1u);
  }
  unsetenv("QUORLS_D3D12_DEVICE_LOSS_FRAME");
}

// A slot's GPU time is read when the slot is used again. Three frames fill slots 0 to 2 and leave
// gpu_frame_ms at zero; the fourth returns to slot 0 and brings the first frame's time.
TEST_F(Dx_Frame_Test, EveryStepIsAMetricAndGpuTimeArrivesThreeFramesLater) {
  bring_up_renderer_core();
  // Drops whatever was recorded before, so the report holds the frames run below.
  metric_registry_clear_for_testing();
  gpu_frame_ms = 0;
  for (int i = 0; i < 3; i++) ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_EQ(gpu_frame_ms, 0.0f);  // no slot has been reused yet
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_GT(gpu_frame_ms, 0.0f);

  Captured_Log log(VERBOSE);
  ASSERT_TRUE(report_all_metrics(true));
  for (const char* label : {"D3D12 Wait Frame Slot", "D3D12 Release Staging Buffers", "D3D12 Wait Swapchain Latency",
                            "D3D12 Wait Back Buffer", "D3D12 Reset Frame Commands", "D3D12 Flush Pending Uploads",
                            "D3D12 Encode Frame Commands", "D3D12 Encode ImGui", "D3D12 Close Command List",
                            "D3D12 Execute Command List", "D3D12 Present", "D3D12 Signal Frame"}) {
    // An entry reads "d3d12.cpp:end_frame:<line>:<label>=<avg>/<max> (n=<count>)".
    size_t found = 0;
    for (const std::string& line : log.texts()) {
      // One log line can hold several entries, so the search goes on behind each match instead of
      // stopping at the first.
      for (size_t at = line.find("d3d12.cpp:end_frame:"); at != std::string::npos;
           at = line.find("d3d12.cpp:end_frame:", at + 1)) {
        size_t end = line.find('=', at);
        // The text up to "=" must end in a colon and the label, so the source line number doesn't
        // matter and a label that merely contains this one is not counted.
        if (end != std::string::npos && line.substr(at, end - at).ends_with(tprint(":%", label))) found++;
      }
    }
    // Exactly one entry means that the step is measured, and at a single place in end_frame.
    EXPECT_EQ(found, 1u) << label;
  }
}

TEST_F(Dx_Frame_Test, TheFrameSlotWaitIsMeasuredAndZeroWhenTheSlotWasFree) {
  // Fresh slots, then slots whose frames have finished: no wait.
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(dx_flush_gpu());
    // An impossible value, so that the zero checked below must have been written by end_frame.
    dx_frame_wait_ms = -1;
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    EXPECT_EQ(dx_frame_wait_ms, 0.0f) << i;
  }
  // The slot's previous frame "finishes" when the host signals its value 30 ms from now. The
  // queue is drained first, so no earlier signal can still follow this one.
  ASSERT_TRUE(dx_flush_gpu());
  // The value comes from the shared counter because a timeline semaphore may only move up:
  // end_frame's own signal then takes a higher value. Storing it as the current slot's fence value
  // makes end_frame wait for the thread below.
  const u64 value = dx.next_fence_value++;
  dx.frame_fence_values[dx.frame_index] = value;
  std::thread finisher([value] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    signal.semaphore = dx.fence;
    signal.value = value;
    EXPECT_EQ(vkSignalSemaphore(dx.device, &signal), VK_SUCCESS);
  });
  Dx_Submit_Result result = end_frame();
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable ends the process.
  finisher.join();
  ASSERT_EQ(result, Dx_Submit_Result::SUBMITTED);
  // Less than the 30 ms slept, as the thread's sleep may begin before end_frame reaches its wait.
  EXPECT_GE(dx_frame_wait_ms, 25.0f);
  EXPECT_LT(dx_frame_wait_ms, 5000.0f);
}

// The slot whose frame records the copy keeps the staging buffer, since the GPU may still read it.
// It is released only when that slot comes round, by which time its earlier frame has finished.
TEST_F(Dx_Frame_Test, StagingBuffersAreReleasedWhenTheirSlotComesRound) {
  bring_up_renderer_core();
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // the white texture's copy: slot 0
  EXPECT_EQ(dx_renderer.frames[0].staging_buffers.size(), 1u);
  const u8 texels[16] = {};
  Texture texture;
  texture.channels = 4;
  texture.width = texture.height = 2;
  ASSERT_TRUE(dx_upload_texture(2, 2, texels, &texture));
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // frame n: slot 1
  EXPECT_EQ(dx_renderer.frames[1].staging_buffers.size(), 1u);
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // n + 1: slot 2
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // n + 2: slot 0, its own released
  EXPECT_EQ(dx_renderer.frames[0].staging_buffers.size(), 0u);
  EXPECT_EQ(dx_renderer.frames[1].staging_buffers.size(), 1u);
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // n + 3: slot 1
  EXPECT_EQ(dx_renderer.frames[1].staging_buffers.size(), 0u);
  destroy_texture(&texture);
}

// The frames run, but the upload stays queued and no slot takes a staging buffer. destroy_texture
// must also take the queued entry out, or a later flush would copy into an image that no longer
// exists.
TEST_F(Dx_Frame_Test, BeforeTheRendererIsUpNoUploadIsFlushed) {
  const u8 texels[4] = {1, 2, 3, 4};
  Texture texture;
  texture.channels = 4;
  texture.width = texture.height = 1;
  ASSERT_TRUE(dx_upload_texture(1, 1, texels, &texture));
  for (int i = 0; i < 4; i++) ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_EQ(dx.pending_uploads.size(), 1u);
  for (const Dx_Frame_Slot& f : dx_renderer.frames) EXPECT_TRUE(f.staging_buffers.empty());
  destroy_texture(&texture);
  EXPECT_TRUE(dx.pending_uploads.empty());
}

// Dear ImGui draws over the frame inside the back buffer's pass; a second swap-chain pass of the
// same frame neither moves nor clears the buffer.
std::vector<Dx_Counters> in_overlay;
// Takes the counters just before and just after the second pass, so the rest of the frame has no
// part in the difference.
void second_swapchain_pass(Dx_Command_List list) {
  in_overlay.push_back(dx_counters);
  dx_begin_swapchain_pass(list, dx.back_buffers[dx.back_buffer_index], dx.back_buffer_index, false);
  in_overlay.push_back(dx_counters);
}

TEST_F(Dx_Frame_Test, ASecondSwapChainPassIssuesNeitherBarrierNorClear) {
  // The list is global and may hold entries from an earlier run.
  in_overlay.clear();
  dx_set_imgui_renderer(second_swapchain_pass);
  s32 width = 0, height = 0;
  std::vector<u8> frame = capture_frame(&width, &height);
  // Two entries prove that the overlay callback ran, and ran once; the comparisons below index
  // into them.
  ASSERT_EQ(in_overlay.size(), 2u);
  EXPECT_EQ(in_overlay[1].barriers, in_overlay[0].barriers);
  EXPECT_EQ(in_overlay[1].clears, in_overlay[0].clears);
  EXPECT_EQ(in_overlay[0].clears, 1u);  // the frame's first pass cleared
  expect_clear_colour(frame, width, height);
}

}  // namespace frame_test
