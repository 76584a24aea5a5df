// The coordinate overlay on the CPU: the pattern's pixels (quadrants, frame, letters, arrow) for
// the texture's size and for others, the bounds of the rectangle fill, and what one frame of the
// overlay queues: nothing while it is off, the grid over exactly the visible tiles and chunks, the
// axes, the orange triangle and the window cross at the game view's centre.
#include "presentation/diagnostics/coordinate_overlay.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"
#include "presentation/world_view/camera.h"
#include "support/assert_capture.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

namespace coordinate_overlay_test {
namespace {

using Rgba = std::array<u8, 4>;

// Components are compared exactly, with no tolerance, so a command is matched only when it carries
// the very float the expectation spells, such as 0.55f.
bool same_colour(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Reads four bytes from a tightly packed row-major buffer. At width 64, pixel (33, 2) starts at
// byte (2 * 64 + 33) * 4 = 644. Neither x nor y is checked, so callers must stay inside the
// picture.
Rgba pixel(const std::vector<u8>& pixels, s32 width, s32 x, s32 y) {
  const size_t i = size_t(y * width + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

std::vector<u8> pattern(s32 width, s32 height) {
  // The 0xAB fill makes a pixel that the painter leaves alone differ from CLEAR, so the cases
  // outside the quadrants pass only if the painter writes zeros there.
  std::vector<u8> pixels(size_t(width) * size_t(height) * 4, 0xAB);
  fill_coordinate_diagnostics_pixels(pixels, width, height);
  return pixels;
}

constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba RED_QUADRANT{180, 40, 40, 255};
constexpr Rgba GREEN_QUADRANT{40, 140, 40, 255};
constexpr Rgba BLUE_QUADRANT{40, 80, 200, 255};
constexpr Rgba ORANGE_QUADRANT{190, 150, 30, 255};
// Alpha is 0 here, unlike the opaque quadrant colours. It is expected only where a texture larger
// than 64 × 64 extends past the quadrants.
constexpr Rgba CLEAR{0, 0, 0, 0};

struct Pixel_Case {
  const char* what;
  s32 x, y;
  Rgba colour;
};

TEST(Coordinate_Pattern, PixelsOfTheSixtyFourSquarePattern) {
  const std::vector<u8> pixels = pattern(64, 64);
  // Several cases come in pairs that pin a shape's edge: (25, 38) is white and (25, 42) is blue,
  // so the arrow's head must narrow downwards.
  const Pixel_Case cases[] = {
      {"frame top-left", 0, 0, WHITE},
      {"frame bottom-right", 63, 63, WHITE},
      {"top-left quadrant", 2, 2, RED_QUADRANT},
      {"top-right quadrant", 33, 2, GREEN_QUADRANT},
      {"bottom-left quadrant", 2, 33, BLUE_QUADRANT},
      {"bottom-right quadrant", 40, 33, ORANGE_QUADRANT},
      {"arrow stem", 31, 20, WHITE},
      {"arrow head, wide row", 25, 38, WHITE},
      {"beside the narrower head row", 25, 42, BLUE_QUADRANT},
      {"T's bar of TL", 5, 5, WHITE},
      {"under T's bar, beside its stem", 5, 8, RED_QUADRANT},
      {"L's foot of TL", 29, 15, WHITE},
      {"R's leg of TR", 59, 14, WHITE},
      {"inside R's bowl", 53, 8, GREEN_QUADRANT},
      {"B's upper bowl of BL", 12, 50, WHITE},
      {"inside B's bowl", 9, 51, BLUE_QUADRANT},
      {"B of BR", 36, 58, WHITE},
      {"arrow tip", 33, 53, WHITE},
      {"past the tip", 31, 54, BLUE_QUADRANT},
  };
  for (const Pixel_Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pixel(pixels, 64, c.x, c.y), c.colour) << c.x << "," << c.y;
  }
  // The arrow is symmetric about x = 32: no column of it is mirrored away.
  for (s32 y = 16; y < 48; y++)
    for (s32 x = 20; x < 32; x++) {
      // The axis lies between columns 31 and 32, so x pairs with 63 - x: 31 with 32, 20 with 43.
      // Only whiteness is compared, because the quadrant colours on the two sides differ.
      const bool left = pixel(pixels, 64, x, y) == WHITE, right = pixel(pixels, 64, 63 - x, y) == WHITE;
      EXPECT_EQ(left, right) << x << "," << y;
    }
}

TEST(Coordinate_Pattern, OtherSizesKeepQuadrantsLabelsAndArrowWhileTheFrameFollowsTheSize) {
  // 80 × 70: the quadrants and marks stay where they are; the frame runs round 80 × 70.
  const std::vector<u8> pixels = pattern(80, 70);
  // Columns from 64 and rows from 64 are outside the quadrants. Pixel (63, 40) would be frame in a
  // 64-wide pattern but is plain orange here, since the frame's right column has moved to 79.
  const Pixel_Case cases[] = {
      {"top-left quadrant", 2, 2, RED_QUADRANT},
      {"bottom-right quadrant", 40, 33, ORANGE_QUADRANT},
      {"right of the quadrants", 70, 30, CLEAR},
      {"below the quadrants", 10, 66, CLEAR},
      {"frame's right column", 79, 30, WHITE},
      {"frame's bottom row", 40, 69, WHITE},
      {"old right edge is not framed", 63, 40, ORANGE_QUADRANT},
      {"arrow stem", 31, 20, WHITE},
      {"T of TL", 5, 5, WHITE},
  };
  for (const Pixel_Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pixel(pixels, 80, c.x, c.y), c.colour) << c.x << "," << c.y;
  }
}

TEST(Coordinate_Pattern, RectangleFillSkipsNegativeAndOutOfBufferPixelsWithoutRowClipping) {
  struct Case {
    const char* what;
    s32 x, y, w, h;
    std::vector<s32> painted;  // pixel indices of a 4-wide, 10-byte buffer (pixels 0, 1, and half of 2)
  };
  // A pixel's index is y * 4 + x, and it is painted only if all four of its bytes fit. In the
  // second case x runs 1..3: pixel 1 takes bytes 4..7, while pixel 2 would need bytes 8..11 of a
  // 10-byte buffer and is skipped whole.
  const Case cases[] = {
      {"negative row and column skipped", -1, -1, 3, 3, {0, 1}},
      {"past the last whole pixel", 1, 0, 3, 1, {1}},
      {"past the buffer's end", 3, 0, 2, 1, {}},
      {"wholly outside", 0, 5, 2, 2, {}},
      {"empty", 0, 0, 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value 7 is none of the bytes the fill writes (1, 2, 3, 255), so comparing the whole
    // buffer also catches a stray write into bytes 8 and 9, the half pixel.
    std::vector<u8> bytes(10, 7);
    coord_fill_rect(std::span<u8>(bytes.data(), bytes.size()), 4, c.x, c.y, c.w, c.h, 1, 2, 3);
    std::vector<u8> expected(10, 7);
    for (s32 i : c.painted) {
      expected[size_t(i) * 4 + 0] = 1;
      expected[size_t(i) * 4 + 1] = 2;
      expected[size_t(i) * 4 + 2] = 3;
      // Alpha is not an argument of the fill; it writes 255 itself.
      expected[size_t(i) * 4 + 3] = 255;
    }
    EXPECT_EQ(bytes, expected);
  }
  // Row-major without clipping: x 3..4 on a 4-wide buffer paints (3, 0) and (0, 1).
  std::vector<u8> wide(32, 0);
  coord_fill_rect(wide, 4, 3, 0, 2, 1, 9, 9, 9);
  EXPECT_EQ(wide[3 * 4], 9);
  EXPECT_EQ(wide[4 * 4], 9);
  EXPECT_EQ(wide[5 * 4], 0);
  // An empty buffer takes no write.
  fill_coordinate_diagnostics_pixels({}, 64, 64);
}

// The overlay set up without a GPU: its upload fails (logged), so the texture is marked uploaded
// by hand for the sprites to queue; the commands only carry its address.
class Coordinate_Overlay_Frame : public texture_sheet_testing::Texture_Sheet_World {
 protected:
  // The viewport is saved before the ASSERT because TearDown runs even when SetUp fails, and it
  // must have a real value to restore. The texture can be looked up and marked only after
  // init_coordinate_diagnostics has registered it. begin_frame comes after that, as the tests
  // count commands from an empty list.
  void SetUp() override {
    Texture_Sheet_World::SetUp();
    saved_viewport_ = client_viewport;
    client_viewport.canvas = {1920, 1080};
    camera = Camera{};
    render_frame_state.display_scale = 1;
    render_frame_state.ui_scale = 1;
    init_coordinate_diagnostics();
    Texture* texture = get(texture_id{"coord_debug"});
    ASSERT_NE(texture, nullptr);
    texture->uploaded = true;
    begin_frame();
    render_clip = {};
    render_target_state = {};
  }
  // Puts the shared globals back so that later tests don't inherit the overlay's state. The base
  // fixture is torn down last, in the reverse of SetUp's order.
  void TearDown() override {
    coordinate_overlay_enabled = false;
    coord_chunk_quads.clear();
    coord_world_sprite = Sprite{};
    coord_window_sprite = Sprite{};
    client_viewport = saved_viewport_;
    camera = Camera{};
    begin_frame();
    Texture_Sheet_World::TearDown();
  }
  // Keeps queue order, so tests can index the result by position. The space matters as well as the
  // colour: the origin's box and the game view's outline are both opaque white and differ only in
  // space.
  static std::vector<Line_Payload> lines_of(vec4 colour, u8 space) {
    std::vector<Line_Payload> lines;
    for (const RenderCommand& c : render_commands) {
      if (c.kind != u8(RenderCommandKind::Line)) continue;
      // Stands before the colour filter, so every queued line must be on layer 3, whichever colour
      // was asked for.
      EXPECT_EQ(c.order.layer, 3u);
      if (same_colour(c.line.colour, colour) && c.line.space == space) lines.push_back(c.line);
    }
    return lines;
  }
  Client_Viewport saved_viewport_;
};

TEST_F(Coordinate_Overlay_Frame, OffQueuesNothing) {
  coordinate_overlay_enabled = false;
  const Assert_Capture reports;
  coordinate_diagnostics_render();
  EXPECT_TRUE(render_commands.empty());
  EXPECT_TRUE(immediate_vertices.empty());
  EXPECT_TRUE(reports.all().empty());
}

TEST_F(Coordinate_Overlay_Frame, GridCoversTheVisibleTilesAndChunksWithAxesTriangleAndCross) {
  coordinate_overlay_enabled = true;
  const Assert_Capture reports;
  coordinate_diagnostics_render();
  EXPECT_TRUE(reports.all().empty()) << reports.all().front();

  // Camera at the origin, zoom 1, 1920 × 1080: x -960..960, y -540..540.
  const std::vector<Line_Payload> tiles = lines_of({0.25f, 0.25f, 0.25f, 0.55f}, COMMAND_SPACE_WORLD);
  // Tiles are 32 units. Columns run from floor(-960 / 32) = -30 to floor(960 / 32) + 1 = 31, which
  // is 62 lines; rows run from floor(-540 / 32) = -17 to floor(540 / 32) + 1 = 17, which is 35.
  // Columns are queued first, so index 61 is the last column and 62 the first row.
  ASSERT_EQ(tiles.size(), 62u + 35u);  // columns -30..31, rows -17..17
  EXPECT_EQ(tiles.front().from, (vec2{-960, -540}));
  EXPECT_EQ(tiles.front().to, (vec2{-960, 540}));
  EXPECT_EQ(tiles[61].from.x, 992);
  EXPECT_EQ(tiles[62].from, (vec2{-960, -544}));
  EXPECT_EQ(tiles.back().from, (vec2{-960, 544}));
  const std::vector<Line_Payload> chunks = lines_of({1, 1, 1, 0.85f}, COMMAND_SPACE_WORLD);
  // Chunks are 1024 units, so both axes give floor = -1 up to 0 + 1 = 1. Indices 0..2 are columns
  // and 3..5 rows.
  ASSERT_EQ(chunks.size(), 6u);  // columns and rows -1..1
  EXPECT_EQ(chunks[0].from.x, -1024);
  EXPECT_EQ(chunks[2].from.x, 1024);
  EXPECT_EQ(chunks[3].from.y, -1024);

  const std::vector<Line_Payload> x_axis = lines_of({1, 0.2f, 0.2f, 1}, COMMAND_SPACE_WORLD);
  ASSERT_EQ(x_axis.size(), 1u);
  EXPECT_EQ(x_axis[0].from, (vec2{-960, 0}));
  EXPECT_EQ(x_axis[0].to, (vec2{960, 0}));
  const std::vector<Line_Payload> y_axis = lines_of({0.2f, 1, 0.2f, 1}, COMMAND_SPACE_WORLD);
  ASSERT_EQ(y_axis.size(), 1u);
  EXPECT_EQ(y_axis[0].from, (vec2{0, -540}));
  EXPECT_EQ(y_axis[0].to, (vec2{0, 540}));
  // The origin's box in the world, the game view's outline in the window.
  EXPECT_EQ(lines_of({1, 1, 1, 1}, COMMAND_SPACE_WORLD).size(), 4u);
  const std::vector<Line_Payload> outline = lines_of({1, 1, 1, 1}, COMMAND_SPACE_SCREEN);
  ASSERT_EQ(outline.size(), 4u);
  // Edge 1 is the right-hand one, running from top to bottom at the full canvas width.
  EXPECT_EQ(outline[1].from, (vec2{1920, 0}));
  EXPECT_EQ(outline[1].to, (vec2{1920, 1080}));

  // The cross sits where world_to_screen puts the camera.
  const std::vector<Line_Payload> cross = lines_of({1, 1, 0, 1}, COMMAND_SPACE_SCREEN);
  ASSERT_EQ(cross.size(), 2u);
  const vec2 centre = world_to_screen(camera_position());
  EXPECT_NEAR(centre.x, 960, 0.01);
  EXPECT_NEAR(centre.y, 540, 0.01);
  // Each arm reaches 12 pixels from the centre: 960 - 12 = 948 and 960 + 12 = 972.
  EXPECT_EQ(cross[0].from, (vec2{948, 540}));
  EXPECT_EQ(cross[0].to, (vec2{972, 540}));
  EXPECT_EQ(cross[1].from, (vec2{960, 528}));

  // One orange triangle, tip towards -y.
  s64 triangles = 0;
  for (const RenderCommand& c : render_commands) {
    if (c.kind != u8(RenderCommandKind::Immediate)) continue;
    triangles++;
    EXPECT_EQ(c.immediate.primitive, IMMEDIATE_TRIANGLES);
    EXPECT_EQ(c.immediate.space, COMMAND_SPACE_WORLD);
    // Must be fatal: the checks below index the vertices from first on and rely on three being
    // there.
    ASSERT_EQ(c.immediate.count, 3);
    const MainVertex* v = &immediate_vertices[size_t(c.immediate.first)];
    EXPECT_EQ(v[1].position.y, -8);
    // World y grows downwards, so the smaller y of the middle vertex is what makes the triangle
    // point up.
    EXPECT_LT(v[1].position.y, v[0].position.y);
    EXPECT_TRUE(same_colour(v[0].colour, {1, 0.5f, 0, 1}));
  }
  EXPECT_EQ(triangles, 1);

  // The pattern's three paths: two sprites placed by their top-left corners, one chunk quad.
  std::vector<TexturedQuad_Payload> sprites;
  s64 chunk_commands = 0;
  for (const RenderCommand& c : render_commands) {
    if (c.kind == u8(RenderCommandKind::TexturedQuad)) {
      EXPECT_EQ(c.order.layer, 3u);
      sprites.push_back(c.textured_quad);
    }
    if (c.kind == u8(RenderCommandKind::Chunk)) {
      chunk_commands++;
      // Compared by address: the command refers to the list's own storage, so the list must not be
      // cleared or reallocated while the command is still to be used.
      EXPECT_EQ(c.chunk.quads.entries, coord_chunk_quads.data());
    }
  }
  EXPECT_EQ(chunk_commands, 1);
  ASSERT_EQ(sprites.size(), 2u);
  EXPECT_EQ(sprites[0].space, COMMAND_SPACE_WORLD);
  // The payload holds the top-left corner although the pattern cell's anchor is its bottom centre.
  // For a 96-pixel square cornered at (32, 32), that anchor is at (80, 128).
  EXPECT_EQ(sprites[0].position, (vec2{32, 32}));
  EXPECT_EQ(sprites[0].size, (vec2{96, 96}));
  EXPECT_EQ(sprites[0].uv0, (vec2{0, 0}));
  EXPECT_EQ(sprites[0].uv1, (vec2{1, 1}));
  EXPECT_EQ(sprites[1].space, COMMAND_SPACE_SCREEN);
  EXPECT_EQ(sprites[1].position, (vec2{24, 96}));
  EXPECT_EQ(sprites[1].size, (vec2{96, 96}));
}

// Zoom 2 halves the visible extent: 1920 / 2 / 2 = 480 either side of x 1000 and 270 either side
// of y -20. The grid is called directly, so only its own lines are queued.
TEST_F(Coordinate_Overlay_Frame, GridFollowsZoomAndAnOffOriginCamera) {
  camera.pos = {1000, -20, 0};
  camera.zoom = 2;
  coord_render_world_grid();
  // x 520..1480, y -290..250.
  const std::vector<Line_Payload> tiles = lines_of({0.25f, 0.25f, 0.25f, 0.55f}, COMMAND_SPACE_WORLD);
  // Columns 16..47 make 32 lines and rows -10..8 make 19, 51 in all. The first column is at 16 *
  // 32 = 512, just left of the visible edge at 520.
  ASSERT_EQ(tiles.size(), size_t((46 + 1 - 16 + 1) + (7 + 1 - (-10) + 1)));
  EXPECT_EQ(tiles.front().from, (vec2{512, -290}));
  const std::vector<Line_Payload> chunks = lines_of({1, 1, 1, 0.85f}, COMMAND_SPACE_WORLD);
  ASSERT_EQ(chunks.size(), 3u + 3u);  // columns 0..2, rows -1..1
  EXPECT_EQ(chunks[0].from.x, 0);
}

TEST_F(Coordinate_Overlay_Frame, ChunkPathQueuesOneCommandOverTheListItselfAndNothingForAnEmptyList) {
  std::vector<vertex_p2_size2_rot1_st2> quads;
  coord_render_overlay_chunk(quads, texture_sheet_id{"coord_debug"}, COMMAND_SPACE_WORLD);
  EXPECT_TRUE(render_commands.empty());
  // Six vertices are two triangles, one quad, hence the count of 1 below. Their values may all be
  // the same, since only the count and the list's address are checked.
  for (s32 i = 0; i < 6; i++) quads.push_back({{160, 0}, {96, 96}, 0, {0, 0}});
  coord_render_overlay_chunk(quads, texture_sheet_id{"coord_debug"}, COMMAND_SPACE_WORLD);
  ASSERT_EQ(render_commands.size(), 1u);
  const RenderCommand& c = render_commands[0];
  EXPECT_EQ(c.kind, u8(RenderCommandKind::Chunk));
  EXPECT_EQ(c.order.layer, 3u);
  EXPECT_EQ(c.chunk.quads.count, 1);
  EXPECT_EQ(c.chunk.quads.entries, quads.data());
  EXPECT_EQ(c.chunk.sheet_id.text, "coord_debug");
  EXPECT_EQ(c.chunk.alpha, 1.0f);
  EXPECT_EQ(c.chunk.space, COMMAND_SPACE_WORLD);
}

}  // namespace
}  // namespace coordinate_overlay_test
