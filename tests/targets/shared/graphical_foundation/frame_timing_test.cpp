// The timing panels in a headless Dear ImGui context (no display, no renderer: the font atlas is
// built in memory and the frame's draw data is dropped), read through Dear ImGui's text log and
// driven by the mouse like a player; and the timed frame phases.
#include "targets/shared/graphical_foundation/frame_timing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/renderer/frame/render_commands.h"
#include "imgui.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/headless_imgui.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace frame_timing_testing {

// What Dear ImGui's text log hands to the clipboard: the panel as text, checkboxes as "[x]".
std::string clipboard;

using Panel = void (*)();

struct Panel_Frame {
  ImVec2 start;      // where the panel's first item sits
  ImVec2 last_min;   // the panel's last item
  ImVec2 last_max;
  f32 frame_height;  // of one checkbox
  f32 spacing;       // between two rows
};

class Panel_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = create_headless_imgui_context(ImVec2(1280, 1024));
    ImGuiIO& io = ImGui::GetIO();
    io.LogFilename = nullptr;
    io.DeltaTime = 1.0f / 60.0f;
    io.SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };
    metric_registry_clear_for_testing();
    timed_log_enabled = false;
    set_timed_log_all_samples(false);
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    metric_registry_clear_for_testing();
    timed_log_enabled = false;
    set_timed_log_all_samples(false);
  }

  // One frame with the panel in a window, the mouse at `mouse` with its left button as given.
  Panel_Frame frame(Panel panel, ImVec2 mouse = ImVec2(-1, -1), bool down = false, bool log = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 1000));
    ImGui::Begin("Diagnostics", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
    if (log) ImGui::LogToClipboard();
    Panel_Frame shape;
    shape.start = ImGui::GetCursorScreenPos();
    panel();
    shape.last_min = ImGui::GetItemRectMin();
    shape.last_max = ImGui::GetItemRectMax();
    shape.frame_height = ImGui::GetFrameHeight();
    shape.spacing = ImGui::GetStyle().ItemSpacing.y;
    if (log) ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return shape;
  }
  std::string shown(Panel panel) {
    clipboard.clear();
    frame(panel, ImVec2(-1, -1), false, true);
    return clipboard;
  }
  // Hover, press, release: a click on whatever item is at the point.
  void click(Panel panel, ImVec2 at) {
    frame(panel, at, false);
    frame(panel, at, true);
    frame(panel, at, false);
  }

 private:
  ImGuiContext* context_ = nullptr;
};

// Each text found after the previous one; a failure names the first missing.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "\"" << part << "\" missing or out of order in:\n" << text;
    at = found + part.size();
  }
}

struct Section {
  const char* name;
  u32 bit;
};
constexpr Section SECTIONS[] = {
    {"FONT", Log_Subsystem::FONT},       {"RENDERER", Log_Subsystem::RENDERER},
    {"SHADER", Log_Subsystem::SHADER},   {"NETWORK", Log_Subsystem::NETWORK},
    {"UI", Log_Subsystem::UI},           {"CONTENT", Log_Subsystem::CONTENT},
    {"DATABASE", Log_Subsystem::DATABASE}, {"TASKS", Log_Subsystem::TASKS},
    {"PERF", Log_Subsystem::PERF},       {"ITEMS", Log_Subsystem::ITEMS},
    {"BUILD", Log_Subsystem::BUILD},     {"TEST", Log_Subsystem::TEST},
    {"PATHFINDING", Log_Subsystem::PATHFINDING}, {"AUDIO", Log_Subsystem::AUDIO},
    {"ECONOMY", Log_Subsystem::ECONOMY},
};
constexpr s64 SECTION_COUNT = static_cast<s64>(std::size(SECTIONS));

// The boxes as the text log shows them, in order, each checked when its bit is in the mask.
std::vector<std::string> boxes_for(u32 mask) {
  std::vector<std::string> boxes;
  for (const Section& s : SECTIONS) boxes.push_back(std::string((mask & s.bit) ? "[x] " : "[ ] ") + s.name + "\n");
  return boxes;
}

