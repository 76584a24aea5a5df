// The "Coordinates" tab as Dear ImGui's text capture of a headless frame gives it, and the two
// reference conversions beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/world/chunk.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "presentation/diagnostics/coordinates_panel.h"
#include "presentation/world_view/camera.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"
#include "presentation/world_view/game_view.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/window_port.h"

namespace coordinates_panel_test {
namespace {

class Coordinates_Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_camera_ = camera;
    saved_viewport_ = client_viewport;
    saved_input_ = frame_input;
    saved_metrics_ = window_metrics;
    context_ = create_headless_imgui_context(ImVec2(1600, 900));
    init_tilemap();
    init_camera();
    client_viewport.canvas = {1920, 1080};
    client_viewport.offset = {0, 0};
    client_viewport.size = {1920, 1080};
    window_metrics = Window_Metrics{};
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    reset_tilemap_chunk_storage();
    camera = saved_camera_;
    client_viewport = saved_viewport_;
    frame_input = saved_input_;
    window_metrics = saved_metrics_;
  }

  // The mouse over world (-0.5, 40) at camera (0, 0), zoom 1, 1920 x 1080, as the input layer
  // leaves it (its matrix path lands a few millionths off; the exact point keeps the text fixed).
  static void point_mouse_at_world_minus_half_40() {
    frame_input.mouse = {959.5f, 580};
    frame_input.mouse_in_world = {-0.5f, 40};
  }

  // The panel's lines in one frame, separators included as Dear ImGui logs them.
  std::vector<std::string> panel_lines() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1500, 850));
    ImGui::Begin("World Inspector");
    ImGui::LogToBuffer();
    coordinate_diagnostics_panel();
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  Camera saved_camera_;
  Client_Viewport saved_viewport_;
  VirtualInput saved_input_;
  Window_Metrics saved_metrics_;
  ImGuiContext* context_ = nullptr;
  Captured_Log log_;  // get_tile's missing-chunk line
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Camera (0, 0) at zoom 1 over a 1920 x 1080 game with no window: every line in order, the
// camera at the screen centre, the visible corners at ±(960, 540), the two size lines 0 x 0; the
// mouse over world (-0.5, 40) lies on tile (-1, 1), chunk (-1, 0), local tile (31, 1), whose
// chunk is not loaded.
TEST_F(Coordinates_Inspector, ListsEveryLineInOrder) {
  point_mouse_at_world_minus_half_40();
  const std::vector<std::string> lines = panel_lines();
  const std::vector<std::string> expected = {
      "Master: world pixels, +X right, +Y down",
      "Window: top-left origin, +Y down",
      "Game resolution: 1920 x 1080",
      "Presentation: 1920 x 1080 at 0, 0 (hosted: false)",
      "Screen center: 960, 540",
      "Camera world: 0, 0",
      "Camera screen: 960, 540",
      "Zoom: 1",
      "Display ID: -1",
      "Logical size: 0 x 0",
      "Framebuffer size: 0 x 0",
      "UI scaling: 1",
      "DPI scaling: 1",
      "Window pixel density: 1",
      "Effective UI scale: 1",
      "Text: GPU vector font (runtime size)",
      "Mouse game pixels: 959.5, 580",
      "Mouse world matrix: -0.5, 40",
      "Mouse world ref: -0.5, 40",
      "Hovered tile: -1, 1",
      "Hovered chunk/local: -1, 0 / 31, 1",
      "Hovered SimulationUnit: unavailable",
      "Hovered tile type: NONE",
      "Visible world top-left: -960, -540",
      "Visible world bottom-right: 960, 540",
      "F3 toggles visual coordinate overlay.",
  };
  std::vector<std::string> texts;
  size_t separators = 0;
  for (const std::string& line : lines) {
    if (line.find_first_not_of('-') == std::string::npos) {
      separators++;
    } else {
      texts.push_back(line);
    }
  }
  EXPECT_EQ(texts, expected) << joined(lines);
  EXPECT_EQ(separators, 3u) << joined(lines);
}

