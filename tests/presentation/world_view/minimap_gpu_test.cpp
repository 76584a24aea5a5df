// The minimap's texture on the GPU (offscreen, under the test display): made grey by
// init_minimap with its sheet and sprite, and holding exactly the rebuilt pixels after an update.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/minimap.h"

namespace minimap_gpu_test {

// Checks the minimap on a real offscreen device by comparing texture contents byte for byte with
// the CPU array minimap_pixels. SetUp brings up the renderer core and submits one frame before it
// starts the texture manager and the tilemap, and TearDown releases them only after the GPU is
// idle. The test is one sequence in which each stage leans on the last: the grey image, a rebuild
// from patterned chunks, then a recreated texture. Each read-back ends the current frame first.
struct Minimap_Gpu_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // for here before the device is used.
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    init_texture_manager();
    init_tilemap();
    camera = Camera{};
  }
  void TearDown() override {
    if (graphics_initialized) graphics_wait_idle();
    reset_tilemap_chunk_storage();
    deinit_texture_sheets();
    deinit_texture_manager();
    Graphics_Test::TearDown();
  }
  std::vector<u8> texels_of(const Texture* texture) {
    EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    return read_back(texture->_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4);
  }
  static std::vector<u8> pixels_as_bytes() {
    std::vector<u8> bytes(sizeof(minimap_pixels));
    std::memcpy(bytes.data(), minimap_pixels, bytes.size());
    return bytes;
  }
};

TEST_F(Minimap_Gpu_Test, UploadedTextureEqualsThePixelsAfterInitAndAfterARebuild) {
  init_minimap();
  Texture* texture = get(texture_id{"minimap_tex"});
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->path, "minimap");
  EXPECT_EQ(texture->width, 320);
  EXPECT_EQ(texture->height, 320);
  EXPECT_EQ(texture->channels, 4);
  EXPECT_FALSE(texture->srgb);
  EXPECT_EQ(texture->regenerate, regenerate_minimap_texture);
  EXPECT_FALSE(minimap_hash_valid);
  const std::vector<u8> grey = pixels_as_bytes();
  // Pins one byte to a non-zero value, so an array and a texture that are both still all zero
  // cannot pass as equal.
  EXPECT_EQ(grey[0], 0x22);
  EXPECT_EQ(texels_of(texture), grey);

  TextureSheet* sheet = get(texture_sheet_id{"minimap"});
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->texture.view(), "minimap_tex");
  TextureCell* cell = get(sheet, texture_cell_id{"minimap"});
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->anchor, (vec2{0.5f, 1.0f}));
  EXPECT_EQ(cell->st1, (vec2{1, 1}));
  EXPECT_EQ(minimap_sprite.size, (vec2{200, 200}));
  EXPECT_EQ(minimap_sprite.texture_sheet.view(), "minimap");
  EXPECT_EQ(minimap_sprite.texture_cell.view(), "minimap");
  EXPECT_EQ(minimap_hud_sprite(), &minimap_sprite);

  // A few READY chunks with a pattern, so the image is neither uniform nor symmetric.
  for (s64 y = -2; y <= 1; ++y)
    for (s64 x = -3; x <= 0; ++x) {
      Chunk* chunk = init_chunk(make_chunk_key(x, y));
      ASSERT_NE(chunk, nullptr);
      // In chunk (-3, -2), tile 0 gives -11, which is not a multiple of 5, so WATER; tile 3 gives
      // 21 - 11 = 10, so GRASS.
      for (s64 i = 0; i < CHUNK_TILE_COUNT; ++i)
        chunk->tiles[i] = (i * 7 + x * 3 + y) % 5 == 0 ? TILE_TYPE::GRASS : TILE_TYPE::WATER;
      chunk->generation_state = ChunkGenerationState::READY;
    }
  // The camera is over tile (-10, 1), so the window runs from (-170, -159) to (149, 160). The
  // patterned chunks span (-96, -64) to (31, 63) and lie wholly inside it.
  place_camera({-300, 45});
  update_minimap();
  ASSERT_TRUE(minimap_hash_valid);
  const std::vector<u8> built = pixels_as_bytes();
  ASSERT_NE(built, grey);
  EXPECT_EQ(texels_of(texture), built);

  // The texture manager's regenerate procedure recreates it from the pixels as they are.
  destroy_texture(texture);
  // Nothing has touched minimap_pixels since the update, so the recreated texture must match the
  // bytes saved in built.
  ASSERT_TRUE(regenerate_minimap_texture(texture));
  EXPECT_EQ(texels_of(texture), built);
}

}  // namespace minimap_gpu_test
