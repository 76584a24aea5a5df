// Descriptor slots: the general and Dear ImGui regions, the offscreen slots and the per-frame
// staging of texture pairs.
#include "engine/graphics/graphics_fixture.h"
#include "support/assert_capture.h"

namespace descriptors_test {

using Dx_Slots_Test = Graphics_Test;

// Released slots form a stack that is used before the counter moves on. After 42 to 51 are out,
// releasing 50 and then 51 gives back 51, then 50, and only then the fresh slot 52.
TEST_F(Dx_Slots_Test, GeneralSlotsGrowUpAndReuseTheLastReleasedFirst) {
  EXPECT_EQ(dx_alloc_srv_slot(), 42u);
  for (u32 i = 43; i <= 51; i++) EXPECT_EQ(dx_alloc_srv_slot(), i);
  dx_free_srv_slot(50);
  dx_free_srv_slot(51);
  EXPECT_EQ(dx_alloc_srv_slot(), 51u);
  EXPECT_EQ(dx_alloc_srv_slot(), 50u);
  EXPECT_EQ(dx_alloc_srv_slot(), 52u);
  EXPECT_EQ(dx_srv_gpu_handle(42).ptr - dx_srv_gpu_handle(0).ptr, 42u * dx.srv_descriptor_size);
  EXPECT_NE(dx_srv_gpu_handle(0).ptr, 0u);  // 0 stays "no slot"
}

// These slots grow towards the general ones, so both share the free middle of one heap. A released
// slot goes out again first: 4095 returns before the floor drops to 4092.
TEST_F(Dx_Slots_Test, DearImGuiSlotsGrowDownFromTheTop) {
  EXPECT_EQ(dx_alloc_imgui_srv_slot(), 4095u);
  EXPECT_EQ(dx_alloc_imgui_srv_slot(), 4094u);
  EXPECT_EQ(dx_alloc_imgui_srv_slot(), 4093u);
  dx_free_imgui_srv_slot(4095);
  EXPECT_EQ(dx_alloc_imgui_srv_slot(), 4095u);
  EXPECT_EQ(dx_alloc_imgui_srv_slot(), 4092u);
}

// The asserts are captured, so the calls run on after a broken invariant. Even then an allocator
// must return an index inside its own region, and a foreign release must not enter a free list, or
// a later allocation would hand that slot out.
TEST_F(Dx_Slots_Test, ExhaustedRegionsAndForeignReleasesAreBrokenInvariants) {
  Assert_Capture asserts;
  // Leaves exactly one free slot, 4000, between the regions. Taking it makes the counter equal to
  // the floor, so the next request from either side is refused.
  dx.next_srv_slot = 4000;
  dx.imgui_srv_floor = 4001;
  EXPECT_EQ(dx_alloc_srv_slot(), 4000u);
  u32 refused = dx_alloc_srv_slot();  // the regions meet
  EXPECT_LT(refused, dx.imgui_srv_floor);
  u32 imgui = dx_alloc_imgui_srv_slot();
  EXPECT_GE(imgui, dx.next_srv_slot);
  EXPECT_LT(imgui, DX_SRV_HEAP_SIZE);
  dx_free_srv_slot(4090);  // never handed out
  dx_free_imgui_srv_slot(4096);
  EXPECT_TRUE(dx.free_srv_slots.empty());
  EXPECT_TRUE(dx.free_imgui_srv_slots.empty());

  // Offscreen slots have their own counter and list; clearing both makes the loop below count from
  // 0.
  next_offscreen_rtv_slot = 0;
  free_offscreen_rtv_slots.clear();
  for (u32 i = 0; i < DX_OFFSCREEN_RTV_SLOTS; i++) EXPECT_EQ(dx_alloc_offscreen_rtv_slot(), i);
  EXPECT_LT(dx_alloc_offscreen_rtv_slot(), DX_OFFSCREEN_RTV_SLOTS);
  dx_free_offscreen_rtv_slot(3);
  EXPECT_EQ(dx_alloc_offscreen_rtv_slot(), 3u);

  std::vector<std::string> reports = asserts.all();
  size_t heap_full = 0, offscreen_full = 0;
  for (const std::string& r : reports) {
    heap_full += r == "D3D12 SRV heap full";
    offscreen_full += r == "D3D12 offscreen RTV heap full";
  }
  EXPECT_EQ(heap_full, 2u);
  EXPECT_EQ(offscreen_full, 1u);
  EXPECT_EQ(reports.size(), 5u);  // and the two releases outside their regions
  next_offscreen_rtv_slot = 0;
  free_offscreen_rtv_slots.clear();
}

struct Target_Fixture : Graphics_Test {
  // The caller owns the target's resource and has to release it.
  RenderTarget make_target() {
    return dx_create_render_target_resource(8, 8, RenderTargetFormat::RGBA8);
  }
};
using Dx_Staging_Test = Target_Fixture;

// A pair takes two slots and a frame slot's region has 14, so frame index 2 starts at 2 × 14 = 28
// and seven pairs fit.
TEST_F(Dx_Staging_Test, PairsLandInTheFrameSlotsRegionUntilItIsFull) {
  RenderTarget a = make_target();
  RenderTarget b = make_target();
  ASSERT_NE(a.resource, nullptr);
  rc_frame_index = 2;
  rc_staged_count = 0;
  Dx_Staged_Pair first = dx_rc_stage_srv_pair(&a, &b);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.handle, dx_srv_gpu_handle(28));
  // The pair's first slot carries both views, as t0 and t1; the second slot has the second view as
  // its own t0.
  EXPECT_EQ(dx.srv_views[28].t0, a.resource->view);
  EXPECT_EQ(dx.srv_views[28].t1, b.resource->view);
  EXPECT_EQ(dx.srv_views[29].t0, b.resource->view);

  // A pair with null shows the first target twice.
  Dx_Staged_Pair second = dx_rc_stage_srv_pair(&a, nullptr);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.handle, dx_srv_gpu_handle(30));
  EXPECT_EQ(dx.srv_views[30].t0, a.resource->view);
  EXPECT_EQ(dx.srv_views[30].t1, a.resource->view);
  EXPECT_EQ(dx.srv_views[31].t0, a.resource->view);

  // Five more pairs after the two above fill the region: 7 × 2 = 14.
  for (int i = 2; i < 7; i++) EXPECT_TRUE(dx_rc_stage_srv_pair(&a, &b).ok) << i;
  EXPECT_FALSE(dx_rc_stage_srv_pair(&a, &b).ok);  // the eighth
  EXPECT_EQ(rc_staged_count, 14u);
  EXPECT_FALSE(dx_rc_stage_srv_pair(nullptr, &b).ok);

  // The next frame starts over in its own slot's region.
  rc_frame_index = 0;
  rc_staged_count = 0;
  Dx_Staged_Pair next = dx_rc_stage_srv_pair(&b, &a);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.handle, dx_srv_gpu_handle(0));
  dx_release(a.resource);
  dx_release(b.resource);
  rc_frame_index = 0;
  rc_staged_count = 0;
}

}  // namespace descriptors_test
