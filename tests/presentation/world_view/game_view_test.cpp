// The game view's placement of the game image: the letterbox fit, the viewport it keeps for the
// shell, the target's clear and its blit to the swap chain as the frame's last command, the
// developer window "Game View" (image, too small, target being recreated) and whose the mouse is.
#include "presentation/world_view/game_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/imguiui/imgui_renderer.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/render_target_stand_in.h"
#include "support/headless_imgui.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"

namespace game_view_test {

bool debug_shown = false;

class Game_View_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_metrics_ = window_metrics;
    saved_resolution_ = display_state.current.game_resolution;
    reset_game_view();
    begin_frame();
    render_target_state = {};
    client_hooks = Client_Hooks{};
    install_game_view();
    debug_shown = false;
    game_view_ports.debug_interface_shown = [] { return debug_shown; };
    target_ = stand_in_render_target(1280, 720, RenderTargetFormat::SRGBA8);
    game_view_render_target = &target_;
    set_window(1920, 1200);
    display_state.current.game_resolution = {1280, 720};
  }
  void TearDown() override {
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    game_view_render_target = nullptr;
    game_view_ports = Game_View_Ports{};
    client_hooks = Client_Hooks{};
    render_target_state = {};
    begin_frame();
    reset_game_view();
    client_viewport = Client_Viewport{};
    window_metrics = saved_metrics_;
    display_state.current.game_resolution = saved_resolution_;
  }
  static void set_window(s32 width, s32 height) {
    window_metrics.framebuffer_width = width;
    window_metrics.framebuffer_height = height;
  }
  // One UI pass as the shell runs it: the drawn flag cleared, the developer window, finalize.
  static void ui_pass(const std::function<void()>& before_window = {}) {
    client_hooks.clear_game_view_window_drawn();
    ImGui::NewFrame();
    if (before_window) before_window();
    game_view_window();
    ImGui::Render();
    client_hooks.game_view_finalize_ui_frame();
  }
  // The headless context and a first pass, so the window exists and can be sized.
  void open_debug_window(ImVec2 display = ImVec2(1920, 1200)) {
    create_headless_imgui_context(display);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(0, 0);
    style.WindowBorderSize = 0;
    debug_shown = true;
    ui_pass();
  }
  // The window placed and sized so that its free content area is `area`.
  static void size_content_area(ImVec2 position, ImVec2 area) {
    ImGui::SetWindowPos("Game View", position);
    ImGui::SetWindowSize("Game View", ImVec2(area.x, area.y + ImGui::GetFrameHeight()));
  }
  static const RenderCommand* last_command() { return render_commands.empty() ? nullptr : &render_commands.back(); }

  RenderTarget target_;
  Window_Metrics saved_metrics_;
  Window_Size saved_resolution_;
};

TEST_F(Game_View_Test, TheLetterboxFitScalesTheGameResolutionIntoTheAreaAndCentresIt) {
  struct Case {
    const char* name;
    vec2 game, area, offset, size;
  };
  const Case cases[] = {
      {"same shape", {1280, 720}, {1920, 1080}, {0, 0}, {1920, 1080}},
      {"taller window: bars above and below", {1280, 720}, {1920, 1200}, {0, 60}, {1920, 1080}},
      {"wider window: bars left and right", {1280, 720}, {2000, 720}, {360, 0}, {1280, 720}},
      {"a zero resolution counts as 1 x 1", {0, 0}, {40, 20}, {10, 0}, {20, 20}},
      {"an area below one pixel fits nothing", {1280, 720}, {0.5f, 300}, {0.25f, 150}, {0, 0}},
  };
  for (const Case& c : cases) {
    const Letterbox_Fit fit = letterbox_fit(c.game, c.area);
    EXPECT_EQ(fit.offset, c.offset) << c.name;
    EXPECT_EQ(fit.size, c.size) << c.name;
  }
  const Letterbox_Fit small = letterbox_fit({1280, 720}, {40, 20});
  EXPECT_NEAR(small.size.x, 35.56f, 0.01f);
  EXPECT_EQ(small.size.y, 20);
}

