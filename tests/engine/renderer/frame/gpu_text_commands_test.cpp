// GPU text's front end: points to pixels, the commands text and its shadow queue, and text drawn
// by the frame encoder through the text pipeline and read back.
#include "engine/renderer/frame/gpu_text_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "support/log_capture.h"

namespace gpu_text_commands_test {

struct Scales {
  f32 display, ui;
};

// The frame state's scales for the length of a test.
class Scoped_Scales {
 public:
  explicit Scoped_Scales(Scales scales) : saved_(render_frame_state) {
    render_frame_state.display_scale = scales.display;
    render_frame_state.ui_scale = scales.ui;
  }
  ~Scoped_Scales() { render_frame_state = saved_; }

 private:
  RenderFrameState saved_;
};

// A point is 96 / 72 pixels times the display scale, and in screen space the UI scale too;
// before set-up the line height measured is the pixel size itself.
TEST(Gpu_Text_Points, PointsArePixelsAtTheDisplayScaleAndInScreenSpaceTheUiScale) {
  struct Case {
    const char* name;
    Scales scales;
    u8 space;
    f32 points, pixels;
  };
  const Case cases[] = {
      {"world, scale 1", {1, 1}, COMMAND_SPACE_WORLD, 12, 16},
      {"world, display 1.5", {1.5f, 1}, COMMAND_SPACE_WORLD, 12, 24},
      {"screen, UI 2", {1, 2}, COMMAND_SPACE_SCREEN, 12, 32},
      {"world ignores the UI scale", {1, 2}, COMMAND_SPACE_WORLD, 12, 16},
      {"screen, display 1.5 and UI 2", {1.5f, 2}, COMMAND_SPACE_SCREEN, 12, 48},
      {"a scale of 0 counts as 1", {0, 1}, COMMAND_SPACE_WORLD, 12, 16},
  };
  ASSERT_FALSE(dx_gpu_text_ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scoped_Scales scales(c.scales);
    EXPECT_FLOAT_EQ(gpu_text_pixel_size(c.points, c.space), c.pixels);
    EXPECT_FLOAT_EQ(gpu_text_size(c.points, "Hello", c.space).y, c.pixels);
    EXPECT_FLOAT_EQ(gpu_text_metrics(c.points, "Hello", c.space).ascent, 0.8f * c.pixels);
  }
}

// Text is not queued while GPU text is not set up.
TEST(Gpu_Text_Commands, NothingIsQueuedBeforeSetUp) {
  ASSERT_FALSE(dx_gpu_text_ready());
  begin_frame();
  render_gpu_text_command(16, "Hello", {0, 0}, {1, 1, 1, 1}, COMMAND_SPACE_SCREEN, RENDER_ORDER_Y_SORTED);
  render_gpu_text_baseline(12, "Hello", {0, 0}, {1, 1, 1, 1}, COMMAND_SPACE_SCREEN, true, RENDER_ORDER_Y_SORTED);
  EXPECT_TRUE(render_commands.empty());
}

struct Gpu_Text_Frame_Test : Gpu_Text_Test {
  void SetUp() override {
    Gpu_Text_Test::SetUp();
    if (HasFatalFailure()) return;
    install_frame_encoder();
    renderer_set_frame_state(window_, 800, 600, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    begin_frame();
    set_default_render_target(nullptr, 0);
    render_clip = {};
  }
  void TearDown() override {
    begin_frame();
    Gpu_Text_Test::TearDown();
    dx_set_frame_encoder({});
  }

  std::vector<u8> frame() {
    s32 width = 0, height = 0;
    std::vector<u8> pixels = capture_frame(&width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    begin_frame();
    return pixels;
  }
};

// A shadow is the same text queued first, in opaque black, 3 / 96 of the size in points right and
// down (in screen space times the UI and display scales); both take the pixel size of the points
// and the order, whose y-sorted marker becomes {3, 0} in world space and {5, 0} in screen space.
// The commands keep a view of the caller's bytes.
TEST_F(Gpu_Text_Frame_Test, AShadowIsQueuedFirstInBlackAFractionOfThePointsRightAndDown) {
  struct Case {
    const char* name;
    Scales scales;
    u8 space;
    RenderOrder order, queued_order;
    f32 offset, pixels;
  };
  const Case cases[] = {
      {"12 pt in world space", {1, 1}, COMMAND_SPACE_WORLD, RENDER_ORDER_Y_SORTED, {3, 0}, 0.375f, 16},
      {"display 1.5 leaves a world shadow as it is", {1.5f, 1}, COMMAND_SPACE_WORLD, RENDER_ORDER_Y_SORTED, {3, 0},
       0.375f, 24},
      {"screen space at UI scale 2", {1, 2}, COMMAND_SPACE_SCREEN, RENDER_ORDER_Y_SORTED, {5, 0}, 0.75f, 32},
      {"an order of its own is kept", {1, 1}, COMMAND_SPACE_SCREEN, {7, -2}, {7, -2}, 0.375f, 16},
  };
  const std::string text = "Shadowed";
  const vec4 colour{0.2f, 0.4f, 0.6f, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scoped_Scales scales(c.scales);
    begin_frame();
    render_gpu_text_baseline(12, text, {100, 50}, colour, c.space, true, c.order);
    ASSERT_EQ(render_commands.size(), 2u);
    const RenderCommand& shadow = render_commands[0];
    const RenderCommand& label = render_commands[1];
    for (const RenderCommand* command : {&shadow, &label}) {
      EXPECT_EQ(command->kind, static_cast<u8>(RenderCommandKind::GpuText));
      EXPECT_EQ(command->order, c.queued_order);
      EXPECT_FLOAT_EQ(command->gpu_text.pixel_size, c.pixels);
      EXPECT_EQ(command->gpu_text.space, c.space);
      EXPECT_EQ(command->gpu_text.text.data(), text.data());
      EXPECT_EQ(command->gpu_text.text.size(), text.size());
    }
    EXPECT_FLOAT_EQ(shadow.gpu_text.position.x, 100 + c.offset);
    EXPECT_FLOAT_EQ(shadow.gpu_text.position.y, 50 + c.offset);
    EXPECT_EQ(std::vector<f32>({shadow.gpu_text.colour.x, shadow.gpu_text.colour.y, shadow.gpu_text.colour.z,
                                shadow.gpu_text.colour.w}),
              std::vector<f32>({0, 0, 0, 1}));
    EXPECT_FLOAT_EQ(label.gpu_text.position.x, 100);
    EXPECT_FLOAT_EQ(label.gpu_text.position.y, 50);
    EXPECT_FLOAT_EQ(label.gpu_text.colour.z, 0.6f);
  }
  begin_frame();
  render_gpu_text_baseline(12, "", {0, 0}, colour, COMMAND_SPACE_SCREEN, true, RENDER_ORDER_Y_SORTED);
  render_gpu_text_top_left(12, "", {0, 0}, colour, COMMAND_SPACE_SCREEN, true, RENDER_ORDER_Y_SORTED);
  EXPECT_TRUE(render_commands.empty()) << "empty text queued a command";
}

// Top-left text sits one ascent of the font below the given corner.
TEST_F(Gpu_Text_Frame_Test, TopLeftTextHasItsBaselineOneAscentBelowTheCorner) {
  render_gpu_text_top_left(24, "Hello", {10, 20}, {1, 1, 1, 1}, COMMAND_SPACE_SCREEN, false, RENDER_ORDER_Y_SORTED);
  ASSERT_EQ(render_commands.size(), 1u);
  const GpuTextMetrics line = gpu_text_measure_pixels("", 32);
  EXPECT_GT(line.ascent, 0.8f * 32) << "the font's ascent, not the default";
  EXPECT_FLOAT_EQ(render_commands[0].gpu_text.position.y, 20 + line.ascent);
  EXPECT_FLOAT_EQ(render_commands[0].gpu_text.position.x, 10);
}

const s32 BACKGROUND_GREEN = 171;  // the cleared back buffer's sRGB green

// How far a pixel went from the background toward black, 0 to 1, by its green channel.
f32 ink(const std::vector<u8>& frame, s32 x, s32 y) {
  return static_cast<f32>(BACKGROUND_GREEN - frame[static_cast<size_t>(y * 800 + x) * 4 + 1]) / BACKGROUND_GREEN;
}

// The runs of inked pixels (above 3 %) along a row, each as the ink of its pixels.
std::vector<std::vector<f32>> ink_runs(const std::vector<u8>& frame, s32 y) {
  std::vector<std::vector<f32>> runs;
  std::vector<f32> run;
  for (s32 x = 0; x <= 800; x++) {
    const f32 t = x < 800 ? ink(frame, x, y) : 0;
    if (t > 0.03f) {
      run.push_back(t);
    } else if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
  }
  return runs;
}

// "Hello" in black, read back: its ink lies in the box measuring gives at its baseline, spans most
// of the measured width and sits on the baseline; the stems' edges are crisp. At 64 pixels each
// stem is solid with at most two partly covered pixels on either side; at 16 pixels a stem of about
// one and a half pixels covers at most three.
TEST_F(Gpu_Text_Frame_Test, HelloKeepsItsInkInTheMeasuredBoxWithCrispEdges) {
  struct Case {
    f32 pixels;
    s32 stem_runs;        // ink runs on a row through the stems: H, H, e, e, l, l, o, o
    s32 longest_run;      // at 16 pixels: the widest stem's pixels
    bool solid_stems;     // at 64 pixels
  };
  const Case cases[] = {{16, 7, 3, false}, {64, 7, 0, true}};
  const vec2 origin{20, 200};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixels);
    render_gpu_text_command(c.pixels, "Hello", origin, {0, 0, 0, 1}, COMMAND_SPACE_SCREEN, RENDER_ORDER_Y_SORTED);
    const std::vector<u8> pixels = frame();
    const GpuTextMetrics m = gpu_text_measure_pixels("Hello", c.pixels);
    const f32 left = origin.x - 1, right = origin.x + m.width + 1;
    const f32 top = origin.y - m.ascent - 1, bottom = origin.y + m.descent + 1;
    s32 ink_x0 = 800, ink_x1 = -1, ink_y0 = 600, ink_y1 = -1, outside = 0;
    for (s32 y = 0; y < 600; y++) {
      for (s32 x = 0; x < 800; x++) {
        if (ink(pixels, x, y) <= 0.03f) continue;
        if (x < left || x + 1 > right || y < top || y + 1 > bottom) outside++;
        ink_x0 = std::min(ink_x0, x), ink_x1 = std::max(ink_x1, x + 1);
        ink_y0 = std::min(ink_y0, y), ink_y1 = std::max(ink_y1, y + 1);
      }
    }
    ASSERT_GE(ink_x1, 0) << "no ink";
    EXPECT_EQ(outside, 0);
    EXPECT_GT(ink_x1 - ink_x0, 0.85f * m.width);
    EXPECT_NEAR(ink_y1, origin.y, 1.5f) << "the letters do not stand on the baseline";
    EXPECT_LT(ink_y0, origin.y - 0.6f * c.pixels) << "the ascenders are missing";

    const s32 stem_row = static_cast<s32>(origin.y - std::round(0.15f * c.pixels));
    const std::vector<std::vector<f32>> runs = ink_runs(pixels, stem_row);
    EXPECT_GE(static_cast<s32>(runs.size()), c.stem_runs);
    for (const std::vector<f32>& run : runs) {
      if (c.solid_stems) {
        const s64 partial = std::count_if(run.begin(), run.end(), [](f32 t) { return t < 0.97f; });
        EXPECT_GE(*std::max_element(run.begin(), run.end()), 0.97f);
        EXPECT_LE(partial, 4);
      } else {
        EXPECT_LE(static_cast<s32>(run.size()), c.longest_run);
      }
    }
  }
}

// The text stream holds 8192 vertices: 1365 glyphs (8190 vertices) draw; one more glyph puts it
// over, and all of the frame's text is dropped with the encoder's line while the rest draws.
TEST_F(Gpu_Text_Frame_Test, TextOverItsStreamIsDroppedAloneWhileTheRestDraws) {
  struct Case {
    s32 glyphs;
    bool drawn;
  };
  const std::string filler(1366, 'x');
  for (Case c : {Case{1365, true}, Case{1366, false}}) {
    SCOPED_TRACE(c.glyphs);
    Captured_Log log;
    // A visible word and tiny filler glyphs far below it.
    render_gpu_text_command(64, "Hello", {20, 200}, {0, 0, 0, 1}, COMMAND_SPACE_SCREEN, RENDER_ORDER_Y_SORTED);
    render_gpu_text_command(1, std::string_view(filler).substr(0, static_cast<size_t>(c.glyphs - 5)), {20, 590},
                            {0, 0, 0, 1}, COMMAND_SPACE_SCREEN, RENDER_ORDER_Y_SORTED);
    RenderCommand quad;
    quad.kind = static_cast<u8>(RenderCommandKind::ColoredQuad);
    quad.order = {1, 0};
    quad.colored_quad = {{600, 100}, {50, 50}, {1, 0, 0, 1}};
    append_render_command(quad);
    const std::vector<u8> pixels = frame();
    f32 word_ink = 0;
    for (s32 y = 130; y < 210; y++) {
      for (s32 x = 15; x < 200; x++) word_ink += ink(pixels, x, y);
    }
    const u8* red = &pixels[static_cast<size_t>(125 * 800 + 625) * 4];
    EXPECT_EQ(red[2], 255);
    EXPECT_EQ(red[1], 0);
    const std::string line = tprint("D3D12 gpu_text vertex buffer overflow: % bytes (limit 262144); dropping.",
                                    c.glyphs * 6 * 32);
    if (c.drawn) {
      EXPECT_GT(word_ink, 500);
      EXPECT_EQ(log.count_containing("gpu_text vertex buffer overflow"), 0u);
    } else {
      EXPECT_EQ(word_ink, 0);
      EXPECT_EQ(log.count_containing(line), 1u);
    }
  }
}

}  // namespace gpu_text_commands_test
