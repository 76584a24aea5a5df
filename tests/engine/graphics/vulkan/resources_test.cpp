// Textures and GPU buffers: uploads copied by the next frame and read back exactly, re-uploads
// in place, cancelled copies, drains and the input checks.
#include <numeric>

#include "engine/graphics/graphics_fixture.h"
#include "support/log_capture.h"

namespace resources_test {

// Follows texture bytes from the caller through a staging buffer into the GPU image and back, and
// checks that refused uploads leave the texture empty. An upload just queues a copy in
// dx.pending_uploads; end_frame submits it and empties the queue, so the tests inspect the queue
// before that call and read the image after it. SetUp spends one frame on the white texture so
// that its copy does not disturb the queue counts. The caller fills in a texture's size and
// channels itself, which is what shape is for.
struct Dx_Texture_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // copies the white texture
    ASSERT_TRUE(dx.pending_uploads.empty());
  }
  static std::vector<u8> pattern(size_t bytes, u8 seed) {
    std::vector<u8> v(bytes);
    // A step of 7 repeats after 256 bytes, which is also the pitch alignment, so i / 251 is added
    // to tell distant rows apart. With seed 1, byte 0 is 1 and byte 256 is 1792 + 1 + 1, which
    // wraps to 2.
    for (size_t i = 0; i < bytes; i++) v[i] = static_cast<u8>(i * 7 + seed + i / 251);
    return v;
  }
  static Texture shape(s32 width, s32 height, s32 channels, bool srgb = false) {
    Texture t;
    t.width = width;
    t.height = height;
    t.channels = channels;
    t.srgb = srgb;
    return t;
  }
};

TEST_F(Dx_Texture_Test, UploadsReadBackExactlyAfterTheNextFrame) {
  struct Case {
    s32 width, height, channels;
    u32 expected_pitch;
  };
  // A 3-wide single-channel texture is staged at a 256-byte pitch; a 64-wide RGBA8 one fills it.
  for (const Case& c : {Case{3, 5, 1, 256}, Case{64, 4, 4, 256}, Case{65, 3, 4, 512}}) {
    SCOPED_TRACE(tprint("%x% channels %", c.width, c.height, c.channels));
    u32 texel = c.channels == 1 ? 1 : 4;
    std::vector<u8> texels = pattern(static_cast<size_t>(c.width) * c.height * texel, static_cast<u8>(c.width));
    Texture t = shape(c.width, c.height, c.channels);
    ASSERT_TRUE(dx_upload_texture(c.width, c.height, texels.data(), &t));
    EXPECT_TRUE(t.uploaded);
    EXPECT_NE(t._.gpu_handle.ptr, 0u);
    // Fatal, because the next checks read element 0.
    ASSERT_EQ(dx.pending_uploads.size(), 1u);
    // The pitch is the row's bytes rounded up to a multiple of 256: 65 texels of 4 bytes make 260,
    // which becomes 512.
    EXPECT_EQ(dx.pending_uploads[0].row_pitch, c.expected_pitch);
    // The last row is padded as well, so the 65x3 case needs 512 * 3 = 1536 bytes.
    EXPECT_EQ(dx.pending_uploads[0].upload_buffer->size, u64{c.expected_pitch} * c.height);
    EXPECT_TRUE(dx.pending_uploads[0].newly_created);
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    EXPECT_TRUE(dx.pending_uploads.empty());
    // The padding must be gone again here, as the comparison is with the tightly packed source.
    EXPECT_EQ(read_back(t._.resource, DX_STATE_PIXEL_SHADER_RESOURCE, texel), texels);
    destroy_texture(&t);
    EXPECT_FALSE(t.uploaded);
    EXPECT_EQ(t._.resource, nullptr);
    EXPECT_EQ(t._.gpu_handle.ptr, 0u);
  }
}

TEST_F(Dx_Texture_Test, ReuploadKeepsTheSlotForTheSameShapeAndRecreatesForAnother) {
  std::vector<u8> first = pattern(16 * 16 * 4, 1);
  std::vector<u8> second = pattern(16 * 16 * 4, 99);
  Texture t = shape(16, 16, 4, true);
  ASSERT_TRUE(dx_upload_texture(16, 16, first.data(), &t));
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  u32 slot = t._.heap_index;
  const Dx_Resource* resource = t._.resource;
  u64 drains = dx_counters.drains;
  ASSERT_TRUE(dx_reupload_texture(16, 16, second.data(), &t));
  EXPECT_EQ(t._.heap_index, slot);
  EXPECT_EQ(t._.resource, resource);
  // The same shape reuses the image, so there is nothing to destroy and no need to wait for the
  // GPU.
  EXPECT_EQ(dx_counters.drains, drains);
  ASSERT_EQ(dx.pending_uploads.size(), 1u);
  EXPECT_FALSE(dx.pending_uploads[0].newly_created);
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_EQ(read_back(t._.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4), second);

  // Another size: destroyed (a drain) and created again.
  std::vector<u8> third = pattern(8 * 4 * 4, 5);
  t.width = 8;  // the caller keeps the shape of what it last uploaded
  t.height = 4;
  ASSERT_TRUE(dx_reupload_texture(8, 4, third.data(), &t));
  // Counted from before the first re-upload, which added no drain, so this one belongs to the
  // change of size.
  EXPECT_EQ(dx_counters.drains, drains + 1);
  ASSERT_EQ(dx.pending_uploads.size(), 1u);
  EXPECT_TRUE(dx.pending_uploads[0].newly_created);
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_EQ(read_back(t._.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4), third);

  // A texture never uploaded is uploaded.
  Texture fresh = shape(2, 2, 1);
  const u8 four[4] = {1, 2, 3, 4};
  ASSERT_TRUE(dx_reupload_texture(2, 2, four, &fresh));
  EXPECT_TRUE(fresh.uploaded);
  // No frame has run since this upload, so its copy is still queued and has to be cancelled along
  // with the texture.
  destroy_texture(&fresh);
  destroy_texture(&t);
}

