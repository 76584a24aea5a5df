// The main menu's picture as render commands, measured with the client's real font: the backdrop
// over the whole canvas, the title centred at 128 px, and the status word by the connection's
// state on the credit line's baseline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"
#include "engine/socket/socket.h"
#include "presentation/screens/main_menu.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"

namespace {

constexpr f32 W = 800, H = 600;

// Builds just enough of the renderer for mainmenu_render() to record its commands: a viewport, the
// font from the base class and a one-cell backdrop sheet. The tests read the commands and never
// look at pixels.
class Main_Menu_Render : public Gpu_Text_Font_Test {
 protected:
  void SetUp() override {
    Gpu_Text_Font_Test::SetUp();
    if (HasFatalFailure()) return;
    // Display settings, game state and session are globals shared with other tests; the settings
    // are put back from this copy, the other two are reset in TearDown().
    saved_display_ = display_state;
    display_state.current.game_resolution = {s32(W), s32(H)};
    renderer_set_viewport(s32(W), s32(H), 1, 1);
    asset_fallback_reset();
    init_texture_manager();
    Texture texture;
    // The texture is marked as uploaded without any pixels, which is enough because only the
    // recorded commands are examined. Its name must equal the one given to backdrop_ below.
    texture.name = texture.path = "backdrop_texture";
    texture.width = texture.height = 64;
    texture.channels = 4;
    texture.uploaded = true;
    register_texture(texture);
    // One cell spanning the whole texture, from (0, 0) to (1, 1).
    backdrop_.cell(texture_sheet_testing::cell_of("0", {0, 0}, {1, 1}));
    ASSERT_NE(backdrop_.registered(), nullptr);
    init_screen_sprites(1, 1);
    game_state = GAME_STATE::MAINMENU;
    client_session = Client_Session{};
  }
  void TearDown() override {
    // Starting a new frame empties the command list, so no recorded command outlives the sheets
    // and textures released next. The sheets go before the textures they name.
    begin_frame();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    display_state = saved_display_;
    game_state = GAME_STATE::LOADING;
    client_session = Client_Session{};
    renderer_set_viewport(1, 1, 1, 1);
    Gpu_Text_Font_Test::TearDown();
  }
  // The frame's texts in their own colour (the shadows, drawn black first, left out).
  std::vector<GpuText_Payload> texts() {
    // A shadow is black, so its red is 0 and the test on colour.x drops it. The order of drawing
    // is kept, and the tests index into it: title first, then the status word if there is one,
    // then the credit.
    std::vector<GpuText_Payload> out;
    for (const RenderCommand& c : render_commands)
      if (static_cast<RenderCommandKind>(c.kind) == RenderCommandKind::GpuText && c.gpu_text.colour.x > 0)
        out.push_back(c.gpu_text);
    return out;
  }

