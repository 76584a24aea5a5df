// Blocks drawn through the frame encoder on the test display and read back: of two overlapping
// blocks, the one whose sprite sits lower (the larger y) covers the other, whatever order they
// were queued in.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/shader.h"
#include "support/picture_pixels/picture_pixels_fixture.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/world_view/object_render.h"
#include "support/game_root_fixture.h"

namespace object_render_gpu_test {
namespace {

constexpr s32 WIDTH = Picture_Pixels_Test::WIDTH, HEIGHT = Picture_Pixels_Test::HEIGHT;

struct Object_Render_Pixels : Picture_Pixels_Test {
  // A 2 × 1 texture, red then green, as the cells "red" and "green" anchored at their centres.
  void register_colour_sheet() {
    const u8 texels[] = {255, 0, 0, 255, 0, 255, 0, 255};
    Texture texture;
    texture.name = "colours_texture";
    texture.width = 2;
    texture.height = 1;
    texture.channels = 4;
    ASSERT_TRUE(dx_upload_texture(2, 1, texels, &texture));
    texture.uploaded = true;
    ASSERT_NE(register_texture(texture), nullptr);
    cells_[0].name = string_view_of("red");
    cells_[0].st0 = {0, 0};
    cells_[0].st1 = {0.5f, 1};
    cells_[1].name = string_view_of("green");
    cells_[1].st0 = {0.5f, 0};
    cells_[1].st1 = {1, 1};
    for (TextureCell& cell : cells_) cell.anchor = {0.5f, 0.5f};
    TextureSheet sheet;
    sheet.name = string_view_of("colours");
    sheet.texture = string_view_of("colours_texture");
    sheet.cells = array_view(cells_, 2);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }

  TextureCell cells_[2];
  Temporary_Game_Root root_;  // no data/shaders: the built-ins
};

// Rows of the BGRA frame holding at least one pixel of the colour (red: channel 2; green: 1).
s32 rows_of(const std::vector<u8>& frame, s32 channel) {
  s32 rows = 0;
  for (s32 y = 0; y < HEIGHT; y++) {
    bool any = false;
    for (s32 x = 0; x < WIDTH && !any; x++) {
      const u8* p = &frame[size_t(y * WIDTH + x) * 4];
      any = p[channel] > 200 && p[(channel == 2) ? 1 : 2] < 50 && p[0] < 50;
    }
    rows += any;
  }
  return rows;
}

TEST_F(Object_Render_Pixels, ABlockOneTileLowerCoversTheOneAbove) {
  register_colour_sheet();
  if (HasFatalFailure()) return;
  // Two 32 × 64 sprites one tile apart overlap by 32 rows; the lower one is queued first.
  Wall upper, lower;
  upper.block.pos = {4, 4};
  lower.block.pos = {4, 5};
  init_sprite(&upper.block.sprite, {"colours"}, {"red"}, {32, 64}, false);
  init_sprite(&lower.block.sprite, {"colours"}, {"green"}, {32, 64}, false);
  render_block(&lower.block, 0);
  render_block(&upper.block, 0);
  ASSERT_EQ(render_commands.size(), 2u);
  s32 width = 0, height = 0;
  const std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);
  ASSERT_EQ(height, HEIGHT);
  EXPECT_EQ(rows_of(frame, 1), 64) << "the lower block shows whole";
  EXPECT_EQ(rows_of(frame, 2), 32) << "the upper block shows only above the lower one";
}

}  // namespace
}  // namespace object_render_gpu_test
