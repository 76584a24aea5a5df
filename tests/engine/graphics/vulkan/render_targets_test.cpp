// Managed render targets in the back end on the test display: size changes applied before a
// frame in one replacement with one drain (none when nothing differs), descriptor slots kept
// across a replacement, a replacement that cannot be made or a drain that fails leaving every
// target as it was, targets whose creation failed made again, the batch riding on a swap-chain
// resize, and the teardown with and without device loss.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/render_target.h"
#include "support/log_capture.h"

namespace {

s32 default_target_resets = 0;

class Managed_Render_Target_Test : public Graphics_Test {
 protected:
  void SetUp() override {
    Graphics_Test::SetUp();
    bring_up_renderer_core();
    graphics_handle_resize(800, 600);  // the window's size: the swap chain stays as it is
    default_target_resets = 0;
    render_target_ports.reset_default_render_target = [] { default_target_resets++; };
  }
  void TearDown() override {
    dx.device_lost = false;
    graphics_wait_idle();
    destroy_managed_render_targets(false);
    render_target_ports = Render_Target_Ports{};
    Graphics_Test::TearDown();
  }

  static RenderTarget* request(const char* name, s32 width, s32 height,
                               RenderTargetSizing sizing = RenderTargetSizing::EXPLICIT) {
    return request_render_target({name, RenderTargetFormat::RGBA8, sizing, width, height});
  }
  // A submitted frame the GPU may still be working on, so that a drain has something to wait for.
  static void leave_work_in_flight() {
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    ASSERT_LT(dx.retired_serial, dx.submit_serial);
  }

  // Clears the target to a colour through its render-target view and reads it back.
  std::vector<u8> clear_and_read(RenderTarget* target, const f32 colour[4]) {
    Dx_Command_List list = begin_commands();
    EXPECT_TRUE(dx_begin_offscreen_pass(list, target, 0));
    VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {{{colour[0], colour[1], colour[2], colour[3]}}}};
    VkClearRect rect{{{0, 0}, {static_cast<u32>(target->width), static_cast<u32>(target->height)}}, 0, 1};
    vkCmdClearAttachments(list, 1, &clear, 1, &rect);
    dx_transition_render_target(list, target, DX_STATE_PIXEL_SHADER_RESOURCE);
    finish(list);
    return read_back(target->resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4);
  }
};

struct Snapshot {
  s32 width, height;
  const Dx_Resource* resource;
  u64 rtv, srv_gpu;
  u32 rtv_slot, srv_slot;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
Snapshot snapshot(const RenderTarget* t) {
  return {t->width, t->height, t->resource, t->rtv_handle.ptr, t->srv_gpu_handle.ptr, t->rtv_slot, t->srv_slot};
}

}  // namespace

// Two requests for one target before a frame: the target keeps its image until the frame's
// preparation, which makes one replacement at the last size, with one drain, in the same
// descriptor slots (the slot now shows the new image); the other targets stay. A request equal
// to the current size leads to no replacement and no drain.
TEST_F(Managed_Render_Target_Test, SizeChangesWaitForTheFrameAndComeInOneReplacement) {
  RenderTarget* a = request("a", 16, 8);
  RenderTarget* b = request("b", 4, 4);
  RenderTarget* fixed = request("fixed", 4, 4, RenderTargetSizing::FIXED);
  ASSERT_TRUE(render_target_valid(a) && render_target_valid(b) && render_target_valid(fixed));
  const Snapshot a_before = snapshot(a), b_before = snapshot(b), fixed_before = snapshot(fixed);

  leave_work_in_flight();
  ASSERT_TRUE(request_managed_render_target_size(a, 32, 16));
  ASSERT_TRUE(request_managed_render_target_size(a, 24, 12));
  EXPECT_EQ(snapshot(a), a_before) << "a size request changes nothing before the frame";

  const u64 drains = dx_counters.drains;
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, drains + 1);
  EXPECT_EQ(a->width, 24);
  EXPECT_EQ(a->height, 12);
  EXPECT_NE(a->resource, a_before.resource);
  EXPECT_EQ(a->resource->width, 24u);
  EXPECT_EQ((Snapshot{24, 12, a->resource, a_before.rtv, a_before.srv_gpu, a_before.rtv_slot, a_before.srv_slot}),
            snapshot(a))
      << "the replacement keeps the descriptor slots";
  EXPECT_EQ(dx.srv_views[a->srv_slot].t0, a->resource->view);
  EXPECT_EQ(a->state, DX_STATE_RENDER_TARGET);
  EXPECT_EQ(snapshot(b), b_before);
  EXPECT_EQ(snapshot(fixed), fixed_before);

  // The new image is drawn into at its new size.
  const f32 colour[4] = {1, 0, 1, 1};
  const std::vector<u8> pixels = clear_and_read(a, colour);
  ASSERT_EQ(pixels.size(), 24u * 12u * 4u);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ(pixels[i], 255);
    ASSERT_EQ(pixels[i + 1], 0);
    ASSERT_EQ(pixels[i + 2], 255);
  }

  // Equal to the current size: nothing to replace, no drain.
  leave_work_in_flight();
  const Snapshot a_now = snapshot(a);
  const u64 drains_now = dx_counters.drains;
  ASSERT_TRUE(request_managed_render_target_size(a, 24, 12));
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, drains_now);
  EXPECT_EQ(snapshot(a), a_now);
}

