// Plots as golden command lists: value-to-screen mapping, the plot area left by the label bands
// and the legend, the order of the parts, ticks outside the range, the clip set round the series
// and markers and restored, thick lines, markers and their labels, and the legend's rows. Text is
// measured with the client's real font (opened without a device) so labels sit where they would.
#include "engine/plot/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/renderer/frame/command_list_text.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"

namespace plot_test {

namespace cl = command_list_text;

constexpr vec4 RED{1, 0, 0, 1};
constexpr vec4 BLUE{0, 0, 1, 1};
constexpr RenderOrder LAYER{5, 0};
const PlotStyle STYLE{};  // the defaults

class Plot_Test : public Gpu_Text_Font_Test {
 protected:
  void SetUp() override {
    Gpu_Text_Font_Test::SetUp();
    if (HasFatalFailure()) return;
    saved_frame_state_ = render_frame_state;
    set_ui_scale(1);
    begin_frame();
    render_clip = {};
    render_target_state = {};
  }
  void TearDown() override {
    begin_frame();
    render_clip = {};
    render_frame_state = saved_frame_state_;
    Gpu_Text_Font_Test::TearDown();
  }

  static void set_ui_scale(f32 s) { renderer_set_viewport(800, 600, 1, s); }

  RenderFrameState saved_frame_state_;
};

// The measures a plot lays its text out by, at the default 10 points and UI scale 1.
struct Text_Measures {
  f32 px = 10 * 96.0f / 72.0f;
  f32 line = 0, ascent = 0;
  Text_Measures() {
    const GpuTextMetrics empty = gpu_text_measure_pixels("", px);
    line = empty.line_height;
    ascent = empty.ascent;
  }
  f32 width(std::string_view text) const { return gpu_text_measure_pixels(text, px).width; }
};

void expect_commands(const std::vector<std::string>& want) {
  const std::vector<std::string> got = cl::frame_commands();
  EXPECT_EQ(got, want);
}

TEST(Plot_Mapping, ValuesMapOntoTheAreaAndAnEmptyRangeOntoItsMiddle) {
  struct Case {
    const char* name;
    f32 x_min, x_max, y_min, y_max;
    vec2 value, want;
  };
  // The area at (100, 50), 200 × 80.
  const Case cases[] = {
      {"a quarter along x, 25 of 0..100 is 75 % down", 0, 10, 0, 100, {2.5f, 25}, {150, 110}},
      {"the range's ends are the area's edges, y_max at the top", 0, 10, 0, 100, {10, 100}, {300, 50}},
      {"the lower ends are left and bottom", 0, 10, 0, 100, {0, 0}, {100, 130}},
      {"outside the range is not clamped", 0, 10, 0, 100, {20, 150}, {500, 10}},
      {"an empty x range maps to the middle", 3, 3, 0, 100, {7, 100}, {200, 50}},
      {"an empty y range maps to the middle", 0, 10, 5, 5, {0, 42}, {100, 90}},
      {"a reversed range runs the other way", 10, 0, 100, 0, {2.5f, 25}, {250, 70}},
  };
  const PlotArea area{{100, 50}, {200, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plot plot;
    plot.x_min = c.x_min;
    plot.x_max = c.x_max;
    plot.y_min = c.y_min;
    plot.y_max = c.y_max;
    const vec2 got = plot_to_screen(plot, area, c.value);
    EXPECT_FLOAT_EQ(got.x, c.want.x);
    EXPECT_FLOAT_EQ(got.y, c.want.y);
  }
}

// Without ticks and legend nothing takes room from the rectangle: the surface covers all of it,
// and the series (a default width of 2 is two lines half a pixel either side) and the markers go
// in clipped to it.
TEST_F(Plot_Test, WithoutTicksOrLegendThePlotFillsItsRectangle) {
  const vec2 zigzag[] = {{0, 0}, {5, 100}, {10, 50}};
  const vec2 level[] = {{0, 50}, {10, 50}};
  const PlotSeries series[] = {{zigzag, RED, 1}, {level, BLUE}};
  const PlotMarker markers[] = {{{5, 50}, BLUE, {}}};
  Plot plot;
  plot.series = series;
  plot.markers = markers;
  plot.x_max = 10;
  plot.y_max = 100;
  render_plot(plot, {40, 30}, {200, 100}, LAYER);
  const ClipRect area{40, 30, 200, 100, 1};
  expect_commands({
      cl::quad({40, 30}, {200, 100}, STYLE.surface, LAYER),
      cl::line({40, 130}, {140, 30}, RED, LAYER, area),
      cl::line({140, 30}, {240, 80}, RED, LAYER, area),
      cl::line({40, 79.5f}, {240, 79.5f}, BLUE, LAYER, area),
      cl::line({40, 80.5f}, {240, 80.5f}, BLUE, LAYER, area),
      cl::quad({134, 74}, {12, 12}, STYLE.surface, LAYER, area),
      cl::quad({136, 76}, {8, 8}, BLUE, LAYER, area),
  });
  EXPECT_FALSE(render_clip.enabled) << "the clip in force was not restored";
}

// Every part in the order it is queued: the legend, the surface, each y tick's grid line and
// label (the tick at 150 lies above the area of 0..100 and is drawn there all the same, before the
// clip is set), the x labels centred under their values, the clipped series and marker, and the
// marker's label above it.
TEST_F(Plot_Test, AFullPlotQueuesLegendSurfaceTicksSeriesMarkersAndLabelsInOrder) {
  const Text_Measures t;
  const vec2 rising[] = {{0, 0}, {10, 100}};
  const PlotSeries series[] = {{rising, RED, 1}};
  const PlotMarker markers[] = {{{5, 50}, BLUE, "mid"}};
  const PlotLegendEntry legend[] = {{RED, "Price"}};
  const PlotTick y_ticks[] = {{25, "25"}, {150, "150"}};
  const PlotTick x_ticks[] = {{0, "0"}, {10, "10"}};
  Plot plot;
  plot.series = series;
  plot.markers = markers;
  plot.legend = legend;
  plot.x_max = 10;
  plot.y_max = 100;
  plot.x_ticks = x_ticks;
  plot.y_ticks = y_ticks;
  const vec2 P{20, 10}, S{300, 200};
  render_plot(plot, P, S, LAYER);

  const f32 gap = 6;
  const f32 left_band = gap + std::max(t.width("25"), t.width("150"));
  const f32 legend_height = t.line + gap;
  const f32 X = P.x + left_band, Y = P.y + legend_height;
  const f32 W = S.x - left_band, H = S.y - (t.line + gap) - legend_height;
  const f32 y25 = Y + 0.75f * H, y150 = Y - 0.5f * H;
  const ClipRect area{X, Y, W, H, 1};
  ASSERT_GT(H / 2, 8 + gap + t.line) << "the marker's label must fit above it for this case";
  expect_commands({
      cl::quad({X, P.y + t.line / 2 - 4}, {8, 8}, RED, LAYER),
      cl::text("Price", {X + 13, P.y + t.ascent}, t.px, STYLE.text, LAYER),
      cl::quad({X, Y}, {W, H}, STYLE.surface, LAYER),
      cl::line({X, y25}, {X + W, y25}, STYLE.grid, LAYER),
      cl::text("25", {X - gap - t.width("25"), y25 + t.ascent - t.line / 2}, t.px, STYLE.muted, LAYER),
      cl::line({X, y150}, {X + W, y150}, STYLE.grid, LAYER),
      cl::text("150", {X - gap - t.width("150"), y150 + t.ascent - t.line / 2}, t.px, STYLE.muted, LAYER),
      cl::text("0", {X - t.width("0") / 2, Y + H + gap + t.ascent}, t.px, STYLE.muted, LAYER),
      cl::text("10", {X + W - t.width("10") / 2, Y + H + gap + t.ascent}, t.px, STYLE.muted, LAYER),
      cl::line({X, Y + H}, {X + W, Y}, RED, LAYER, area),
      cl::quad({X + W / 2 - 6, Y + H / 2 - 6}, {12, 12}, STYLE.surface, LAYER, area),
      cl::quad({X + W / 2 - 4, Y + H / 2 - 4}, {8, 8}, BLUE, LAYER, area),
      cl::text("mid", {X + W / 2 - t.width("mid") / 2, Y + H / 2 - 8 - gap - t.line + t.ascent}, t.px, STYLE.text,
               LAYER),
  });
}

// Nothing fails: a series of one point or of a segment without length adds no line, and a
// rectangle with no room left once the bands and the legend are taken draws nothing at all.
TEST_F(Plot_Test, DegenerateInputsDrawNothingBeyondWhatHasRoom) {
  const Text_Measures t;
  const vec2 one[] = {{5, 5}};
  const vec2 still[] = {{5, 5}, {5, 5}};
  const PlotSeries lonely[] = {{one, RED}};
  const PlotSeries no_length[] = {{still, RED}};
  const PlotTick x_ticks[] = {{5, "5"}};
  const PlotLegendEntry legend[] = {{RED, "Price"}};
  struct Case {
    const char* name;
    std::span<const PlotSeries> series;
    std::span<const PlotTick> x_ticks;
    std::span<const PlotLegendEntry> legend;
    vec2 size;
    bool surface;  // only the surface is drawn; otherwise nothing
  };
  const Case cases[] = {
      {"a series of one point", lonely, {}, {}, {100, 100}, true},
      {"a segment of no length", no_length, {}, {}, {100, 100}, true},
      {"no width", lonely, {}, {}, {0, 100}, false},
      {"a negative height", lonely, {}, {}, {100, -1}, false},
      {"the x labels' band takes all the height", lonely, x_ticks, {}, {100, t.line + 6}, false},
      {"the legend takes all the height", lonely, {}, legend, {100, t.line + 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    Plot plot;
    plot.series = c.series;
    plot.x_ticks = c.x_ticks;
    plot.legend = c.legend;
    plot.x_max = plot.y_max = 10;
    render_plot(plot, {10, 10}, c.size, LAYER);
    if (c.surface) {
      expect_commands({cl::quad({10, 10}, c.size, STYLE.surface, LAYER)});
    } else {
      expect_commands({});
    }
    EXPECT_FALSE(render_clip.enabled);
  }
}

// The plot's clip is the area inside the clip in force, never wider; the clip in force comes back
// exactly as it was, even when the intersection is empty.
TEST_F(Plot_Test, TheSeriesClipLiesInsideTheClipInForceWhichIsRestored) {
  struct Case {
    const char* name;
    ClipRect in_force, want;
  };
  // The area is (40, 30) 200 × 100.
  const Case cases[] = {
      {"none in force: the area", {}, {40, 30, 200, 100, 1}},
      {"a disabled one's numbers are ignored", {0, 0, 10, 10, 0}, {40, 30, 200, 100, 1}},
      {"overlapping: the intersection", {100, 0, 500, 60, 1}, {100, 30, 140, 30, 1}},
      {"inside the area: itself", {50, 40, 20, 20, 1}, {50, 40, 20, 20, 1}},
      {"disjoint: empty", {300, 200, 50, 50, 1}, {300, 200, 0, 0, 1}},
  };
  const vec2 level[] = {{0, 5}, {10, 5}};
  const PlotSeries series[] = {{level, RED, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    render_clip = c.in_force;
    Plot plot;
    plot.series = series;
    plot.x_max = plot.y_max = 10;
    render_plot(plot, {40, 30}, {200, 100}, LAYER);
    ASSERT_EQ(render_commands.size(), 2u);
    EXPECT_EQ(cl::of(render_commands[0]), cl::quad({40, 30}, {200, 100}, STYLE.surface, LAYER, c.in_force));
    EXPECT_EQ(cl::of(render_commands[1]), cl::line({40, 80}, {240, 80}, RED, LAYER, c.want));
    EXPECT_EQ(std::vector<f32>({render_clip.x, render_clip.y, render_clip.width, render_clip.height}),
              std::vector<f32>({c.in_force.x, c.in_force.y, c.in_force.width, c.in_force.height}));
    EXPECT_EQ(render_clip.enabled, c.in_force.enabled);
  }
}

// A width rounds to a number of one-pixel lines one pixel apart, centred on the segment along its
// normal (−dy, dx) / length; below 1.5 it is one line.
TEST_F(Plot_Test, ThickLinesAreParallelLinesOnePixelApartCentredOnTheSegment) {
  struct Case {
    const char* name;
    vec2 from, to;
    f32 width;
    std::vector<std::pair<vec2, vec2>> lines;
  };
  const Case cases[] = {
      {"2.5 is three lines at -1, 0 and +1", {10, 20}, {110, 20}, 2.5f,
       {{{10, 19}, {110, 19}}, {{10, 20}, {110, 20}}, {{10, 21}, {110, 21}}}},
      {"2 is two, half a pixel either side", {10, 20}, {110, 20}, 2, {{{10, 19.5f}, {110, 19.5f}}, {{10, 20.5f}, {110, 20.5f}}}},
      {"0.4 is one", {10, 20}, {110, 20}, 0.4f, {{{10, 20}, {110, 20}}}},
      {"1.49 is one", {10, 20}, {110, 20}, 1.49f, {{{10, 20}, {110, 20}}}},
      {"a negative width is one", {10, 20}, {110, 20}, -3, {{{10, 20}, {110, 20}}}},
      {"downward, the normal points to -x", {50, 0}, {50, 40}, 3,
       {{{51, 0}, {51, 40}}, {{50, 0}, {50, 40}}, {{49, 0}, {49, 40}}}},
      {"a diagonal is offset along its normal", {0, 0}, {30, 40}, 2,
       {{{0.4f, -0.3f}, {30.4f, 39.7f}}, {{-0.4f, 0.3f}, {29.6f, 40.3f}}}},
      {"no length is nothing", {7, 7}, {7, 7}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    plot_thick_line(c.from, c.to, RED, c.width, LAYER);
    std::vector<std::string> want;
    for (const auto& [from, to] : c.lines) want.push_back(cl::line(from, to, RED, LAYER));
    expect_commands(want);
  }
}

// A width that is not a number draws one line; one beyond any target's size is bounded instead of
// looping for ever.
TEST_F(Plot_Test, AnUnusableWidthDrawsABoundedNumberOfLines) {
  plot_thick_line({0, 0}, {10, 0}, RED, std::numeric_limits<f32>::quiet_NaN(), LAYER);
  EXPECT_EQ(render_commands.size(), 1u);
  begin_frame();
  plot_thick_line({0, 0}, {10, 0}, RED, std::numeric_limits<f32>::infinity(), LAYER);
  EXPECT_EQ(render_commands.size(), 16384u);
}

// A marker is an 8 × s square over an outline 2 × s wide, both centred on the point.
TEST_F(Plot_Test, MarkersAreOutlinedSquaresScaledByTheUi) {
  struct Case {
    f32 scale;
    vec2 outline_at, outline_size, square_at, square_size;
  };
  const Case cases[] = {{1, {94, 44}, {12, 12}, {96, 46}, {8, 8}}, {2, {88, 38}, {24, 24}, {92, 42}, {16, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    set_ui_scale(c.scale);
    begin_frame();
    plot_render_marker({100, 50}, BLUE, STYLE.surface, LAYER);
    expect_commands({cl::quad(c.outline_at, c.outline_size, STYLE.surface, LAYER),
                     cl::quad(c.square_at, c.square_size, BLUE, LAYER)});
  }
}

// A label sits above its marker unless it would start above the area (then below it), centred on
// the marker but kept within the area's width.
TEST_F(Plot_Test, MarkerLabelsGoBelowNearTheTopAndStayWithinTheWidth) {
  const Text_Measures t;
  const f32 gap = 6;
  const std::string_view label = "peak 120";
  const f32 w = t.width(label);
  // No ticks, no legend: the area is the rectangle (0, 0) 400 × 200; values are pixels.
  struct Case {
    const char* name;
    vec2 at;
    f32 want_x;
    bool below;
  };
  const Case cases[] = {
      {"in the middle: above, centred", {200, 100}, 200 - w / 2, false},
      {"near the top: below", {200, 190}, 200 - w / 2, true},
      // Above, the label's top (its baseline less the ascent) lies at y − 14 − line height.
      {"its top half an ascent above the area: below", {200, 200 - (14 + t.line - t.ascent / 2)}, 200 - w / 2, true},
      {"its top half a pixel inside the area: above", {200, 200 - (14 + t.line + 0.5f)}, 200 - w / 2, false},
      {"near the right edge: ends at the right edge", {398, 100}, 400 - w, false},
      {"near the left edge: starts at the left edge", {2, 100}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    const PlotMarker markers[] = {{c.at, RED, label}};
    Plot plot;
    plot.markers = markers;
    plot.x_max = 400;
    plot.y_max = 200;
    render_plot(plot, {0, 0}, {400, 200}, LAYER);
    const f32 y = 200 - c.at.y;
    const f32 want_y = c.below ? y + 8 + gap + t.ascent : y - 8 - gap - t.line + t.ascent;
    ASSERT_EQ(render_commands.size(), 4u);
    EXPECT_EQ(cl::of(render_commands[3]), cl::text(label, {c.want_x, want_y}, t.px, STYLE.text, LAYER));
  }
}

// The legend wraps to a new row only when the row already holds an entry; its height is its rows
// of line height plus the gap. Swatch 8s, 5s to the label, 14s after an entry.
TEST_F(Plot_Test, LegendEntriesWrapOnlyWhenARowAlreadyHoldsOne) {
  const Text_Measures t;
  const PlotLegendEntry entries[] = {{RED, "Price"}, {BLUE, "Volume"}};
  const f32 w0 = t.width("Price") + 13, w1 = t.width("Volume") + 13;
  const vec2 O{30, 40};
  struct Case {
    const char* name;
    std::span<const PlotLegendEntry> legend;
    f32 width;
    s32 rows;
    f32 second_x;  // of the second entry, from the origin
  };
  const Case cases[] = {
      {"both fit: one row", entries, w0 + 14 + w1, 1, w0 + 14},
      {"each fits alone but not both: two rows", entries, std::max(w0, w1) + 1, 2, 0},
      {"wider than the width, each still takes a row", entries, 1, 2, 0},
      {"one entry wider than the width: one row", std::span(entries, 1), 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plot plot;
    plot.legend = c.legend;
    begin_frame();
    EXPECT_FLOAT_EQ(plot_layout_legend(plot, STYLE, O, c.width, false, LAYER), t.line * c.rows + 6);
    EXPECT_TRUE(render_commands.empty()) << "laid out without drawing";
    EXPECT_FLOAT_EQ(plot_layout_legend(plot, STYLE, O, c.width, true, LAYER), t.line * c.rows + 6);
    std::vector<std::string> want = {
        cl::quad({O.x, O.y + t.line / 2 - 4}, {8, 8}, RED, LAYER),
        cl::text("Price", {O.x + 13, O.y + t.ascent}, t.px, STYLE.text, LAYER),
    };
    if (c.legend.size() == 2) {
      const f32 row_y = O.y + (c.rows == 2 ? t.line : 0);
      want.push_back(cl::quad({O.x + c.second_x, row_y + t.line / 2 - 4}, {8, 8}, BLUE, LAYER));
      want.push_back(cl::text("Volume", {O.x + c.second_x + 13, row_y + t.ascent}, t.px, STYLE.text, LAYER));
    }
    expect_commands(want);
  }
  Plot empty;
  begin_frame();
  EXPECT_EQ(plot_layout_legend(empty, STYLE, O, 100, true, LAYER), 0);
  EXPECT_TRUE(render_commands.empty());
}

// At UI scale 2 the text doubles with the swatch, the gaps and the label gap.
TEST_F(Plot_Test, TheLegendScalesWithTheUi) {
  set_ui_scale(2);
  const f32 px = 10 * 96.0f * 2 / 72.0f;
  const GpuTextMetrics empty = gpu_text_measure_pixels("", px);
  const PlotLegendEntry entries[] = {{RED, "A"}, {BLUE, "B"}};
  Plot plot;
  plot.legend = entries;
  const f32 first = gpu_text_measure_pixels("A", px).width + 16 + 10;
  EXPECT_FLOAT_EQ(plot_layout_legend(plot, STYLE, {0, 0}, 1000, true, LAYER), empty.line_height + 12);
  expect_commands({
      cl::quad({0, empty.line_height / 2 - 8}, {16, 16}, RED, LAYER),
      cl::text("A", {26, empty.ascent}, px, STYLE.text, LAYER),
      cl::quad({first + 28, empty.line_height / 2 - 8}, {16, 16}, BLUE, LAYER),
      cl::text("B", {first + 28 + 26, empty.ascent}, px, STYLE.text, LAYER),
  });
}

}  // namespace plot_test
