// A plot with two series and a legend drawn by the frame encoder on the test display and read
// back: the series on their rows across the whole plot area and cut off at its edges, the surface
// between them, the legend's swatches in the series' colours and its labels' ink above the plot.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/plot/plot.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"

namespace plot_pixels_test {

constexpr s32 FRAME_WIDTH = 800, FRAME_HEIGHT = 600;

struct Plot_Pixels_Test : Gpu_Text_Test {
  void SetUp() override {
    Gpu_Text_Test::SetUp();
    if (HasFatalFailure()) return;
    install_frame_encoder();
    renderer_set_frame_state(window_, FRAME_WIDTH, FRAME_HEIGHT, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    begin_frame();
    set_default_render_target(nullptr, 0);
    render_clip = {};
  }
  void TearDown() override {
    begin_frame();
    Gpu_Text_Test::TearDown();
    dx_set_frame_encoder({});
  }
};

// The pixel's sRGB red, green and blue (the back buffer is BGRA).
struct Rgb {
  s32 r, g, b;
};
Rgb at(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[static_cast<size_t>(y * FRAME_WIDTH + x) * 4];
  return {p[2], p[1], p[0]};
}
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }
const Rgb RED_PIXEL{255, 0, 0}, BLUE_PIXEL{0, 0, 255}, BLACK_PIXEL{0, 0, 0}, BACKGROUND{71, 171, 169};

// Whether a pixel of the colour lies in column x within two rows of y.
bool colour_near_row(const std::vector<u8>& frame, s32 x, f32 y, Rgb colour) {
  for (s32 row = static_cast<s32>(std::floor(y)) - 2; row <= static_cast<s32>(std::ceil(y)) + 2; row++) {
    if (near(at(frame, x, row), colour)) return true;
  }
  return false;
}

// Near-white pixels (text ink) in [x0, x1) × [y0, y1).
s32 white_ink(const std::vector<u8>& frame, f32 x0, f32 y0, f32 x1, f32 y1) {
  s32 count = 0;
  for (s32 y = static_cast<s32>(y0); y < static_cast<s32>(y1); y++) {
    for (s32 x = static_cast<s32>(x0); x < static_cast<s32>(x1); x++) {
      const Rgb p = at(frame, x, y);
      if (p.r > 230 && p.g > 230 && p.b > 230) count++;
    }
  }
  return count;
}

TEST_F(Plot_Pixels_Test, TwoSeriesAndALegendLandOnTheirPixels) {
  // The red series runs past both ends of the x range: the plot area's clip cuts it off.
  const vec2 red_points[] = {{-5, 25}, {15, 25}};
  const vec2 blue_points[] = {{0, 75}, {10, 75}};
  const PlotSeries series[] = {{red_points, {1, 0, 0, 1}, 3}, {blue_points, {0, 0, 1, 1}, 3}};
  const PlotLegendEntry legend[] = {{{1, 0, 0, 1}, "Price"}, {{0, 0, 1, 1}, "Volume"}};
  Plot plot;
  plot.series = series;
  plot.legend = legend;
  plot.x_max = 10;
  plot.y_max = 100;
  plot.style.surface = {0, 0, 0, 1};
  plot.style.text = {1, 1, 1, 1};
  plot.style.font_pt = 16;
  const vec2 P{100, 100}, S{400, 300};
  render_plot(plot, P, S, {5, 0});

  // Where the parts must be: the legend is one row above the area.
  const f32 px = gpu_text_pixel_size(16, COMMAND_SPACE_SCREEN);
  const GpuTextMetrics line = gpu_text_measure_pixels("", px);
  const f32 price_width = gpu_text_measure_pixels("Price", px).width;
  const f32 volume_width = gpu_text_measure_pixels("Volume", px).width;
  const f32 X = P.x, Y = P.y + line.line_height + 6, W = S.x, H = S.y - line.line_height - 6;
  const f32 red_y = Y + 0.75f * H, blue_y = Y + 0.25f * H;
  const f32 second_x = X + price_width + 8 + 5 + 14;

  s32 width = 0, height = 0;
  const std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_EQ(width, FRAME_WIDTH);
  ASSERT_EQ(height, FRAME_HEIGHT);

  for (s32 x : {static_cast<s32>(X) + 1, static_cast<s32>(X + W / 2), static_cast<s32>(X + W) - 2}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(colour_near_row(frame, x, red_y, RED_PIXEL)) << "the red series across the area";
    EXPECT_TRUE(colour_near_row(frame, x, blue_y, BLUE_PIXEL)) << "the blue series across the area";
  }
  for (s32 x : {static_cast<s32>(X) - 3, static_cast<s32>(X) - 40, static_cast<s32>(X + W) + 2,
                static_cast<s32>(X + W) + 40}) {
    SCOPED_TRACE(x);
    EXPECT_FALSE(colour_near_row(frame, x, red_y, RED_PIXEL)) << "the red series outside the plot area";
    EXPECT_TRUE(near(at(frame, x, static_cast<s32>(red_y)), BACKGROUND));
  }
  EXPECT_TRUE(near(at(frame, static_cast<s32>(X + W / 2), static_cast<s32>(Y + H / 2)), BLACK_PIXEL)) << "surface";
  EXPECT_TRUE(near(at(frame, static_cast<s32>(X + 3), static_cast<s32>(Y + H - 3)), BLACK_PIXEL)) << "surface";
  EXPECT_TRUE(near(at(frame, 50, 50), BACKGROUND));

  const s32 swatch_y = static_cast<s32>(P.y + line.line_height / 2);
  EXPECT_TRUE(near(at(frame, static_cast<s32>(X + 4), swatch_y), RED_PIXEL)) << "the first swatch";
  EXPECT_TRUE(near(at(frame, static_cast<s32>(second_x + 4), swatch_y), BLUE_PIXEL)) << "the second swatch";
  EXPECT_TRUE(near(at(frame, static_cast<s32>(X + 4), swatch_y - 6), BACKGROUND)) << "a swatch is 8 pixels";
  EXPECT_GT(white_ink(frame, X + 13, P.y, X + 13 + price_width, P.y + line.line_height), 20) << "\"Price\"";
  EXPECT_GT(white_ink(frame, second_x + 13, P.y, second_x + 13 + volume_width, P.y + line.line_height), 20)
      << "\"Volume\"";
  EXPECT_EQ(white_ink(frame, X, Y, X + W, Y + H), 0) << "no label inside the plot area";
}

}  // namespace plot_pixels_test
