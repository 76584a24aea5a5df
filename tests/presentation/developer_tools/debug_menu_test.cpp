// The debug menu bar and its windows, driven through Dear ImGui without a window: the switch,
// the windows' check marks, "Reset World" on the wire at a stand-in server, the terrain
// level-of-detail buttons and "Save Fog Vars" with its log lines.
#include "presentation/developer_tools/debug_menu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "game/world/chunk.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "presentation/developer_tools/tuning_vars.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/world_view/camera.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"
#include "targets/client/calls/call_capture.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

namespace debug_menu_test {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The process-wide state the debug UI reads and writes, as a test found it, put back afterwards.
class Debug_State {
 public:
  ~Debug_State() {
    debug_ui_visible = saved_visible_;
    debug_windows = saved_windows_;
    tilemap.resolved_terrain_lod = saved_lod_[0];
    tilemap.manual_terrain_lod = saved_lod_[1];
    tilemap.auto_terrain_lod = saved_lod_[2];
    tilemap.terrain_lod_auto = saved_lod_auto_;
    frame_clock = saved_clock_;
    camera = saved_camera_;
    fog_of_war = saved_fog_;
    last_frame_stats_snapshot = saved_stats_;
    reset_temporary_storage();
  }

 private:
  bool saved_visible_ = debug_ui_visible;
  Debug_Windows saved_windows_ = debug_windows;
  s32 saved_lod_[3] = {tilemap.resolved_terrain_lod, tilemap.manual_terrain_lod, tilemap.auto_terrain_lod};
  bool saved_lod_auto_ = tilemap.terrain_lod_auto;
  Frame_Clock saved_clock_ = frame_clock;
  Camera saved_camera_ = camera;
  FogOfWar saved_fog_ = fog_of_war;
  Frame_Stats_Snapshot saved_stats_ = last_frame_stats_snapshot;
};

// Mouse driving over whatever a frame draws: items are found by hovering, not by position.
class Imgui_Driver {
 public:
  explicit Imgui_Driver(std::function<void()> draw) : draw_(std::move(draw)) {
    context_ = create_headless_imgui_context(ImVec2(1280, 720));
  }
  ~Imgui_Driver() { ImGui::DestroyContext(context_); }

  void frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw_();
    ImGui::Render();
    reset_temporary_storage();
  }
  void hover(f32 x, f32 y) {
    ImGui::GetIO().MousePos = ImVec2(x, y);
    frame();
  }
  void click_here() {
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    ImGui::GetIO().MouseDown[0] = false;
    frame();
    frame();
  }
  // The distinct hoverable items met along a line through the window `name`, in order, each
  // with the point where it was first hovered. Horizontal lines run through the middle of
  // the window's first row; vertical ones down its left content edge.
  std::vector<ImVec2> items_along(const char* name, bool horizontal) {
    std::vector<ImVec2> points;
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window || !window->Active) return points;
    const ImVec2 pos = window->Pos, size = window->Size;
    ImGuiID last = 0;
    // The bar's entries sit at its left end.
    const f32 step = 3;
    const s32 count = static_cast<s32>((horizontal ? std::min(size.x, 400.0f) : size.y) / step);
    for (s32 i = 0; i < count; i++) {
      const f32 x = horizontal ? pos.x + step * static_cast<f32>(i) : pos.x + GImGui->Style.WindowPadding.x + 4;
      const f32 y = horizontal ? pos.y + ImGui::GetFrameHeight() / 2 : pos.y + step * static_cast<f32>(i);
      hover(x, y);
      const ImGuiID id = GImGui->HoveredId;
      if (id != 0 && id != last) points.push_back(ImVec2(x, y));
      if (id != 0) last = id;
    }
    return points;
  }
  bool window_drawn(const char* name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window && window->Active;
  }

 private:
  std::function<void()> draw_;
  ImGuiContext* context_ = nullptr;
};

// The whole debug UI, over a client logged in to a stand-in server.
class Debug_Menu : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    state_ = std::make_unique<Debug_State>();
    debug_windows = Debug_Windows{};
    debug_ui_visible = true;
    ui_ = std::make_unique<Imgui_Driver>([] { draw_debug_ui(); });
    ui_->frame();
  }
  void TearDown() override {
    ui_.reset();
    state_.reset();
    Client_Calls_Test::TearDown();
  }
  // Chooses the `item`th entry of the bar's `menu`th entry (0-based; -1: the bar entry itself).
  bool choose(size_t menu, s32 item) {
    ui_->hover(-100, -100);
    const std::vector<ImVec2> bar = ui_->items_along("##MainMenuBar", true);
    if (bar.size() != 4) {
      ADD_FAILURE() << "the bar shows " << bar.size() << " entries";
      return false;
    }
    ui_->hover(bar[menu].x, bar[menu].y);
    ui_->click_here();
    if (item < 0) return true;
    const std::vector<ImVec2> items = ui_->items_along("##Menu_00", false);
    if (static_cast<size_t>(item) >= items.size()) {
      ADD_FAILURE() << "the menu shows " << items.size() << " items";
      return false;
    }
    ui_->hover(items[item].x, items[item].y);
    ui_->click_here();
    ui_->hover(-100, -100);
    return true;
  }
  std::vector<std::string> drawn(const std::vector<const char*>& names) {
    std::vector<std::string> out;
    for (const char* name : names)
      if (ui_->window_drawn(name)) out.push_back(name);
    return out;
  }

  std::unique_ptr<Debug_State> state_;
  std::unique_ptr<Imgui_Driver> ui_;
};

