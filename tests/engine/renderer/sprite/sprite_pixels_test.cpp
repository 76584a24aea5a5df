// Sprites drawn through the frame encoder on the test display and read back: the anchor point of
// a still sprite, a turned one and an animated one lands on the pixel it was given.
#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "engine/animation/animated_sprite.h"
#include "engine/animation/animation.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/shader.h"
#include "support/picture_pixels/picture_pixels_fixture.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "support/game_root_fixture.h"

namespace sprite_pixels_test {
namespace {

constexpr s32 WIDTH = Picture_Pixels_Test::WIDTH, HEIGHT = Picture_Pixels_Test::HEIGHT;

struct Sprite_Pixels : Picture_Pixels_Test {
  void bring_up_extras() override { install_animation_asset_ports(); }
  void release_extras() override {
    sprite_asset_port() = Sprite_Asset_Port{};
    deinit_animations();
  }

  // The marker sheet: a 4 × 4 texture, blue but for its texel (1, 3), red, whose top-left corner
  // is the cell's anchor (0.25, 0.75).
  void register_marker_sheet() {
    std::vector<u8> texels;
    for (s32 y = 0; y < 4; y++) {
      for (s32 x = 0; x < 4; x++) {
        const bool marker = x == 1 && y == 3;
        texels.insert(texels.end(), {u8(marker ? 255 : 0), 0, u8(marker ? 0 : 255), 255});
      }
    }
    Texture texture;
    texture.name = "marker_texture";
    texture.width = texture.height = 4;
    texture.channels = 4;
    ASSERT_TRUE(dx_upload_texture(4, 4, texels.data(), &texture));
    texture.uploaded = true;
    ASSERT_NE(register_texture(texture), nullptr);  // the registry owns it now
    TextureCell cell;
    cell.name = string_view_of("marker");
    cell.anchor = {0.25f, 0.75f};
    TextureSheet sheet;
    sheet.name = string_view_of("markers");
    sheet.texture = string_view_of("marker_texture");
    sheet.cells = array_view(&cell, 1);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }

  std::vector<u8> frame() {
    s32 width = 0, height = 0;
    std::vector<u8> pixels = capture_frame(&width, &height);
    EXPECT_EQ(width, WIDTH);
    EXPECT_EQ(height, HEIGHT);
    return pixels;
  }

  Temporary_Game_Root root_;  // no data/shaders: the built-ins
};

struct Box {
  s32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
void PrintTo(const Box& b, std::ostream* out) {
  *out << "[" << b.x0 << ", " << b.x1 << ") x [" << b.y0 << ", " << b.y1 << ")";
}
// The smallest rectangle holding every red pixel of the BGRA frame; all zero for none.
Box red_box(const std::vector<u8>& frame) {
  Box box{WIDTH, HEIGHT, 0, 0};
  bool any = false;
  for (s32 y = 0; y < HEIGHT; y++) {
    for (s32 x = 0; x < WIDTH; x++) {
      const u8* p = &frame[size_t(y * WIDTH + x) * 4];
      if (p[2] < 200 || p[1] > 50 || p[0] > 50) continue;
      any = true;
      box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
    }
  }
  return any ? box : Box{};
}

TEST_F(Sprite_Pixels, TheAnchorLandsOnTheGivenPixel) {
  register_marker_sheet();
  if (HasFatalFailure()) return;
  String marker = string_view_of("marker");
  Animation marching;
  marching.name = string_view_of("marching");
  marching.texture_sheet = string_view_of("markers");
  marching.sprites = array_view(&marker, 1);
  marching.anchor = {0.25f, 0.75f};
  set({"marching"}, marching);

  // 40 × 40: each texel is 10 × 10 pixels, the red one just right of and below the anchor, or
  // (turned half round about the quad's centre) just left of and above it.
  struct Case {
    const char* name;
    vec2 position;
    f32 rotation;
    bool animated;
    Box red;
  };
  const Case cases[] = {
      {"still", {400, 300}, 0, false, {400, 300, 410, 310}},
      {"still, turned half round", {200, 150}, std::numbers::pi_v<f32>, false, {190, 140, 200, 150}},
      {"animated", {613, 77}, 0, true, {613, 77, 623, 87}},
  };
  for (const Case& c : cases) {
    begin_frame();
    if (c.animated) {
      AnimatedSprite sprite;
      init_animated_sprite(&sprite, animation_id{"marching"}, {40, 40}, false);
      render_animated_sprite(&sprite, c.position, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, c.rotation,
                             COMMAND_SPACE_SCREEN);
    } else {
      Sprite sprite;
      init_sprite(&sprite, {"markers"}, {"marker"}, {40, 40}, false);
      render_sprite(&sprite, c.position, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, c.rotation, COMMAND_SPACE_SCREEN);
    }
    ASSERT_EQ(render_commands.size(), 1u) << c.name;
    std::vector<u8> pixels = frame();
    ASSERT_FALSE(pixels.empty()) << c.name;
    EXPECT_EQ(red_box(pixels), c.red) << c.name;
  }
}

}  // namespace
}  // namespace sprite_pixels_test