TEST_F(Panel_Test, LoggingPanelShowsTheSectionMaskAndAClickTogglesOneBit) {
  Captured_Log log(NORMAL);
  project_logger_data.enabled_user_flags = LOG_SUBSYSTEM_DEFAULT;  // 0xEF7F
  std::string text = shown(debug_logging_panel);
  expect_in_order(text, {"Verbose output per subsystem. TASKS and PATHFINDING are off by default",
                         "turning a subsystem off cannot hide a problem."});
  // Only TASKS and PATHFINDING start unchecked.
  std::vector<std::string> expected = boxes_for(LOG_SUBSYSTEM_DEFAULT);
  expected.insert(expected.begin(), "cannot hide a problem.");
  expect_in_order(text, expected);

  // The boxes are rows of equal height: the last one drawn is ECONOMY.
  Panel_Frame shape = frame(debug_logging_panel);
  f32 pitch = (shape.last_max.y - shape.last_min.y) + shape.spacing;
  for (s64 i = 0; i < SECTION_COUNT; i++) {
    const Section& section = SECTIONS[i];
    ImVec2 box(shape.last_min.x + shape.frame_height / 2,
               shape.last_min.y + shape.frame_height / 2 - static_cast<f32>(SECTION_COUNT - 1 - i) * pitch);
    u32 before = project_logger_data.enabled_user_flags;
    click(debug_logging_panel, box);
    EXPECT_EQ(project_logger_data.enabled_user_flags, before ^ section.bit) << "clicking " << section.name;
  }
  // Every box flipped once; the logger's own section is no box and kept its bit.
  EXPECT_EQ(project_logger_data.enabled_user_flags, LOG_SUBSYSTEM_DEFAULT ^ 0x7FFFu);
  expect_in_order(shown(debug_logging_panel), boxes_for(LOG_SUBSYSTEM_DEFAULT ^ 0x7FFFu));

  // RENDERER is now off: its ordinary lines go, its warnings and errors still come through.
  log.clear();
  log_info(Log_Subsystem::RENDERER, "renderer detail");
  log_warning(Log_Subsystem::RENDERER, "renderer warning");
  log_error(Log_Subsystem::RENDERER, "renderer error");
  log_info(Log_Subsystem::TASKS, "tasks detail");
  EXPECT_EQ(log.count_containing("renderer detail"), 0u);
  EXPECT_EQ(log.count_containing("renderer warning"), 1u);
  EXPECT_EQ(log.count_containing("renderer error"), 1u);
  EXPECT_EQ(log.count_containing("tasks detail"), 1u);
}

TEST_F(Panel_Test, PerformancePanelListsTheRegistryAndItsBoxSwitchesPerSampleLines) {
  Captured_Log log(NORMAL);
  Fake_Process_Clock clock(4.0);
  frame_number = 7;
  const Metric_Location update_site("src/targets/shared/graphical_foundation/frame_loop.cpp", 40);
  metric_accumulate(update_site, "main", 1.5, "update");
  metric_accumulate(update_site, "main", 2.5, "update");
  metric_accumulate(Metric_Location("src/targets/shared/graphical_foundation/frame_loop.cpp", 90), "render", 0.25,
                    "build_render_commands");

  std::string text = shown(debug_performance_panel);
  expect_in_order(text, {"[ ] Log every timed() sample to file",
                         "While on, every timed() call appends a [Perf] line to the session log file",
                         "Registered call sites: 2", "| Call site | Avg ms | Max ms | Samples |"});
  // One row per site (in the registry's order): average, maximum, count.
  EXPECT_NE(text.find("| frame_loop.cpp:main:40:update | 2.000 | 2.500 | 2 |"), std::string::npos) << text;
  EXPECT_NE(text.find("| frame_loop.cpp:render:90:build_render_commands | 0.250 | 0.250 | 1 |"), std::string::npos)
      << text;

  // Off: a timed phase only feeds its metric.
  f64 start = seconds_since_init();
  clock.advance_ms(2.25);
  const u32 update_line = __LINE__ + 1;
  frame_timing_record("main", "update", start, perf_elapsed_ms(start));
  EXPECT_TRUE(log.texts().empty());

  Panel_Frame shape = frame(debug_performance_panel);
  const f32 half = shape.frame_height / 2;
  click(debug_performance_panel, ImVec2(shape.start.x + half, shape.start.y + half));
  EXPECT_TRUE(timed_log_enabled);
  EXPECT_TRUE(timed_log_all_samples());  // the engine's timed() scopes follow the box

  start = seconds_since_init();
  clock.advance_ms(12.5);
  const u32 line = __LINE__ + 1;
  frame_timing_record("render", "build_render_commands", start, 12.5);
  std::vector<Captured_Log_Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[Info] [Perf] timed frame=7 t=4.00225 frame_timing_test.cpp:render:" +
                               std::to_string(line) + ":build_render_commands=12.500 ms\n");
  EXPECT_EQ(lines[0].destination_flags, static_cast<u32>(LOG_TO_FILE));

  // Both phases went into the registry, one site each.
  text = shown(debug_performance_panel);
  expect_in_order(text, {"[x] Log every timed() sample to file", "Registered call sites: 4"});
  EXPECT_NE(text.find(":main:" + std::to_string(update_line) + ":update | 2.250 | 2.250 | 1 |"), std::string::npos)
      << text;
  EXPECT_NE(text.find(":render:" + std::to_string(line) + ":build_render_commands | 12.500 | 12.500 | 1 |"),
            std::string::npos)
      << text;
}