const std::vector<const char*> DEBUG_WINDOW_NAMES = {"##MainMenuBar", "World Inspector", "Diagnostics", "Tuning",
                                                     "Game View", "Dear ImGui Metrics/Debugger"};

TEST_F(Debug_Menu, SwitchedOffDrawsNothingAndOnAgainShowsTheSameWindows) {
  // The first time on: the World Inspector alone, with the bar and the game view.
  EXPECT_EQ(drawn(DEBUG_WINDOW_NAMES), (std::vector<std::string>{"##MainMenuBar", "World Inspector", "Game View"}));
  ASSERT_TRUE(choose(0, 2));  // Debug > Tuning
  ASSERT_TRUE(choose(3, 1));  // Engine > ImGui Metrics
  EXPECT_TRUE(debug_windows.tuning);
  EXPECT_TRUE(debug_windows.imgui_metrics);
  const std::vector<std::string> open = {"##MainMenuBar", "World Inspector", "Tuning", "Game View",
                                         "Dear ImGui Metrics/Debugger"};
  EXPECT_EQ(drawn(DEBUG_WINDOW_NAMES), open);

  debug_ui_visible = false;
  const Debug_Windows before = debug_windows;
  ui_->frame();
  EXPECT_TRUE(drawn(DEBUG_WINDOW_NAMES).empty());
  EXPECT_EQ(ImGui::GetDrawData()->CmdListsCount, 0);
  EXPECT_EQ(debug_windows.tuning, before.tuning);
  EXPECT_EQ(debug_windows.world_inspector, before.world_inspector);

  debug_ui_visible = true;
  ui_->frame();
  EXPECT_EQ(drawn(DEBUG_WINDOW_NAMES), open);
}

TEST_F(Debug_Menu, ClosingAWindowClearsItsCheckMark) {
  ASSERT_TRUE(choose(0, 1));  // Debug > Diagnostics
  ASSERT_TRUE(debug_windows.diagnostics);
  // Out from under the others, in front, then its title bar's rightmost button.
  ImGui::SetWindowPos("Diagnostics", ImVec2(700, 300));
  ImGui::SetWindowSize("Diagnostics", ImVec2(400, 300));
  ImGui::SetWindowFocus("Diagnostics");
  ui_->frame();
  ImGuiWindow* window = ImGui::FindWindowByName("Diagnostics");
  ASSERT_NE(window, nullptr);
  bool clicked = false;
  for (f32 x = window->Pos.x + window->Size.x - 4; x > window->Pos.x && !clicked; x -= 2) {
    ui_->hover(x, window->Pos.y + window->TitleBarHeight() / 2);
    if (GImGui->HoveredId != 0) {
      ui_->click_here();
      clicked = true;
    }
  }
  ASSERT_TRUE(clicked);
  EXPECT_FALSE(debug_windows.diagnostics);
  EXPECT_FALSE(ui_->window_drawn("Diagnostics"));
  EXPECT_TRUE(debug_windows.world_inspector);
  // The menu shows it unchecked: choosing it again opens it.
  ASSERT_TRUE(choose(0, 1));
  EXPECT_TRUE(debug_windows.diagnostics);
  EXPECT_TRUE(ui_->window_drawn("Diagnostics"));
}

TEST_F(Debug_Menu, EditorsIsACheckItemOnTheBar) {
  ASSERT_TRUE(choose(2, -1));
  EXPECT_TRUE(debug_windows.editors);
  ASSERT_TRUE(choose(2, -1));
  EXPECT_FALSE(debug_windows.editors);
}

TEST_F(Debug_Menu, ResetWorldSendsOneCallPerChoice) {
  ASSERT_TRUE(choose(1, 0));
  ASSERT_TRUE(choose(1, 0));
  const std::vector<std::string> sent = take_sent(2);
  const std::string reset = client_calls_testing::rpc_head(RPC_CLIENT_ID::DEBUG_CLEAR_WORLD);
  EXPECT_EQ(sent, (std::vector<std::string>{reset, reset}));
}

// One panel alone in a plain window of a context of its own.
class Panel_Driver : public Headless_Panel_Window {
 public:
  explicit Panel_Driver(void (*panel)())
      : Headless_Panel_Window("Panel", ImVec2(900, 700), panel), context_(create_headless_imgui_context(ImVec2(1280, 720))) {}
  ~Panel_Driver() { ImGui::DestroyContext(context_); }