TEST_F(Dx_Texture_Test, DestroyingATextureCancelsItsPendingCopy) {
  const u8 texels[4 * 4 * 4] = {};
  Texture a = shape(4, 4, 4), b = shape(4, 4, 4);
  ASSERT_TRUE(dx_upload_texture(4, 4, texels, &a));
  ASSERT_TRUE(dx_upload_texture(4, 4, texels, &b));
  ASSERT_EQ(dx.pending_uploads.size(), 2u);
  destroy_texture(&a);
  ASSERT_EQ(dx.pending_uploads.size(), 1u);
  // The copy that remains must be b's; removing the wrong entry would leave a copy into a
  // destroyed image.
  EXPECT_EQ(dx.pending_uploads[0].destination, b._.resource);
  // Read before end_frame, because the staging buffers stay with the slot that was current when
  // the frame was submitted.
  u8 slot = dx.frame_index;
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  // Only b's copy: a's is gone.
  EXPECT_EQ(dx_renderer.frames[slot].staging_buffers.size(), 1u);
  destroy_texture(&b);
  slot = dx.frame_index;
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  // With b's copy already done and nothing new queued, this frame has no staging buffer to hold.
  EXPECT_TRUE(dx_renderer.frames[slot].staging_buffers.empty());
}

TEST_F(Dx_Texture_Test, ThreeDimensionalTexturesStageEverySlice) {
  std::vector<u8> texels = pattern(4 * 3 * 2 * 4, 3);
  Texture t = shape(4, 3, 4);
  ASSERT_TRUE(dx_upload_texture_3d(4, 3, 2, texels.data(), &t));
  ASSERT_EQ(dx.pending_uploads.size(), 1u);
  EXPECT_EQ(dx.pending_uploads[0].depth, 2u);
  // A row of 4 texels is 16 bytes, padded to 256; 3 rows in each of 2 slices make 1536 bytes.
  EXPECT_EQ(dx.pending_uploads[0].upload_buffer->size, 256u * 3 * 2);
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_EQ(read_back(t._.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4), texels);
  destroy_texture(&t);
}

TEST_F(Dx_Texture_Test, ADrainWithNothingSubmittedDoesNotSignal) {
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  // Retires everything submitted so far, so that the second flush has nothing to wait for and must
  // leave the signal count alone.
  ASSERT_TRUE(dx_flush_gpu());
  u64 signals = dx_counters.signals;
  EXPECT_TRUE(dx_flush_gpu());
  EXPECT_EQ(dx_counters.signals, signals);
  EXPECT_EQ(dx.retired_serial, dx.submit_serial);
}

TEST_F(Dx_Texture_Test, BadInputIsRefusedWithItsLine) {
  const u8 texels[64] = {};
  Texture t = shape(4, 4, 4);
  // Gives t a live resource, so that the first bad call shows that a refused upload still releases
  // what the texture held.
  ASSERT_TRUE(dx_upload_texture(4, 4, texels, &t));
  struct Case {
    s32 width, height;
    bool with_texels;
    const char* line;
  };
  for (const Case& c : {Case{0, 16, true, "D3D12: invalid texture upload 0x16, pixels=true."},
                        Case{4, 4, false, "D3D12: invalid texture upload 4x4, pixels=false."},
                        Case{4, -1, true, "D3D12: invalid texture upload 4x-1, pixels=true."}}) {
    Captured_Log log;
    EXPECT_FALSE(dx_upload_texture(c.width, c.height, c.with_texels ? texels : nullptr, &t));
    EXPECT_EQ(log.count_containing(c.line), 1u) << c.line;
    EXPECT_FALSE(t.uploaded);  // the earlier resource is already released
    EXPECT_EQ(t._.resource, nullptr);
  }
  Captured_Log log;
  EXPECT_FALSE(dx_reupload_texture(4, 0, texels, &t));
  EXPECT_EQ(log.count_containing("D3D12: invalid texture reupload 4x0, pixels=true."), 1u);
  EXPECT_FALSE(dx_upload_texture_3d(2, 2, 0, texels, &t));
  EXPECT_EQ(log.count_containing("D3D12: invalid 3D texture upload 2x2x0, pixels=true."), 1u);
  // A null texture has to be refused before it is written to.
  EXPECT_FALSE(dx_upload_texture(4, 4, texels, nullptr));
}

TEST(Dx_Texture_Without_Device, UploadsBeforeTheDeviceAreRefused) {
  // Runs without the fixture and starts from a fresh context, so that no device left in the global
  // by an earlier test can be seen.
  dx = Dx_Context{};
  const u8 texels[64] = {};
  Texture t;
  t.channels = 4;
  Captured_Log log;
  EXPECT_FALSE(dx_upload_texture(4, 4, texels, &t));
  EXPECT_FALSE(dx_reupload_texture(4, 2, texels, &t));
  EXPECT_FALSE(dx_upload_texture_3d(2, 2, 2, texels, &t));
  // The size in each line differs by call, which ties every message to the function that wrote it.
  EXPECT_EQ(log.count_containing("D3D12: texture upload before device init (4x4)."), 1u);
  EXPECT_EQ(log.count_containing("D3D12: texture reupload before device init (4x2)."), 1u);
  EXPECT_EQ(log.count_containing("D3D12: 3D texture upload before device init (2x2x2)."), 1u);
  EXPECT_FALSE(t.uploaded);
}

}  // namespace resources_test
