// The frame encoder on the test display, through frame submission with the built-in pipelines:
// frames read back show the background of an empty frame, scissored quads, nine-slice borders,
// a rotated quad whose texture turns with it, and world- and screen-space quads where the camera
// and the pass put them. A terrain draw off its six-vertex grid is reported.
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "support/assert_capture.h"
#include "support/picture_pixels/picture_pixels_fixture.h"
#include "support/game_root_fixture.h"

namespace encoder_pixels_test {

// A texture made here must stay alive until the frame that draws it has been captured, so
// textures_ holds it for the whole test and release_extras gives back its GPU side. The frames are
// taken as 800 × 600 throughout, the size the pixel helpers below are written for.
struct Encoder_Pixels_Test : Picture_Pixels_Test {
  // Without graphics there is nothing on the GPU to give back, so the loop is left out. Otherwise
  // the GPU side of each texture goes here, while its Texture object is still owned by textures_.
  void release_extras() override {
    if (!graphics_initialized) return;
    for (std::unique_ptr<Texture>& t : textures_) destroy_texture(t.get());
  }

  // A texture of RGBA8 texels, uploaded with the next frame.
  Texture* texture(s32 width, s32 height, const std::vector<u8>& texels) {
    // Each Texture sits in its own allocation, so a pointer returned earlier, perhaps already held
    // by an appended command, stays valid when textures_ grows and moves its elements.
    Texture* t = textures_.emplace_back(std::make_unique<Texture>()).get();
    t->width = width;
    t->height = height;
    t->channels = 4;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. A failed upload is reported and the test goes on with the pointer.
    EXPECT_TRUE(dx_upload_texture(width, height, texels.data(), t));
    return t;
  }

  // The size checks don't stop the test, and a failed capture may come back empty, so a test
  // checks the returned vector with an ASSERT before it indexes pixels.
  std::vector<u8> frame() {
    s32 width = 0, height = 0;
    std::vector<u8> pixels = capture_frame(&width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    return pixels;
  }

  Temporary_Game_Root root_;  // no data/shaders: the built-ins
  std::vector<std::unique_ptr<Texture>> textures_;
};

const u8 BACKGROUND[3] = {71, 171, 169};  // sRGB, as the back buffer stores it

// The pixel's sRGB red, green and blue (the back buffer is BGRA).
struct Rgb {
  s32 r, g, b;
};
// Rows are 800 pixels of 4 bytes with no padding: pixel (10, 2) is number 1610 and starts at byte
// 6440. The indices go unchecked, so x must stay in 0 to 799, y in 0 to 599, and the frame must be
// a full one.
Rgb at(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[static_cast<size_t>(y * 800 + x) * 4];
  return {p[2], p[1], p[0]};
}
// A channel may be off by one step for rounding: {254, 1, 0} still counts as RED, {253, 0, 0}
// doesn't.
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }
const Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255};
const Rgb BACK{BACKGROUND[0], BACKGROUND[1], BACKGROUND[2]};