 private:
  ImGuiContext* context_;
};

TEST(DebugTerrainLodPanel, LeavingAutomaticKeepsTheResolvedLevelAndReturnsToAutomatic) {
  Debug_State state;
  tilemap.terrain_lod_auto = true;
  tilemap.resolved_terrain_lod = 3;
  tilemap.auto_terrain_lod = 3;
  tilemap.manual_terrain_lod = 0;
  camera.zoom = 2;
  Panel_Driver panel(debug_terrain_lod_panel);
  const std::string text = panel.frame();
  for (const char* line : {"Resolved terrain LOD: 3", "Auto terrain LOD: 3", "Canonical tile screen px: 64"})
    EXPECT_TRUE(contains(text, line)) << line << " in " << text;
  EXPECT_FALSE(panel.click("Terrain LOD: Manual"));

  ASSERT_TRUE(panel.click("Terrain LOD: Auto"));
  EXPECT_FALSE(tilemap.terrain_lod_auto);
  EXPECT_EQ(tilemap.manual_terrain_lod, 3);
  EXPECT_FALSE(panel.click("Terrain LOD: Auto"));

  // The zoom moves on meanwhile; the manual level stays where automatic selection left it.
  tilemap.resolved_terrain_lod = 3;
  tilemap.auto_terrain_lod = 5;
  ASSERT_TRUE(panel.click("Terrain LOD: Manual"));
  EXPECT_TRUE(tilemap.terrain_lod_auto);
  EXPECT_EQ(tilemap.manual_terrain_lod, 3);
}

TEST(DebugTerrainLodPanel, KResetsTheFrameTimeScale) {
  Debug_State state;
  frame_clock.rate = 0.25;
  Panel_Driver panel(debug_terrain_lod_panel);
  ASSERT_TRUE(panel.click("k := 1.0"));
  EXPECT_EQ(frame_clock.rate, 1.0);
}

TEST(DebugWorldOverviewPanel, FramesAndTimes) {
  Debug_State state;
  last_frame_stats_snapshot = Frame_Stats_Snapshot{59.5f, 30.25f};
  frame_clock.elapsed = 12.5;
  frame_clock.simulated = 12.25;
  struct Case {
    f64 dt;
    const char* instant;
  };
  for (const Case& c : {Case{0.02, "Instant FPS: 50"}, Case{0, "Instant FPS: 0"}, Case{-1, "Instant FPS: 0"}}) {
    frame_clock.dt = c.dt;
    Panel_Driver panel(debug_world_overview_panel);
    const std::string text = panel.frame();
    for (const char* line : {"FPS: 59.5", "1% Low: 30.25", c.instant, "Real time: 12.5", "Game time: 12.25",
                             "Authoritative chunks: ", "Render cache: ", " / 64", "Visible chunks: "})
      EXPECT_TRUE(contains(text, line)) << line << " in " << text;
  }
}

// "Save Fog Vars" in a temporary game root that is also the working directory.
class Save_Fog_Vars : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_.root());
  }
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }

  Debug_State state_;
  Temporary_Game_Root root_;
  std::filesystem::path saved_cwd_;
};

TEST_F(Save_Fog_Vars, AnUnwritableDataFolderLogsTheFailureAndChangesNothing) {
  // A plain file where the data folder should be: no write can succeed, whoever runs the test.
  std::filesystem::remove_all(root_.path("data"));
  std::ofstream(root_.path("data")) << "not a folder";
  fog_of_war.coverage = 0.5f;
  fog_of_war.lightcol = {1.5f, 0.25f, 0, 1};
  const FogOfWar before = fog_of_war;
  Captured_Log log;
  Panel_Driver panel(debug_fog_shader_panel);
  ASSERT_TRUE(panel.click("Save Fog Vars"));
  EXPECT_EQ(log.count_containing("[Error] [Content] Failed to save variable tuning to data/variables.vars."), 1u);
  EXPECT_EQ(log.count_containing("Saved variable tuning"), 0u);
  EXPECT_EQ(fog_of_war.coverage, before.coverage);
  EXPECT_EQ(fog_of_war.scale, before.scale);
  EXPECT_EQ(fog_of_war.lightcol.x, before.lightcol.x);
  EXPECT_EQ(fog_of_war.lightcol.y, before.lightcol.y);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.path("data")));
}

TEST_F(Save_Fog_Vars, AWrittenFileLogsTheSavedLine) {
  // The writer itself is tested with the variables file; here only what the button makes of it.
  ASSERT_TRUE(write_vars_file());
  std::filesystem::remove(root_.path("data/variables.vars"));
  Captured_Log log;
  Panel_Driver panel(debug_fog_shader_panel);
  ASSERT_TRUE(panel.click("Save Fog Vars"));
  EXPECT_EQ(log.count_containing("[Info] [Content] Saved variable tuning to data/variables.vars."), 1u);
  EXPECT_EQ(log.count_containing("Failed to save"), 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.path("data/variables.vars")));
}

}  // namespace debug_menu_test
