// Frame buffers: the five mapped buffers of each frame slot and the growth of the vertex buffers.
#include "engine/graphics/graphics_fixture.h"
#include "support/log_capture.h"

namespace frames_test {

constexpr u64 MIB = 1024 * 1024;

using Dx_Frame_Buffers_Test = Graphics_Test;

TEST_F(Dx_Frame_Buffers_Test, EverySlotHasItsFiveMappedBuffers) {
  ASSERT_TRUE(dx_create_frames());
  // With 512 bytes a slot, the 2 MiB uniform buffer checked below holds 4096 slots.
  EXPECT_EQ(dx_renderer.uniform_slot_size, 512u);
  for (const Dx_Frame_Slot& f : dx_renderer.frames) {
    EXPECT_EQ(f.main_vertices.capacity, 4 * MIB);
    EXPECT_EQ(f.text_vertices.capacity, 16 * MIB);
    EXPECT_EQ(f.gpu_text_vertices.capacity, 256u * 1024);
    EXPECT_EQ(f.terrain_vertices.capacity, 4 * MIB);
    EXPECT_EQ(f.uniforms.capacity, 2 * MIB);
    for (const Dx_Upload_Buffer* b : {&f.main_vertices, &f.text_vertices, &f.gpu_text_vertices, &f.terrain_vertices,
                                      &f.uniforms}) {
      ASSERT_NE(b->cpu, nullptr);
      b->cpu[b->capacity - 1] = 1;  // mapped whole
    }
  }
}

// Capacity doubles until the request fits: 9 MiB takes 4 to 8 to 16. An empty buffer starts from
// 4, so 5 MiB gives 8. A request one byte over 128 MiB is refused and the old buffer stays as it
// was.
TEST_F(Dx_Frame_Buffers_Test, VertexBuffersGrowByDoublingUpTo128MiB) {
  struct Case {
    const char* name;
    u64 capacity;
    u64 required;
    bool ok;
    u64 grown;  // 0: unchanged
  };
  const Case cases[] = {
      {"exactly the capacity", 4 * MIB, 4 * MIB, true, 0},
      {"doubles twice", 4 * MIB, 9 * MIB, true, 16 * MIB},
      {"above 64 MiB jumps to the limit", 64 * MIB, 100 * MIB, true, 128 * MIB},
      {"an empty buffer starts from 4 MiB", 0, 5 * MIB, true, 8 * MIB},
      {"beyond the limit", 4 * MIB, 128 * MIB + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dx_Upload_Buffer buffer;
    if (c.capacity) {
      Dx_Mapped_Buffer b = dx_create_upload_buffer(c.capacity);
      ASSERT_NE(b.resource, nullptr);
      // From here on the test goes through `buffer`: growing puts a new resource and pointer in
      // it, so those in `b` may be out of date.
      buffer = {b.resource, static_cast<u8*>(b.cpu), c.capacity};
    }
    Captured_Log log;
    EXPECT_EQ(dx_ensure_frame_vertex_capacity(&buffer, c.required), c.ok);
    if (c.grown) {
      EXPECT_EQ(buffer.capacity, c.grown);
      ASSERT_NE(buffer.cpu, nullptr);
      // Writing the last byte shows that the new buffer is mapped over its full size.
      buffer.cpu[c.grown - 1] = 1;
      EXPECT_EQ(log.count_containing(tprint("D3D12: grew main vertex buffer from % to % bytes (required %).", c.capacity,
                                            c.grown, c.required)),
                1u);
    } else {
      // An exact fit and a refusal both leave the capacity alone and log nothing, so only the
      // return value tells them apart.
      EXPECT_EQ(buffer.capacity, c.capacity);
      EXPECT_TRUE(log.texts().empty());
    }
    // Releases the resource the buffer holds now, grown or not; in the empty case one exists only
    // because of the growth.
    dx_release(buffer.resource);
  }
}

// Terrain grows by the same doubling, here once from 4 to 8 MiB, but its log line names the
// terrain buffer, so the two can be told apart.
TEST_F(Dx_Frame_Buffers_Test, TheTerrainBufferHasItsOwnLines) {
  Dx_Mapped_Buffer b = dx_create_upload_buffer(4 * MIB);
  ASSERT_NE(b.resource, nullptr);
  Dx_Upload_Buffer buffer{b.resource, static_cast<u8*>(b.cpu), 4 * MIB};
  Captured_Log log;
  EXPECT_TRUE(dx_ensure_frame_terrain_capacity(&buffer, 5 * MIB));
  EXPECT_EQ(log.count_containing("D3D12: grew terrain vertex buffer from 4194304 to 8388608 bytes (required 5242880)."),
            1u);
  dx_release(buffer.resource);
}

}  // namespace frames_test