// A frame of no measurable time still draws in the frame graph but does not count towards the
// frames per second.
TEST(Frame_Timing, FrameTimesFeedTheStatisticsWhenPositiveAndTheFrameSeriesAlways) {
  frame_stats = Frame_Stats{};
  TimeSeries& series = frame_time_series[FRAME_SERIES_FRAME];
  EXPECT_EQ(series.name, "frame");
  series.head = series.count = 0;
  for (f64 seconds : {0.02, 0.0, 0.02}) frame_timing_add_frame(seconds);
  EXPECT_EQ(frame_stats.count, 2);
  ASSERT_EQ(series.count, 3);
  EXPECT_FLOAT_EQ(series.samples[0], 20.0f);
  EXPECT_FLOAT_EQ(series.samples[1], 0.0f);
  EXPECT_FLOAT_EQ(series.samples[2], 20.0f);

  last_frame_stats_snapshot = {};
  Frame_Stats_Snapshot snapshot = frame_timing_take_snapshot();
  EXPECT_NEAR(snapshot.fps, 50.0f, 0.01);
  EXPECT_NEAR(snapshot.low_fps, 50.0f, 0.01);
  EXPECT_EQ(last_frame_stats_snapshot.fps, snapshot.fps);  // what the panels show
  frame_timing_push(FRAME_SERIES_FRAME_WAIT, 3.5f);
  EXPECT_EQ(frame_time_series[FRAME_SERIES_FRAME_WAIT].max, 3.5f);
  frame_stats = Frame_Stats{};
}

// The title's rate is the frames of about the last second over their time, with one decimal;
// older frames, however slow, no longer count.
TEST(Frame_Timing, TheTitleShowsTheRateOfTheLastSecondWithOneDecimal) {
  auto repeated = [](f64 seconds, s64 times, std::vector<f64> tail = {}) {
    std::vector<f64> frames(static_cast<size_t>(times), seconds);
    frames.insert(frames.end(), tail.begin(), tail.end());
    return frames;
  };
  const struct {
    const char* name;
    std::vector<f64> frames;  // seconds, oldest first
    const char* title;
  } cases[] = {
      {"no frame yet", {}, "Torvane | fps: 0.0"},
      {"steady 60 Hz", repeated(1.0 / 60.0, 200), "Torvane | fps: 60.0"},
      {"a rate between whole numbers", repeated(1.0 / 59.7, 200), "Torvane | fps: 59.7"},
      // 20 frames of 40 ms and 4 of 50 ms make exactly one second: 24 frames in it.
      {"the last second is a mix", repeated(0.04, 20, repeated(0.05, 4)), "Torvane | fps: 24.0"},
      {"a stall over a second ago no longer counts", repeated(0.02, 50, repeated(0.01, 100)),
       "Torvane | fps: 100.0"},
      {"a frame longer than a second is its own rate", repeated(0.01, 50, {2.5}), "Torvane | fps: 0.4"},
      {"three slow frames, the newest two fit the second", {0.6, 0.6, 0.4}, "Torvane | fps: 2.0"},
      {"frames of no measurable time are left out", {0.5, 0.0, 0.5}, "Torvane | fps: 2.0"},
  };
  for (const auto& c : cases) {
    auto stats = std::make_unique<Frame_Stats>();
    for (f64 seconds : c.frames) frame_stats_add(*stats, seconds);
    EXPECT_EQ(frame_rate_title(*stats), c.title) << c.name;
  }
}

