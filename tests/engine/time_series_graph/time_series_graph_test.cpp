// Time-series graphs as golden command lists: the samples all series have in common over the full
// width, one vertical scale from the largest maximum, the graph's own clip, the value and name
// columns left of the graph, and the two placements on the viewport. Text is measured with the
// client's real font (opened without a device).
#include "engine/time_series_graph/time_series_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/frame/command_list_text.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"

namespace time_series_graph_test {

namespace cl = command_list_text;

constexpr vec4 WHITE{0.9f, 0.9f, 0.9f, 1};
constexpr vec4 CYAN{0.3f, 0.8f, 1, 1};
constexpr vec4 BACKGROUND{0, 0, 0, 0.6f};
constexpr RenderOrder LAYER{5, 20};

class Time_Series_Graph_Test : public Gpu_Text_Font_Test {
 protected:
  void SetUp() override {
    Gpu_Text_Font_Test::SetUp();
    if (HasFatalFailure()) return;
    saved_frame_state_ = render_frame_state;
    renderer_set_viewport(800, 600, 1, 1);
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

  RenderFrameState saved_frame_state_;
};

TimeSeries series_of(const char* name, std::initializer_list<f32> samples) {
  TimeSeries series;
  series.name = name;
  for (f32 sample : samples) push_sample(series, sample);
  return series;
}

TimeSeries series_counting_to(const char* name, s64 last) {
  TimeSeries series;
  series.name = name;
  for (s64 i = 1; i <= last; i++) push_sample(series, static_cast<f32>(i));
  return series;
}

// The line commands only, in order.
std::vector<const RenderCommand*> lines() {
  std::vector<const RenderCommand*> out;
  for (const RenderCommand& c : render_commands) {
    if (c.kind == static_cast<u8>(RenderCommandKind::Line)) out.push_back(&c);
  }
  return out;
}

// The 14-point measures the graphs label with, at UI scale `s`.
struct Label_Measures {
  f32 px, line, ascent;
  explicit Label_Measures(f32 s) : px(14 * 96.0f * s / 72.0f) {
    const GpuTextMetrics empty = gpu_text_measure_pixels("", px);
    line = empty.line_height;
    ascent = empty.ascent;
  }
  f32 width(std::string_view text) const { return gpu_text_measure_pixels(text, px).width; }
};

// Series of 256 and of 10 samples: each draws its last 10 over the full width (one line between
// each pair), in the entries' order, scaled 0 … 300 from the bottom edge; then each entry's
// newest value and name, one line apart.
TEST_F(Time_Series_Graph_Test, TheSamplesAllSeriesHaveSpanTheFullWidth) {
  const TimeSeries full = series_counting_to("frame", 300);
  const TimeSeries young = series_counting_to("update", 10);
  const TimeSeriesGraphEntry entries[] = {{full, WHITE}, {young, CYAN}};
  const vec2 P{100, 50}, S{180, 90};
  render_multi_series_graph(entries, P, S, BACKGROUND, 14, LAYER);

  const Label_Measures t(1);
  const ClipRect graph{P.x, P.y, S.x, S.y, 1};
  std::vector<std::string> want = {cl::quad(P, S, BACKGROUND, LAYER)};
  struct Shown {
    f32 oldest;
    vec4 colour;
  };
  for (const Shown& shown : {Shown{291, WHITE}, Shown{1, CYAN}}) {
    for (s32 k = 1; k < 10; k++) {
      const f32 u = shown.oldest + static_cast<f32>(k - 1), v = u + 1;
      want.push_back(cl::line({P.x + static_cast<f32>(k - 1) * 20, P.y + (1 - u / 300) * S.y},
                              {P.x + static_cast<f32>(k) * 20, P.y + (1 - v / 300) * S.y}, shown.colour, LAYER,
                              graph));
    }
  }
  want.push_back(cl::text("300.0", {P.x - 8 - t.width("300.0"), P.y + t.ascent}, t.px, WHITE, LAYER));
  want.push_back(cl::text("frame", {P.x - 58 - t.width("frame"), P.y + t.ascent}, t.px, WHITE, LAYER));
  want.push_back(cl::text("10.0", {P.x - 8 - t.width("10.0"), P.y + t.ascent + t.line}, t.px, CYAN, LAYER));
  want.push_back(cl::text("update", {P.x - 58 - t.width("update"), P.y + t.ascent + t.line}, t.px, CYAN, LAYER));
  EXPECT_EQ(cl::frame_commands(), want);
}

// One scale for all: the largest maximum of the entries, which is the largest sample ever pushed
// (also one since overwritten); a maximum of 0 puts every sample on the bottom edge, against a
// scale of 1.
TEST_F(Time_Series_Graph_Test, AllSeriesShareTheScaleOfTheLargestMaximum) {
  TimeSeries remembered = series_of("", {100});
  for (s32 i = 0; i < 256; i++) push_sample(remembered, 1);
  struct Case {
    const char* name;
    TimeSeries first, second;
    f32 first_from_y, first_to_y;  // of the first series' first line
  };
  // The graph at (0, 10), 100 × 200.
  const Case cases[] = {
      {"a maximum of 0: the bottom edge", series_of("", {0, 0, 0}), series_of("", {0, 0}), 210, 210},
      {"below a maximum of 0 the scale is 1", series_of("", {-1, -0.5f}), series_of("", {0, 0}), 10 + 2 * 200.0f,
       10 + 1.5f * 200},
      {"the other series' larger sample sets the scale", series_of("", {2, 4}), series_of("", {40, 20}),
       10 + (1 - 2.0f / 40) * 200, 10 + (1 - 4.0f / 40) * 200},
      {"an overwritten maximum still scales", remembered, series_of("", {1, 1}), 10 + (1 - 1.0f / 100) * 200,
       10 + (1 - 1.0f / 100) * 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    const TimeSeriesGraphEntry entries[] = {{c.first, WHITE}, {c.second, CYAN}};
    render_multi_series_graph(entries, {0, 10}, {100, 200}, BACKGROUND, 14, LAYER);
    const std::vector<const RenderCommand*> drawn = lines();
    ASSERT_EQ(drawn.size(), 2u) << "two samples in common: one line each";
    EXPECT_FLOAT_EQ(drawn[0]->line.from.y, c.first_from_y);
    EXPECT_FLOAT_EQ(drawn[0]->line.to.y, c.first_to_y);
    EXPECT_FLOAT_EQ(drawn[0]->line.from.x, 0);
    EXPECT_FLOAT_EQ(drawn[0]->line.to.x, 100);
  }
}

TEST_F(Time_Series_Graph_Test, NothingIsDrawnWithoutTwoSamplesInCommon) {
  const TimeSeries full = series_counting_to("frame", 300);
  const TimeSeries one = series_of("one", {5});
  const TimeSeries none = series_of("none", {});
  struct Case {
    const char* name;
    std::vector<TimeSeriesGraphEntry> entries;
  };
  const Case cases[] = {
      {"no entries", {}},
      {"one sample", {{one, WHITE}}},
      {"a full series beside one of one sample", {{full, WHITE}, {one, CYAN}}},
      {"a series without samples", {{none, WHITE}, {full, CYAN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    render_multi_series_graph(c.entries, {0, 0}, {100, 100}, BACKGROUND, 14, LAYER);
    EXPECT_TRUE(render_commands.empty());
  }
}

// The value column prints the newest sample with exactly one decimal, ending 8s left of the graph;
// the name column ends 50s further left. No name, no name label.
TEST_F(Time_Series_Graph_Test, TheNewestValueHasOneDecimalAndTheNameEnds50sLeftOfIt) {
  struct Case {
    const char* name;
    f32 scale;
    f32 newest;
    const char* label;
    const char* series_name;
  };
  const Case cases[] = {
      {"16 reads 16.0", 1, 16, "16.0", "frame"},
      {"at UI scale 2 the columns move out with it", 2, 16, "16.0", "frame"},
      {"rounded to one decimal", 1, 2.26f, "2.3", "render"},
      {"a large value keeps every digit", 1, 1234.56f, "1234.6", "gpu"},
      {"zero", 1, 0, "0.0", "update"},
      {"no name", 1, 7, "7.0", ""},
  };
  const vec2 P{400, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_set_viewport(800, 600, 1, c.scale);
    begin_frame();
    const TimeSeries series = series_of(c.series_name, {3, c.newest});
    const TimeSeriesGraphEntry entries[] = {{series, WHITE}};
    render_multi_series_graph(entries, P, {200, 100}, BACKGROUND, 14, LAYER);
    const Label_Measures t(c.scale);
    std::vector<std::string> want = {
        cl::text(c.label, {P.x - 8 * c.scale - t.width(c.label), P.y + t.ascent}, t.px, WHITE, LAYER)};
    if (*c.series_name) {
      want.push_back(
          cl::text(c.series_name, {P.x - 58 * c.scale - t.width(c.series_name), P.y + t.ascent}, t.px, WHITE, LAYER));
    }
    const std::vector<std::string> all = cl::frame_commands();
    ASSERT_EQ(all.size(), 2 + want.size()) << "background, one line, the labels";
    EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), want);
  }
}

// The lines are clipped to the graph's rectangle, which replaces the clip in force rather than
// narrowing it; the background and the labels keep the clip in force, which comes back after.
TEST_F(Time_Series_Graph_Test, TheLinesTakeTheGraphsOwnClipAndTheClipInForceIsRestored) {
  const ClipRect in_force{0, 0, 50, 50, 1};
  render_clip = in_force;
  const TimeSeries series = series_of("frame", {1, 2});
  const TimeSeriesGraphEntry entries[] = {{series, WHITE}};
  render_multi_series_graph(entries, {100, 100}, {200, 80}, BACKGROUND, 14, LAYER);
  const std::vector<std::string> all = cl::frame_commands();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], cl::quad({100, 100}, {200, 80}, BACKGROUND, LAYER, in_force));
  EXPECT_EQ(all[1], cl::line({100, 140}, {300, 100}, WHITE, LAYER, {100, 100, 200, 80, 1}));
  for (const RenderCommand* label : {&render_commands[2], &render_commands[3]}) {
    EXPECT_EQ(label->kind, static_cast<u8>(RenderCommandKind::GpuText));
    EXPECT_TRUE(label->clip.enabled && label->clip.width == 50);
  }
  EXPECT_TRUE(render_clip.enabled && render_clip.x == 0 && render_clip.width == 50 && render_clip.height == 50);
}

// The placements on a 1280 × 720 viewport at UI scale 1.5, with 14-point labels.
TEST_F(Time_Series_Graph_Test, TopRightAndInsetPlaceTheGraphOnTheScaledViewport) {
  renderer_set_viewport(1280, 720, 1, 1.5f);
  const TimeSeries series = series_of("frame", {1, 2});
  const TimeSeriesGraphEntry entries[] = {{series, WHITE}};
  struct Case {
    const char* name;
    void (*draw)(std::span<const TimeSeriesGraphEntry>);
    vec2 position, size;
  };
  const Case cases[] = {
      {"top right, 240 × 160 at margin (10, 220)",
       [](std::span<const TimeSeriesGraphEntry> e) {
         render_ui_graph_top_right(e, {240, 160}, {10, 220}, BACKGROUND, LAYER);
       },
       {1280 - 360 - 15, 330}, {360, 240}},
      {"inset 148, 64, 64, 64",
       [](std::span<const TimeSeriesGraphEntry> e) { render_ui_graph_inset(e, 148, 64, 64, 64, BACKGROUND, LAYER); },
       {222, 96}, {1280 - 318, 720 - 192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_frame();
    c.draw(std::span<const TimeSeriesGraphEntry>(entries));
    ASSERT_EQ(render_commands.size(), 4u);
    EXPECT_EQ(cl::of(render_commands[0]), cl::quad(c.position, c.size, BACKGROUND, LAYER));
    EXPECT_FLOAT_EQ(render_commands[2].gpu_text.pixel_size, 28);
  }
}

}  // namespace time_series_graph_test