// The hovered chunk's unit and node once its snapshot end named them; a loaded chunk without a
// unit id is as unavailable as a missing one, and shows no node line.
TEST_F(Coordinates_Inspector, NamesTheHoveredChunksUnitAndNode) {
  point_mouse_at_world_minus_half_40();
  Chunk* chunk = init_chunk(make_chunk_key(-1, 0));
  ASSERT_NE(chunk, nullptr);
  std::vector<std::string> lines = panel_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Hovered SimulationUnit: unavailable"), lines.end()) << joined(lines);
  EXPECT_EQ(joined(lines).find("Simulated by node"), std::string::npos) << joined(lines);

  chunk->debug_unit_id = 77;
  chunk->debug_node_id_count = 6;
  std::memcpy(chunk->debug_node_id, "node-2", 6);
  lines = panel_lines();
  const auto unit = std::find(lines.begin(), lines.end(), "Hovered SimulationUnit: 77");
  ASSERT_NE(unit, lines.end()) << joined(lines);
  ASSERT_NE(unit + 1, lines.end());
  EXPECT_EQ(*(unit + 1), "Simulated by node: node-2");
  EXPECT_EQ(joined(lines).find("unavailable"), std::string::npos) << joined(lines);
}

// A window on SDL2's second display (index 1), its logical and pixel sizes, the scales, and the
// game view hosted in the debug window at an offset.
TEST_F(Coordinates_Inspector, ShowsTheWindowsMetricsAndTheHostedView) {
  const Window_Port saved_port = window_port;
  const Game_View_Ports saved_view_ports = game_view_ports;
  const bool saved_active = game_view_active;
  window_port.exists = [] { return true; };
  window_port.size = [](s32* width, s32* height) { *width = 1280, *height = 720; };
  window_port.size_in_pixels = [](s32* width, s32* height) { *width = 2560, *height = 1440; };
  window_port.display = []() -> u32 { return 2; };
  game_view_ports.debug_interface_shown = [] { return true; };
  game_view_active = true;
  client_viewport.offset = {12, 40};
  client_viewport.size = {960, 540};
  window_metrics.ui_scale = 1.25f;
  window_metrics.display_scale = 2;
  window_metrics.pixel_density = 2;
  const std::vector<std::string> lines = panel_lines();
  window_port = saved_port;
  game_view_ports = saved_view_ports;
  game_view_active = saved_active;
  for (const char* line : {"Presentation: 960 x 540 at 12, 40 (hosted: true)", "Display ID: 1",
                           "Logical size: 1280 x 720", "Framebuffer size: 2560 x 1440", "UI scaling: 1.25",
                           "DPI scaling: 2", "Window pixel density: 2", "Effective UI scale: 2.5"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << joined(lines);
  }
}

// The visible rectangle and the direct screen-to-world formula against the camera's matrix path,
// over cameras off the origin and zooms other than 1.
TEST_F(Coordinates_Inspector, ReferenceConversionsAgreeWithTheCamera) {
  struct Row {
    vec2 camera;
    f32 zoom;
    vec2 resolution;
    vec2 top_left, bottom_right;
  };
  const Row rows[] = {
      {{0, 0}, 1, {1920, 1080}, {-960, -540}, {960, 540}},
      {{100, -50}, 2, {1920, 1080}, {-380, -320}, {580, 220}},
      {{-4096, 2048}, 0.5f, {1280, 720}, {-5376, 1328}, {-2816, 2768}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(tprint("camera %, % zoom % over % x %", row.camera.x, row.camera.y, row.zoom, row.resolution.x,
                        row.resolution.y));
    place_camera(row.camera);
    camera.zoom = row.zoom;
    client_viewport.canvas = row.resolution;
    const World_Rect rect = camera_visible_world_rect();
    EXPECT_FLOAT_EQ(rect.top_left.x, row.top_left.x);
    EXPECT_FLOAT_EQ(rect.top_left.y, row.top_left.y);
    EXPECT_FLOAT_EQ(rect.bottom_right.x, row.bottom_right.x);
    EXPECT_FLOAT_EQ(rect.bottom_right.y, row.bottom_right.y);
    // The view's corners are the rectangle's; any pixel lands where the matrices put it.
    const vec2 origin = screen_to_world_reference({0, 0});
    EXPECT_FLOAT_EQ(origin.x, row.top_left.x);
    EXPECT_FLOAT_EQ(origin.y, row.top_left.y);
    const vec2 far = screen_to_world_reference(row.resolution);
    EXPECT_FLOAT_EQ(far.x, row.bottom_right.x);
    EXPECT_FLOAT_EQ(far.y, row.bottom_right.y);
    for (const vec2 s : {vec2{0, 0}, vec2{13.5f, 700}, vec2{row.resolution.x, 1}}) {
      const vec2 reference = screen_to_world_reference(s);
      const vec2 matrix = screen_to_world(s);
      EXPECT_NEAR(reference.x, matrix.x, 0.01f);
      EXPECT_NEAR(reference.y, matrix.y, 0.01f);
    }
  }
}

}  // namespace
}  // namespace coordinates_panel_test