// When one replacement cannot be made or the drain before publishing fails, no target changes
// and the replacements made are released (the validation layer reports a leaked image); the
// result says skip the frame, shut down after device loss, or fail. The next preparation
// applies the sizes.
TEST_F(Managed_Render_Target_Test, AFailedReplacementOrDrainChangesNoTargetAndTheNextFrameRetries) {
  struct Case {
    const char* name;
    const char* failing_call;
    VkResult result;
    u32 skip;
    Dx_Surface_Result outcome;
  };
  const Case cases[] = {
      {"second image", "CreateCommittedResource(RT)", VK_ERROR_OUT_OF_DEVICE_MEMORY, 1, Dx_Surface_Result::SKIP},
      {"image on a lost device", "CreateCommittedResource(RT)", VK_ERROR_DEVICE_LOST, 0,
       Dx_Surface_Result::DEVICE_LOST},
      {"drain", "CommandQueue.Signal(flush_gpu)", VK_ERROR_OUT_OF_DEVICE_MEMORY, 0, Dx_Surface_Result::FAILED},
  };
  RenderTarget* a = request("a", 8, 8);
  RenderTarget* b = request("b", 8, 8);
  s32 size = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot a_before = snapshot(a), b_before = snapshot(b);
    size += 4;
    ASSERT_TRUE(request_managed_render_target_size(a, size, size));
    ASSERT_TRUE(request_managed_render_target_size(b, size + 1, size + 1));
    leave_work_in_flight();
    Captured_Log log;
    dx_inject_check_result(c.failing_call, c.result, c.skip);
    EXPECT_EQ(dx_prepare_managed_render_targets(), c.outcome);
    EXPECT_EQ(log.count_containing(std::string("D3D12: ") + c.failing_call + " failed (HRESULT 0x"), 1u);
    EXPECT_EQ(snapshot(a), a_before);
    EXPECT_EQ(snapshot(b), b_before);

    dx.device_lost = false;
    EXPECT_EQ(dx_prepare_managed_render_targets(), Dx_Surface_Result::READY);
    EXPECT_EQ(a->width, size);
    EXPECT_EQ(b->width, size + 1);
  }
}

// An EXPLICIT target whose image could not be made at its request is made by the next
// preparation, with slots of its own; a FIXED one stays without an image.
TEST_F(Managed_Render_Target_Test, ATargetThatFailedAtItsRequestIsMadeBeforeTheNextFrame) {
  dx_inject_check_result("CreateCommittedResource(RT)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
  RenderTarget* late = request("late", 6, 2);
  dx_inject_check_result("CreateCommittedResource(RT)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
  RenderTarget* fixed = request("fixed", 6, 2, RenderTargetSizing::FIXED);
  ASSERT_NE(late, nullptr);
  ASSERT_NE(fixed, nullptr);
  EXPECT_FALSE(render_target_valid(late));
  EXPECT_FALSE(render_target_valid(fixed));

  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_TRUE(render_target_valid(late));
  EXPECT_EQ(late->width, 6);
  EXPECT_EQ(late->height, 2);
  EXPECT_EQ(dx.srv_views[late->srv_slot].t0, late->resource->view);
  EXPECT_FALSE(render_target_valid(fixed));
  EXPECT_EQ(fixed->resource, nullptr);
}

// A window resize applies the size changes after its own drain: no second one.
TEST_F(Managed_Render_Target_Test, AWindowResizeAppliesTheSizeChangesWithItsDrain) {
  RenderTarget* a = request("a", 8, 8);
  ASSERT_TRUE(request_managed_render_target_size(a, 20, 10));
  leave_work_in_flight();
  resize_test_window(640, 480);
  if (HasFatalFailure()) return;
  graphics_handle_resize(640, 480);
  const u64 drains = dx_counters.drains;
  EXPECT_EQ(renderer_prepare_frame_surfaces(), Dx_Surface_Result::READY);
  EXPECT_EQ(dx_counters.drains, drains + 1);
  EXPECT_EQ(dx.swapchain_width, 640);
  EXPECT_EQ(a->width, 20);
  EXPECT_EQ(a->height, 10);
  EXPECT_TRUE(render_target_valid(a));
}

// Teardown releases every target, empties the registry, clears the handles and resets the
// default render target; after device loss it neither waits for the GPU nor frees a slot.
TEST_F(Managed_Render_Target_Test, TeardownAfterDeviceLossNeitherDrainsNorFreesSlots) {
  for (const bool device_lost : {false, true}) {
    SCOPED_TRACE(device_lost ? "device lost" : "device kept");
    default_target_resets = 0;
    create_engine_render_targets(64, 32);
    request("fixed", 4, 4, RenderTargetSizing::FIXED);
    dx_inject_check_result("CreateCommittedResource(RT)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    request("failed", 4, 4);
    ASSERT_EQ(managed_render_targets.count, 4);
    leave_work_in_flight();
    const u64 drains = dx_counters.drains;
    const size_t free_rtv = free_offscreen_rtv_slots.size();
    const size_t free_srv = dx.free_srv_slots.size();

    dx.device_lost = device_lost;
    destroy_managed_render_targets(device_lost);
    dx.device_lost = false;

    EXPECT_EQ(dx_counters.drains, drains + (device_lost ? 0 : 1));
    EXPECT_EQ(free_offscreen_rtv_slots.size(), free_rtv + (device_lost ? 0 : 3));
    EXPECT_EQ(dx.free_srv_slots.size(), free_srv + (device_lost ? 0 : 3));
    EXPECT_EQ(managed_render_targets.count, 0);
    for (const ManagedRenderTarget& entry : managed_render_targets.entries) {
      EXPECT_FALSE(entry.active);
      EXPECT_TRUE(entry.name_copy.empty());
      EXPECT_EQ(entry.target.resource, nullptr);
    }
    EXPECT_EQ(game_view_render_target, nullptr);
    EXPECT_EQ(fog_render_target, nullptr);
    EXPECT_EQ(default_target_resets, 1);
    graphics_wait_idle();
  }
}
