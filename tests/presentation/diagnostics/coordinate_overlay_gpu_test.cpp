// The coordinate overlay on the test display: the pattern texture as uploaded (and as its
// regenerate procedure uploads it again) holds exactly the painted pixels, and one frame of the
// whole overlay shows the pattern through the world sprite, the terrain chunk path and the window
// sprite the same way up: red top-left, green top-right, blue bottom-left, orange bottom-right,
// the arrow's head below its stem. A path that mirrors or swaps an axis fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/diagnostics/coordinate_overlay.h"
#include "presentation/world_view/camera.h"
#include "support/assert_capture.h"
#include "support/game_root_fixture.h"
#include "support/picture_pixels/picture_pixels_fixture.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

namespace coordinate_overlay_gpu_test {
namespace {

constexpr s32 WIDTH = Picture_Pixels_Test::WIDTH, HEIGHT = Picture_Pixels_Test::HEIGHT;

enum class Seen { WHITE, RED, GREEN, BLUE, ORANGE, OTHER };

// By proportions, so it holds whether the frame stores sRGB or linear values.
Seen classify(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[size_t(y * WIDTH + x) * 4];
  const f32 b = p[0], g = p[1], r = p[2];
  if (r > 200 && g > 200 && b > 200) return Seen::WHITE;
  if (r > 90 && g < r * 0.3f && b < r * 0.3f) return Seen::RED;
  if (g > 50 && r < g * 0.5f && b < g * 0.5f) return Seen::GREEN;
  if (b > 90 && r < b * 0.5f && g < b * 0.6f) return Seen::BLUE;
  if (r > 90 && g > r * 0.35f && b < g * 0.5f) return Seen::ORANGE;
  return Seen::OTHER;
}

const char* name_of(Seen seen) {
  constexpr const char* NAMES[] = {"white", "red", "green", "blue", "orange", "other"};
  return NAMES[s32(seen)];
}

struct Coordinate_Overlay_Pixels : Picture_Pixels_Test {
  void bring_up_extras() override {
    saved_viewport_ = client_viewport;
    client_viewport.canvas = {f32(WIDTH), f32(HEIGHT)};
    camera = Camera{};
    init_coordinate_diagnostics();
  }
  void release_extras() override {
    coordinate_overlay_enabled = false;
    coord_chunk_quads.clear();
    coord_world_sprite = Sprite{};
    coord_window_sprite = Sprite{};
    client_viewport = saved_viewport_;
  }
  std::vector<u8> texels_of(Texture* texture) {
    return read_back(texture->_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4);
  }
  static std::vector<u8> painted() {
    std::vector<u8> pixels(size_t(COORD_PATTERN_SIZE) * COORD_PATTERN_SIZE * 4);
    fill_coordinate_diagnostics_pixels(pixels, COORD_PATTERN_SIZE, COORD_PATTERN_SIZE);
    return pixels;
  }

