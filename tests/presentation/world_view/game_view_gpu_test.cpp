// The game view on the test display (offscreen target, frames read back from the swap chain):
// with the debug interface hidden the image lands letterboxed in the window; shown, the "Game
// View" window draws the same target through Dear ImGui's back end and nothing is blitted.
#include <gtest/gtest.h>

#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/imguiui/imgui_renderer.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/shader.h"
#include "imgui.h"
#include "presentation/world_view/game_view.h"
#include "support/game_root_fixture.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"

namespace game_view_gpu_test {

constexpr s32 WIDTH = 800, HEIGHT = 600;
// A wide game resolution: in an 800 × 600 window it fits 800 × 300 at (0, 150).
constexpr s32 GAME_WIDTH = 320, GAME_HEIGHT = 120;

struct Rgb {
  int r, g, b;
};
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }
std::ostream& operator<<(std::ostream& out, Rgb c) { return out << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

const Rgb RED{255, 0, 0}, BLUE{0, 0, 255};
const Rgb SWAP_CHAIN_CLEAR{71, 171, 169};

bool debug_shown = false;

struct Game_View_Gpu : Graphics_Test {
  void SetUp() override {
    saved_metrics_ = window_metrics;
    saved_resolution_ = display_state.current.game_resolution;
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    bring_up_renderer_with_pipelines();
    if (HasFatalFailure()) return;
    install_frame_encoder();
    install_render_target_ports();
    create_engine_render_targets(GAME_WIDTH, GAME_HEIGHT);
    window_metrics.framebuffer_width = WIDTH;
    window_metrics.framebuffer_height = HEIGHT;
    display_state.current.game_resolution = {GAME_WIDTH, GAME_HEIGHT};
    reset_game_view();
    game_view_ports.debug_interface_shown = [] { return debug_shown; };
    debug_shown = false;
    render_clip = {};
  }
  void TearDown() override {
    if (imgui_up_) ImGui_ImplDX12_Shutdown();
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    dx_set_frame_encoder({});
    begin_frame();
    if (graphics_initialized) {
      graphics_wait_idle();
      destroy_managed_render_targets(false);
      dx_release_pipelines();
    }
    render_target_ports = Render_Target_Ports{};
    game_view_ports = Game_View_Ports{};
    reset_game_view();
    dx_batch_free(frame_batch);
    deinit_shader_manager();
    window_metrics = saved_metrics_;
    display_state.current.game_resolution = saved_resolution_;
    Graphics_Test::TearDown();
  }

  // The frame's commands as the shell builds them: the game view first, a world of a blue
  // ground with a red left quarter, the game view last.
  void build_frame() {
    renderer_set_frame_state(window_, GAME_WIDTH, GAME_HEIGHT, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    begin_frame();
    game_view_begin_render();
    render_quad({0, 0}, {GAME_WIDTH, GAME_HEIGHT}, {0, 0, 1, 1}, {1, 0});
    render_quad({0, 0}, {GAME_WIDTH / 4, GAME_HEIGHT}, {1, 0, 0, 1}, {2, 0});
    game_view_present_to_swapchain();
  }
  Rgb at(const std::vector<u8>& bgra, int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 4;
    if (i + 3 >= bgra.size()) return {-1, -1, -1};
    return {bgra[i + 2], bgra[i + 1], bgra[i]};
  }

  Temporary_Game_Root root_;  // no data/shaders: the built-ins
  Window_Metrics saved_metrics_;
  Window_Size saved_resolution_;
  bool imgui_up_ = false;
  s32 width_ = 0, height_ = 0;
};

TEST_F(Game_View_Gpu, TheImageLandsLetterboxedInTheSwapChainOrInTheDeveloperWindow) {
  ASSERT_TRUE(render_target_valid(game_view_render_target));
  build_frame();
  ASSERT_EQ(render_commands.back().kind, static_cast<u8>(RenderCommandKind::RenderTargetQuad));
  std::vector<u8> frame = capture_frame(&width_, &height_);
  ASSERT_EQ(width_, WIDTH);
  ASSERT_EQ(height_, HEIGHT);
  struct Probe {
    int x, y;
    Rgb expected;
  };
  // 2.5 window pixels per game pixel: the red quarter is x 0..199, the image rows 150..449.
  const Probe letterboxed[] = {
      {400, 149, SWAP_CHAIN_CLEAR}, {400, 151, BLUE}, {400, 448, BLUE}, {400, 450, SWAP_CHAIN_CLEAR},
      {0, 300, RED},                {197, 300, RED},  {202, 300, BLUE}, {799, 300, BLUE},
      {10, 10, SWAP_CHAIN_CLEAR},   {790, 590, SWAP_CHAIN_CLEAR},
  };
  for (const Probe& p : letterboxed) {
    EXPECT_PRED2(near, at(frame, p.x, p.y), p.expected) << "full window at (" << p.x << ", " << p.y << "): "
                                                        << at(frame, p.x, p.y);
  }

  // The debug interface shown: the "Game View" window draws the target, sized so its content
  // area is the game resolution doubled, and the swap chain gets no blit.
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(WIDTH, HEIGHT);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::GetStyle().WindowPadding = ImVec2(0, 0);
  ImGui::GetStyle().WindowBorderSize = 0;
  ASSERT_TRUE(renderer_imgui_init());
  imgui_up_ = true;
  debug_shown = true;
  const ImVec2 window_pos(100, 100);
  for (int i = 0; i < 3; i++) {
    game_view_drawn = false;
    ImGui_ImplDX12_NewFrame();
    ImGui::NewFrame();
    game_view_window();
    if (i == 0) {
      ImGui::SetWindowPos("Game View", window_pos);
      ImGui::SetWindowSize("Game View", ImVec2(2 * GAME_WIDTH, 2 * GAME_HEIGHT + ImGui::GetFrameHeight()));
    }
    ImGui::Render();
    game_view_finalize_ui_frame();
    build_frame();
    if (i < 2) {
      ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    } else {
      EXPECT_TRUE(game_view_drawn);
      EXPECT_TRUE(game_view_active);
      EXPECT_NE(render_commands.back().kind, static_cast<u8>(RenderCommandKind::RenderTargetQuad));
      frame = capture_frame(&width_, &height_);
    }
  }
  const int left = static_cast<int>(game_view_image_pos.x), top = static_cast<int>(game_view_image_pos.y);
  EXPECT_EQ(left, 100);
  EXPECT_EQ(game_view_image_size, (vec2{2 * GAME_WIDTH, 2 * GAME_HEIGHT}));
  const Probe windowed[] = {
      {left + 10, top + 120, RED},   {left + 150, top + 120, RED},         {left + 170, top + 120, BLUE},
      {left + 630, top + 5, BLUE},   {left + 630, top + 234, BLUE},        {400, 500, SWAP_CHAIN_CLEAR},
      {50, 300, SWAP_CHAIN_CLEAR},
  };
  for (const Probe& p : windowed) {
    EXPECT_PRED2(near, at(frame, p.x, p.y), p.expected) << "in the window at (" << p.x << ", " << p.y << "): "
                                                        << at(frame, p.x, p.y);
  }
}

}  // namespace game_view_gpu_test