  Display_State saved_display_;
  texture_sheet_testing::Sheet_Builder backdrop_{"velmarune", "backdrop_texture"};
};

TEST_F(Main_Menu_Render, TheStatusWordFollowsTheConnection) {
  struct Row {
    const char* name;
    GAME_STATE state;
    // When false the session gets a null peer, and the row's peer_state plays no part.
    bool peer;
    Socket_Peer_State peer_state;
    std::string word;  // empty: none
  };
  // The first row shows that the CONNECTING game state outranks a peer that is already connected.
  // A missing peer also reads as "Connecting", and a peer on its way out gives no word.
  const Row rows[] = {
      {"connecting state", GAME_STATE::CONNECTING, true, Socket_Peer_State::CONNECTED, "Connecting"},
      {"no connection", GAME_STATE::MAINMENU, false, Socket_Peer_State::CONNECTED, "Connecting"},
      {"disconnected", GAME_STATE::MAINMENU, true, Socket_Peer_State::DISCONNECTED, "Disconnected"},
      {"connecting", GAME_STATE::MAINMENU, true, Socket_Peer_State::CONNECTING, "Connecting"},
      {"connected", GAME_STATE::MAINMENU, true, Socket_Peer_State::CONNECTED, "Connected"},
      {"disconnecting", GAME_STATE::MAINMENU, true, Socket_Peer_State::DISCONNECTING, ""},
  };
  Socket_Peer peer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    game_state = row.state;
    peer.state = row.peer_state;
    client_session.server_peer = row.peer ? &peer : nullptr;
    // Each row needs an empty command list, since the backdrop is expected at its front and the
    // texts are counted exactly.
    begin_frame();
    mainmenu_render();

    ASSERT_GE(render_commands.size(), 1u);
    const RenderCommand& backdrop = render_commands.front();
    ASSERT_EQ(static_cast<RenderCommandKind>(backdrop.kind), RenderCommandKind::TexturedQuad);
    EXPECT_EQ(backdrop.textured_quad.position, (vec2{0, 0}));
    EXPECT_EQ(backdrop.textured_quad.size, (vec2{W, H}));

    const std::vector<GpuText_Payload> drawn = texts();
    ASSERT_EQ(drawn.size(), row.word.empty() ? 2u : 3u);
    const GpuText_Payload& title = drawn[0];
    EXPECT_EQ(title.text, "Torvane");
    EXPECT_FLOAT_EQ(title.pixel_size, 128);
    // The metrics are asked for at size 96 while the command carries 128 pixels: 96 × 4 / 3 = 128.
    const GpuTextMetrics title_metrics = gpu_text_metrics(96, "Torvane", COMMAND_SPACE_SCREEN);
    // position.x is the left edge, so adding half the measured width must give the canvas centre,
    // 400.
    EXPECT_NEAR(title.position.x + title_metrics.width / 2, W / 2, 0.5f) << "centred";
    // The title sits one line height above a fifth of the canvas height, 0.2 × 600 = 120.
    EXPECT_NEAR(title.position.y, 0.2f * H - title_metrics.line_height, 0.5f);

    const GpuText_Payload& credit = drawn.back();
    EXPECT_EQ(credit.text, MAINMENU_CREDIT);
    EXPECT_FLOAT_EQ(credit.position.x, 5);
    EXPECT_FLOAT_EQ(credit.position.y, H - 10);
    // Without a word drawn[1] is the credit itself, so the status checks have nothing to look at.
    if (row.word.empty()) continue;
    const GpuText_Payload& status = drawn[1];
    EXPECT_EQ(status.text, row.word);
    EXPECT_NEAR(status.position.x + gpu_text_metrics(26, row.word, COMMAND_SPACE_SCREEN).width / 2, W / 2, 0.5f);
    EXPECT_FLOAT_EQ(status.position.y, credit.position.y) << "one baseline";
  }
}

TEST_F(Main_Menu_Render, TheUiScaleMovesTheBottomLineAndAScaleThatIsNotPositiveCountsAsOne) {
  // TearDown() does not restore window_metrics, so the test does it itself at the end.
  const f32 saved_scale = window_metrics.ui_scale;
  window_metrics.ui_scale = 2;
  // The renderer and window_metrics are given the same scale, as the menu's own layout and the
  // text measuring both depend on it.
  renderer_set_viewport(s32(W), s32(H), 1, 2);
  begin_frame();
  mainmenu_render();
  const std::vector<GpuText_Payload> scaled = texts();
  ASSERT_FALSE(scaled.empty());
  // The credit's margins double with the scale: 5 becomes 10 from the left, and 10 becomes 20 from
  // the bottom, giving y = 580.
  EXPECT_FLOAT_EQ(scaled.back().position.x, 10);
  EXPECT_FLOAT_EQ(scaled.back().position.y, H - 20);

  // The shell hands the renderer 1 for a scale that is not positive; the menu does the same.
  window_metrics.ui_scale = 0;
  renderer_set_viewport(s32(W), s32(H), 1, 1);
  begin_frame();
  mainmenu_render();
  const std::vector<GpuText_Payload> unscaled = texts();
  ASSERT_FALSE(unscaled.empty());
  // A scale of 0 used as it is would shrink the title and the margin to nothing; 128 and 5 are the
  // values for scale 1.
  EXPECT_FLOAT_EQ(unscaled.front().pixel_size, 128);
  EXPECT_FLOAT_EQ(unscaled.back().position.x, 5);
  window_metrics.ui_scale = saved_scale;
}

}  // namespace