// Each overlay that is on draws the four series in their order and colours: the top-right graph
// 240 × 160 at margin (10, 220) on black at 0.6 in layer {5, 20}, then the inset one 148, 64, 64
// and 64 in from the edges on black at 0.85 in layer {5, 40}, all scaled by the UI.
TEST(Frame_Time_Overlays, TheSwitchedOnOverlaysDrawTheFourSeriesWithTheirGeometry) {
  const RenderFrameState saved_state = render_frame_state;
  renderer_set_viewport(1280, 720, 1, 2);
  for (TimeSeries& series : frame_time_series) {
    series.head = series.count = 0;
    push_sample(series, 1);
    push_sample(series, 2);
  }
  struct Drawn {
    RenderOrder layer;
    vec2 position, size;
    f32 alpha;
  };
  const Drawn top_right{{5, 20}, {1280 - 480 - 20, 440}, {480, 320}, 0.6f};
  const Drawn inset{{5, 40}, {296, 128}, {1280 - 424, 720 - 256}, 0.85f};
  struct Case {
    const char* name;
    bool top_right, inset;
    std::vector<Drawn> graphs;
  };
  const Case cases[] = {
      {"both off", false, false, {}},
      {"top right", true, false, {top_right}},
      {"inset", false, true, {inset}},
      {"both, the top-right one first", true, true, {top_right, inset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinate_overlay_enabled = c.top_right;
    frame_graph_inset = c.inset;
    begin_frame();
    render_frame_time_overlays();
    // No GPU text here: a background and one line per series for each graph.
    ASSERT_EQ(render_commands.size(), 5 * c.graphs.size());
    for (size_t g = 0; g < c.graphs.size(); g++) {
      const Drawn& want = c.graphs[g];
      const RenderCommand& background = render_commands[5 * g];
      EXPECT_EQ(background.kind, static_cast<u8>(RenderCommandKind::ColoredQuad));
      EXPECT_EQ(background.order, want.layer);
      EXPECT_EQ(std::vector<f32>({background.colored_quad.position.x, background.colored_quad.position.y,
                                  background.colored_quad.size.x, background.colored_quad.size.y}),
                std::vector<f32>({want.position.x, want.position.y, want.size.x, want.size.y}));
      EXPECT_EQ(std::vector<f32>({background.colored_quad.colour.x, background.colored_quad.colour.w}),
                std::vector<f32>({0, want.alpha}));
      for (s32 series = 0; series < FRAME_SERIES_COUNT; series++) {
        const RenderCommand& line = render_commands[5 * g + 1 + series];
        EXPECT_EQ(line.kind, static_cast<u8>(RenderCommandKind::Line));
        EXPECT_EQ(line.order, want.layer);
        EXPECT_EQ(line.line.colour.y, FRAME_SERIES_COLOURS[series].y);
        EXPECT_EQ(line.line.colour.z, FRAME_SERIES_COLOURS[series].z);
      }
    }
  }
  EXPECT_EQ(FRAME_SERIES_COLOURS[FRAME_SERIES_RENDER_COMMANDS].y, 0.55f);
  EXPECT_EQ(frame_time_series[FRAME_SERIES_FRAME_WAIT].name, "gpu");
  coordinate_overlay_enabled = frame_graph_inset = false;
  for (TimeSeries& series : frame_time_series) series.head = series.count = 0;
  begin_frame();
  render_frame_state = saved_state;
}

}  // namespace frame_timing_testing