// The debug interface hidden: the viewport is the letterbox over the whole window, the target is
// cleared first and blitted into the swap chain last, and the mouse is always the game's.
TEST_F(Game_View_Test, WithTheDebugInterfaceHiddenTheImageIsBlittedLetterboxedIntoTheWindow) {
  game_view_hovered = true;
  client_hooks.game_view_sync_viewport();
  EXPECT_FALSE(game_view_active);
  EXPECT_FALSE(game_view_hovered);
  EXPECT_EQ(client_viewport.offset, (vec2{0, 60}));
  EXPECT_EQ(client_viewport.size, (vec2{1920, 1080}));
  EXPECT_EQ(client_viewport.canvas, (vec2{1280, 720}));
  EXPECT_TRUE(game_view_wants_game_mouse());

  client_hooks.game_view_begin_render();
  EXPECT_EQ(render_target_state.default_target, &target_);
  EXPECT_EQ(render_target_state.current_target, &target_);
  EXPECT_EQ(render_target_state.default_keep, 1);
  ASSERT_EQ(render_commands.size(), 1u);
  const RenderCommand& clear = render_commands[0];
  EXPECT_EQ(clear.target, &target_);
  EXPECT_EQ(clear.order, (RenderOrder{0, -2000000}));
  const MainVertex& corner = immediate_vertices[static_cast<size_t>(clear.immediate.first)];
  // sRGB (71, 171, 169) in linear.
  EXPECT_NEAR(corner.colour.x, 0.0630f, 0.0005f);
  EXPECT_NEAR(corner.colour.y, 0.4072f, 0.0005f);
  EXPECT_NEAR(corner.colour.z, 0.3968f, 0.0005f);
  EXPECT_EQ(corner.colour.w, 1.0f);

  // The world and the UI draw into the target meanwhile, a clip rectangle set.
  RenderCommand ui;
  ui.order = {4, 2147483647};
  ui.kind = static_cast<u8>(RenderCommandKind::ColoredQuad);
  render_clip = ClipRect{true, 1, 2, 3, 4};
  append_render_command(ui);
  client_hooks.game_view_present_to_swapchain();
  render_clip = ClipRect{};
  ASSERT_EQ(render_commands.size(), 3u);
  renderer_sort_commands();
  const RenderCommand* blit = last_command();
  EXPECT_EQ(blit->kind, static_cast<u8>(RenderCommandKind::RenderTargetQuad));
  EXPECT_EQ(blit->order, (RenderOrder{5, 2147483647}));
  EXPECT_EQ(blit->target, nullptr) << "into the swap chain";
  EXPECT_FALSE(blit->clip.enabled);
  const RenderTargetQuad_Payload& q = blit->render_target_quad;
  EXPECT_EQ(q.source, &target_);
  EXPECT_EQ(q.position, (vec2{0, 60}));
  EXPECT_EQ(q.size, (vec2{1920, 1080}));
  EXPECT_EQ(q.uv0, (vec2{0, 0}));
  EXPECT_EQ(q.uv1, (vec2{1, 1}));
  EXPECT_TRUE(q.colour.x == 1 && q.colour.y == 1 && q.colour.z == 1 && q.colour.w == 1) << "untinted";
  EXPECT_EQ(q.space, COMMAND_SPACE_SCREEN);
}

TEST_F(Game_View_Test, AnImageTheSizeOfTheWindowIsDrawnStraightIntoTheSwapChainUnlessTheWindowShowsIt) {
  struct Case {
    const char* name;
    Window_Size window;
    bool developer_window;
    bool straight;
  };
  const Case cases[] = {
      {"the window's size, debug interface hidden", {1280, 720}, false, true},
      {"a larger window: letterboxed", {1920, 1200}, false, false},
      {"one pixel wider", {1281, 720}, false, false},
      {"the window's size, shown in the developer window", {1280, 720}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_window(c.window.width, c.window.height);
    game_view_drawn = c.developer_window;
    begin_frame();
    render_target_state = {};
    EXPECT_EQ(game_view_straight_to_swapchain(), c.straight);
    client_hooks.game_view_begin_render();
    EXPECT_EQ(render_target_state.default_target, c.straight ? nullptr : &target_);
    EXPECT_EQ(render_target_state.default_keep, 1);
    EXPECT_EQ(render_commands.size(), c.straight ? 0u : 1u) << "the target's clear";
    client_hooks.game_view_present_to_swapchain();
    const bool blitted = !c.straight && !c.developer_window;
    EXPECT_EQ(render_commands.size(), (c.straight ? 0u : 1u) + (blitted ? 1u : 0u)) << "the blit";
  }
}

// While the target is being recreated nothing is cleared or blitted, the frame draws into the
// swap chain and the developer window says so instead of showing an image.
TEST_F(Game_View_Test, WhileTheTargetIsRecreatedTheFrameDrawsIntoTheSwapChainAndTheWindowWaits) {
  open_debug_window();
  size_content_area(ImVec2(100, 100), ImVec2(640, 360));
  target_.srv_gpu_handle = {};
  ASSERT_FALSE(render_target_valid(game_view_render_target));
  std::string logged;
  ImGui::GetIO().SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) += text; };
  ImGui::GetIO().ClipboardUserData = &logged;
  ui_pass([] { ImGui::LogToClipboard(); });
  EXPECT_NE(logged.find("Preparing game view..."), std::string::npos) << logged;
  EXPECT_FALSE(game_view_drawn);
  EXPECT_EQ(game_view_image_size, (vec2{0, 0}));
  EXPECT_FALSE(game_view_active);
  EXPECT_EQ(client_viewport.offset, (vec2{0, 60})) << "the viewport stays on the whole window";

  set_default_render_target(&target_, 0);
  client_hooks.game_view_begin_render();
  EXPECT_EQ(render_target_state.default_target, nullptr);
  EXPECT_EQ(render_target_state.current_target, nullptr);
  client_hooks.game_view_present_to_swapchain();
  EXPECT_TRUE(render_commands.empty());
  EXPECT_TRUE(immediate_vertices.empty());
}