  Client_Viewport saved_viewport_;
  Temporary_Game_Root root_;  // no data/shaders: the built-ins
};

TEST_F(Coordinate_Overlay_Pixels, PatternUploadsExactlyAndEveryPathShowsItTheSameWayUp) {
  Texture* texture = get(texture_id{"coord_debug"});
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->path, "<generated coordinate diagnostic>");
  EXPECT_EQ(texture->width, 64);
  EXPECT_EQ(texture->height, 64);
  EXPECT_EQ(texture->channels, 4);
  EXPECT_EQ(texture->depth, 0);
  EXPECT_TRUE(texture->srgb);
  EXPECT_TRUE(texture->uploaded);
  EXPECT_EQ(texture->regenerate, regenerate_coordinate_diagnostics_texture);
  TextureSheet* sheet = get(texture_sheet_id{"coord_debug"});
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->texture.view(), "coord_debug");
  ASSERT_EQ(sheet->cells.count, 1);
  TextureCell* cell = get(sheet, texture_cell_id{"pattern"});
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->anchor, (vec2{0.5f, 1.0f}));
  for (const Sprite* sprite : {&coord_world_sprite, &coord_window_sprite}) {
    EXPECT_EQ(sprite->texture_sheet.view(), "coord_debug");
    EXPECT_EQ(sprite->texture_cell.view(), "pattern");
    EXPECT_EQ(sprite->size, (vec2{96, 96}));
    EXPECT_FALSE(sprite->maintain_ar);
  }
  ASSERT_EQ(coord_chunk_quads.size(), 6u);
  EXPECT_EQ(coord_chunk_quads[1].st, (vec2{1, 1}));
  EXPECT_EQ(coord_chunk_quads[4].st, (vec2{1, 0}));

  // One frame of the whole overlay, the self-checks silent.
  coordinate_overlay_enabled = true;
  const Assert_Capture reports;
  coordinate_diagnostics_render();
  EXPECT_TRUE(reports.all().empty()) << reports.all().front();
  s32 width = 0, height = 0;
  const std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);
  ASSERT_EQ(height, HEIGHT);

  // The uploaded texels are the painted ones.
  const std::vector<u8> expected = painted();
  const std::vector<u8> texels = texels_of(texture);
  EXPECT_EQ(texels, expected);
  struct Texel {
    s32 x, y;
    u8 r, g, b, a;
  };
  for (const Texel t : {Texel{0, 0, 255, 255, 255, 255}, Texel{63, 63, 255, 255, 255, 255},
                        Texel{2, 2, 180, 40, 40, 255}, Texel{33, 2, 40, 140, 40, 255}, Texel{2, 33, 40, 80, 200, 255},
                        Texel{40, 33, 190, 150, 30, 255}, Texel{31, 20, 255, 255, 255, 255},
                        Texel{25, 38, 255, 255, 255, 255}}) {
    const size_t i = size_t(t.y * 64 + t.x) * 4;
    ASSERT_EQ(texels.size(), expected.size());
    EXPECT_EQ((std::vector<u8>{texels[i], texels[i + 1], texels[i + 2], texels[i + 3]}),
              (std::vector<u8>{t.r, t.g, t.b, t.a}))
        << t.x << "," << t.y;
  }
  ASSERT_EQ(texels.size(), expected.size());
  const size_t not_white = size_t(42 * 64 + 25) * 4;
  EXPECT_NE((std::vector<u8>{texels[not_white], texels[not_white + 1], texels[not_white + 2]}),
            (std::vector<u8>{255, 255, 255}));

  // Each copy is 96 pixels square (1.5 pixels a texel): the world sprite at world (32, 32), the
  // chunk quad at world (160, 0), the window sprite at window (24, 96); world (0, 0) is the
  // view's centre. Samples keep clear of the letters and of the grid's lines.
  struct Copy {
    const char* path;
    s32 x0, y0;
  };
  struct Sample {
    const char* what;
    f32 texel_x, texel_y;
    Seen seen;
  };
  const Copy copies[] = {{"world sprite", 400 + 32, 300 + 32}, {"chunk path", 400 + 160, 300}, {"window sprite", 24, 96}};
  const Sample samples[] = {
      {"top-left quadrant", 10, 24, Seen::RED},      {"top-right quadrant", 53, 24, Seen::GREEN},
      {"bottom-left quadrant", 10, 40, Seen::BLUE},  {"bottom-right quadrant", 53, 40, Seen::ORANGE},
      {"arrow stem", 32, 25, Seen::WHITE},           {"beside the stem, above the head", 25, 25, Seen::RED},
      {"arrow head's widest row", 25.5f, 39.5f, Seen::WHITE},
  };
  for (const Copy& copy : copies) {
    for (const Sample& sample : samples) {
      const s32 x = copy.x0 + s32(sample.texel_x * 1.5f), y = copy.y0 + s32(sample.texel_y * 1.5f);
      const Seen seen = classify(frame, x, y);
      EXPECT_EQ(seen, sample.seen) << copy.path << ": " << sample.what << " at " << x << "," << y << " is "
                                   << name_of(seen);
    }
  }

  // The regenerate procedure uploads the same pixels into the same record.
  destroy_texture(texture);
  EXPECT_FALSE(texture->uploaded);
  ASSERT_TRUE(regenerate_coordinate_diagnostics_texture(texture));
  Dx_Command_List list = begin_commands();
  dx_flush_pending_uploads(list);
  finish(list);
  EXPECT_EQ(texels_of(texture), expected);
}

}  // namespace
}  // namespace coordinate_overlay_gpu_test