// The smallest rectangle [x0, x1) × [y0, y1) holding every pixel of the colour; all zero for none.
struct Box {
  s32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
// GoogleTest finds this by the argument's namespace and uses it to print a Box in a failure. It
// groups the edges by axis, x range first, unlike the field order x0, y0, x1, y1.
void PrintTo(const Box& b, std::ostream* out) {
  *out << "[" << b.x0 << ", " << b.x1 << ") x [" << b.y0 << ", " << b.y1 << ")";
}
// The box starts inside out, so the first hit sets all four edges: a single pixel at (3, 4) gives
// {3, 4, 4, 5}, with the right and bottom edges one past it. The box need not be filled, and one
// stray pixel of the colour is enough to widen it.
Box box_of(const std::vector<u8>& frame, Rgb colour) {
  Box box{800, 600, 0, 0};
  bool any = false;
  for (s32 y = 0; y < 600; y++) {
    for (s32 x = 0; x < 800; x++) {
      if (!near(at(frame, x, y), colour)) continue;
      any = true;
      box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
    }
  }
  // Without the flag, a colour that is nowhere in the frame would give the inside-out start {800,
  // 600, 0, 0} instead of the zero box that the expected values use for nothing.
  return any ? box : Box{};
}

void coloured_quad(vec2 position, vec2 size, vec4 colour) {
  RenderCommand c;
  c.kind = static_cast<u8>(RenderCommandKind::ColoredQuad);
  c.order = {1, 0};
  c.colored_quad = {position, size, colour};
  append_render_command(c);
}

void textured_quad(const Texture* texture, vec2 position, vec2 size, f32 rotation, u8 space) {
  RenderCommand c;
  c.kind = static_cast<u8>(RenderCommandKind::TexturedQuad);
  c.order = {1, 0};
  c.textured_quad.position = position;
  c.textured_quad.size = size;
  c.textured_quad.rotation = rotation;
  // White leaves the texels' colours as they are, so the pixels read back can be compared with the
  // texture's own red, green or blue.
  c.textured_quad.colour = {1, 1, 1, 1};
  c.textured_quad.texture = texture;
  c.textured_quad.uv1 = {1, 1};
  c.textured_quad.space = space;
  append_render_command(c);
}

std::vector<u8> solid(s32 count, const u8 rgba[4]) {
  std::vector<u8> out;
  for (s32 i = 0; i < count; i++) out.insert(out.end(), rgba, rgba + 4);
  return out;
}

TEST_F(Encoder_Pixels_Test, AnEmptyFrameIsTheBackgroundColourEverywhere) {
  std::vector<u8> pixels = frame();
  // This one is fatal: a shorter vector would send the reads below past its end.
  ASSERT_EQ(pixels.size(), 800u * 600u * 4u);
  s32 wrong = 0;
  // Every seventh pixel both ways is sampled, 115 columns by 86 rows. Counting the misses gives
  // one failure in place of thousands.
  for (s32 y = 0; y < 600; y += 7) {
    for (s32 x = 0; x < 800; x += 7) wrong += !near(at(pixels, x, y), BACK);
  }
  EXPECT_EQ(wrong, 0);
  Rgb corner = at(pixels, 0, 0);
  EXPECT_NEAR(corner.r, 71, 1);
  EXPECT_NEAR(corner.g, 171, 1);
  EXPECT_NEAR(corner.b, 169, 1);
}

struct Scissor_Case {
  const char* name;
  ClipRect clip;
  Box red;
};

TEST_F(Encoder_Pixels_Test, AClipRectangleLimitsADrawToItsPartOfThePass) {
  // The rectangle runs from x, y to x + width, y + height and is cut to the pass: -10 + 50 ends at
  // 40. Fractions are dropped after the sum, not before: 100.7 + 30.6 = 131.3 ends at 131, where
  // truncated parts would have ended at 130. In the same way 200.2 + 20.5 = 220.7 ends at 220.
  const Scissor_Case cases[] = {
      {"off the top left", {-10, -10, 50, 50, 1}, {0, 0, 40, 40}},
      {"off the bottom right", {790, 590, 50, 50, 1}, {790, 590, 800, 600}},
      {"wholly outside: nothing", {900, 0, 10, 10, 1}, {}},
      {"disabled: the whole pass", {5, 5, 1, 1, 0}, {0, 0, 800, 600}},
      {"fractions truncate", {100.7f, 200.2f, 30.6f, 20.5f, 1}, {100, 200, 131, 220}},
  };
  for (const Scissor_Case& c : cases) {
    // Starts an empty command list, so a case doesn't draw the quads of the one before it.
    begin_frame();
    render_clip = c.clip;
    // The quad covers the whole pass, which leaves the clip as the one thing that shapes the red
    // box.
    coloured_quad({0, 0}, {800, 600}, {1, 0, 0, 1});
    // The command took its clip when it was appended, so the global can be put back before the
    // frame is encoded.
    render_clip = {};
    std::vector<u8> pixels = frame();
    ASSERT_FALSE(pixels.empty()) << c.name;
    EXPECT_EQ(box_of(pixels, RED), c.red) << c.name;
  }
}

TEST_F(Encoder_Pixels_Test, NineSlicePanelsKeepTheirBordersAtEveryWidth) {
  // 8 × 8: a 2-texel red frame around green.
  std::vector<u8> texels(8 * 8 * 4);
  for (s32 y = 0; y < 8; y++) {
    for (s32 x = 0; x < 8; x++) {
      // Texels 0, 1, 6 and 7 on either axis belong to the frame, which leaves a 4 × 4 green
      // centre. Blue is never written and stays 0 from the vector's zero fill.
      const bool border = x < 2 || x >= 6 || y < 2 || y >= 6;
      u8* p = &texels[static_cast<size_t>(y * 8 + x) * 4];
      p[0] = border ? 255 : 0;
      p[1] = border ? 0 : 255;
      p[3] = 255;
    }
  }
  Texture t;
  t.name = "frame_texture";
  t.width = t.height = 8;
  t.channels = 4;
  ASSERT_TRUE(dx_upload_texture(8, 8, texels.data(), &t));
  ASSERT_NE(register_texture(t), nullptr);  // the registry owns it now
  TextureCell cell;
  cell.name = string_view_of("frame");
  TextureSheet sheet;
  sheet.name = string_view_of("ui");
  sheet.texture = string_view_of("frame_texture");
  sheet.cells = array_view(&cell, 1);
  ASSERT_NE(register_texture_sheet(sheet), nullptr);

  struct Panel_Case {
    vec2 position, size;
  };
  // A small, a wide and a tall panel, placed with gaps between them: the background sample two
  // pixels right of each, at x 112, 332 and 462, must not land on a neighbour.
  const Panel_Case panels[] = {{{10, 10}, {100, 60}}, {{10, 100}, {320, 60}}, {{400, 10}, {60, 200}}};
  for (const Panel_Case& p : panels) {
    RenderCommand c;
    c.kind = static_cast<u8>(RenderCommandKind::Panel);
    c.order = {5, 0};
    c.panel.position = p.position;
    c.panel.size = p.size;
    c.panel.tint = {1, 1, 1, 1};
    c.panel.sheet_id = {"ui"};
    c.panel.cell_id = {"frame"};
    // The outer 2 texels of the cell are drawn 12 pixels wide, whatever the size of the panel.
    c.panel.ninepatchtextureinset = 2;
    c.panel.ninepatchedgesize = 12;
    append_render_command(c);
  }
  std::vector<u8> pixels = frame();
  ASSERT_FALSE(pixels.empty());
  for (const Panel_Case& p : panels) {
    // Across the middle row and down the middle column: 12 red pixels at each edge, green between.
    const s32 x0 = static_cast<s32>(p.position.x), y0 = static_cast<s32>(p.position.y);
    const s32 w = static_cast<s32>(p.size.x), h = static_cast<s32>(p.size.y);
    // Two borders of 12 make 24 red pixels on a line. A plainly stretched texture would show half
    // of each line red, 160 pixels of the 320-wide panel. The tolerance of 2 leaves room for
    // blended pixels where red meets green.
    s32 red_row = 0, red_column = 0;
    for (s32 x = x0; x < x0 + w; x++) red_row += at(pixels, x, y0 + h / 2).r > 128;
    for (s32 y = y0; y < y0 + h; y++) red_column += at(pixels, x0 + w / 2, y).r > 128;
    EXPECT_NEAR(red_row, 24, 2) << "panel " << w << " x " << h;
    EXPECT_NEAR(red_column, 24, 2) << "panel " << w << " x " << h;
    EXPECT_TRUE(near(at(pixels, x0 + 2, y0 + h / 2), RED)) << w;
    EXPECT_TRUE(near(at(pixels, x0 + w / 2, y0 + h / 2), GREEN)) << w;
    EXPECT_TRUE(near(at(pixels, x0 + w + 2, y0 + h / 2), BACK)) << w;
  }
}

TEST_F(Encoder_Pixels_Test, ARotatedQuadTurnsClockwiseWithItsTexture) {
  // 2 × 1: red left, green right.
  const Texture* t = texture(2, 1, {255, 0, 0, 255, 0, 255, 0, 255});
  // 200 × 40 about its centre (400, 220); a quarter turn stands it up with red on top.
  textured_quad(t, {300, 200}, {200, 40}, std::numbers::pi_v<f32> / 2, COMMAND_SPACE_SCREEN);
  std::vector<u8> pixels = frame();
  ASSERT_FALSE(pixels.empty());
  // Unturned, the quad spans x 300 to 500 and y 200 to 240. Turned about (400, 220) it spans x 380
  // to 420 and y 120 to 320, and its left half becomes the top one. That the colours meet sharply
  // at y 220 also shows that the two texels aren't blended, as a linear filter would do over the
  // middle half.
  EXPECT_EQ(box_of(pixels, RED), (Box{380, 120, 420, 220}));
  EXPECT_EQ(box_of(pixels, GREEN), (Box{380, 220, 420, 320}));
  EXPECT_TRUE(near(at(pixels, 310, 220), BACK));  // where the unturned quad was
}

struct Space_Case {
  const char* name;
  u8 space;
  vec2 position, size;
  Box expected;
};

TEST_F(Encoder_Pixels_Test, WorldQuadsFollowTheCameraAndScreenQuadsThePass) {
  // Camera at (100, 50), zoom 2: world (100, 50) is the window's centre (400, 300).
  renderer_set_frame_state(window_, 800, 600, 1, 1, {0, 0}, {100, 50, 0}, 2, 0, 0.5f, 0);
  const u8 red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
  const Texture* red_texture = texture(1, 1, solid(1, red));
  const Texture* blue_texture = texture(1, 1, solid(1, blue));
  // A world point lands at (world - camera) × 2 + (400, 300): (110, 60) goes to (420, 320), and 10
  // × 5 becomes 20 × 10 pixels. (40, 20) goes to 400 - 120 = 280 and 300 - 60 = 240.
  const Space_Case cases[] = {
      {"world: 10 × 5 world pixels at (110, 60)", COMMAND_SPACE_WORLD, {110, 60}, {10, 5}, {420, 320, 440, 330}},
      {"world: left of and above the camera", COMMAND_SPACE_WORLD, {40, 20}, {10, 10}, {280, 240, 300, 260}},
      {"screen: pixels of the pass, zoom ignored", COMMAND_SPACE_SCREEN, {100, 100}, {20, 10}, {100, 100, 120, 110}},
  };
  for (const Space_Case& c : cases) {
    begin_frame();
    textured_quad(c.space == COMMAND_SPACE_WORLD ? red_texture : blue_texture, c.position, c.size, 0, c.space);
    std::vector<u8> pixels = frame();
    ASSERT_FALSE(pixels.empty()) << c.name;
    EXPECT_EQ(box_of(pixels, c.space == COMMAND_SPACE_WORLD ? RED : BLUE), c.expected) << c.name;
  }
}

// Draws one terrain group at a chosen first vertex over the frame's swap-chain pass.
s32 terrain_first = 0;
// The hook passes nothing but the command list, so the test hands the first vertex over through
// terrain_first.
void draw_terrain_group(Dx_Command_List list) {
  const Uniforms u = dx_make_uniforms(COMMAND_SPACE_SCREEN, 800, 600, 1, 1);
  dx_set_scissor(list, ClipRect{}, 800, 600);
  rhi_draw_group(list, dx_pipelines.pso_chunk, &u, sizeof u, dx_renderer.white_texture._.gpu_handle,
                 static_cast<u8>(VertexSource::TERRAIN), DX_TOPOLOGY_TRIANGLE_LIST, terrain_first, 6);
}

TEST_F(Encoder_Pixels_Test, ATerrainGroupOffItsSixVertexGridFailsItsAssertion) {
  Assert_Capture asserts;
  dx_set_imgui_renderer(draw_terrain_group);
  // Vertex 6 starts the second quad and is accepted, while 3 falls in the middle of the first.
  // With both frames submitted, the single report expected below must come from the 3.
  for (s32 first : {6, 3}) {
    terrain_first = first;
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  }
  ASSERT_TRUE(dx_flush_gpu());
  std::vector<std::string> reports = asserts.all();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Terrain draw group vertex_start 3 is not a multiple of 6.");
}

}  // namespace encoder_pixels_test