// In the developer window the image follows the window: letterboxed into its content area, the
// viewport on it, no blit; the mouse is the game's only over the image.
TEST_F(Game_View_Test, TheDeveloperWindowShowsTheImageAndTheViewportAndMouseFollowIt) {
  open_debug_window();
  size_content_area(ImVec2(100, 100), ImVec2(640, 400));
  ImGui::GetIO().MousePos = ImVec2(1800, 1100);  // over no window
  ui_pass();
  EXPECT_TRUE(game_view_drawn);
  EXPECT_TRUE(game_view_active);
  const f32 top = 100 + ImGui::GetFrameHeight();
  EXPECT_EQ(game_view_image_pos, (vec2{100, top + 20}));
  EXPECT_EQ(game_view_image_size, (vec2{640, 360}));
  EXPECT_EQ(client_viewport.offset, game_view_image_pos);
  EXPECT_EQ(client_viewport.size, game_view_image_size);
  EXPECT_EQ(client_viewport.canvas, (vec2{1280, 720}));
  EXPECT_TRUE(client_hooks.game_view_in_window());
  EXPECT_TRUE(client_hooks.game_view_image_laid_out());
  EXPECT_FALSE(game_view_wants_game_mouse()) << "outside the image, over no other window";

  // The image is the target's texture over its whole extent.
  bool image_drawn = false;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int n = 0; n < data->CmdListsCount; n++)
    for (const ImDrawCmd& command : data->CmdLists[n]->CmdBuffer)
      image_drawn |= command.TextureId == imgui_render_target_texture(&target_) && command.ElemCount == 6;
  EXPECT_TRUE(image_drawn);

  client_hooks.game_view_present_to_swapchain();
  EXPECT_TRUE(render_commands.empty()) << "the window shows the image: no blit";

  ImGui::GetIO().MousePos = ImVec2(300, top + 200);  // over the image
  ui_pass();
  ui_pass();  // hover is known once the mouse position was seen by a frame
  EXPECT_TRUE(game_view_hovered);
  EXPECT_TRUE(client_hooks.game_view_image_hovered());
  EXPECT_TRUE(game_view_wants_game_mouse());

  // The debug interface hidden: the window is no longer drawn, so the viewport returns to the
  // whole window at the end of the UI pass and the image is blitted again in the same frame.
  debug_shown = false;
  client_hooks.clear_game_view_window_drawn();
  client_hooks.game_view_finalize_ui_frame();
  EXPECT_FALSE(game_view_active);
  EXPECT_FALSE(game_view_hovered);
  EXPECT_EQ(client_viewport.offset, (vec2{0, 60}));
  EXPECT_TRUE(game_view_wants_game_mouse());
  client_hooks.game_view_present_to_swapchain();
  ASSERT_NE(last_command(), nullptr);
  EXPECT_EQ(last_command()->render_target_quad.position, (vec2{0, 60}));
}

// A content area of 40 x 20 fits about 35.6 x 20 of a 16:9 image: below 32, so nothing is drawn,
// the viewport stays on the window and the image goes to the swap chain.
TEST_F(Game_View_Test, AContentAreaTooSmallDrawsNothingAndTheImageIsBlittedToTheSwapChain) {
  open_debug_window();
  size_content_area(ImVec2(100, 100), ImVec2(40, 20));
  ui_pass();
  ui_pass();
  EXPECT_NEAR(game_view_image_size.x, 35.56f, 0.01f);
  EXPECT_EQ(game_view_image_size.y, 20);
  EXPECT_FALSE(game_view_drawn);
  EXPECT_FALSE(game_view_hovered);
  EXPECT_FALSE(game_view_active);
  EXPECT_FALSE(client_hooks.game_view_image_laid_out());
  EXPECT_EQ(client_viewport.offset, (vec2{0, 60}));
  client_hooks.game_view_sync_viewport();
  EXPECT_FALSE(game_view_active) << "the input pass does not follow an image below 32";
  client_hooks.game_view_present_to_swapchain();
  ASSERT_NE(last_command(), nullptr);
  EXPECT_EQ(last_command()->kind, static_cast<u8>(RenderCommandKind::RenderTargetQuad));
  EXPECT_EQ(last_command()->render_target_quad.size, (vec2{1920, 1080}));
}

// The debug interface shown but the image not in its window: Dear ImGui's capture decides.
TEST_F(Game_View_Test, WithoutTheWindowImageTheDebugInterfaceTakesTheMouseItWants) {
  create_headless_imgui_context();
  debug_shown = true;
  ImGui::GetIO().WantCaptureMouse = false;
  EXPECT_TRUE(game_view_wants_game_mouse());
  ImGui::GetIO().WantCaptureMouse = true;
  EXPECT_FALSE(game_view_wants_game_mouse());
  debug_shown = false;
  EXPECT_TRUE(game_view_wants_game_mouse()) << "hidden: always the game's";
}

}  // namespace game_view_test
