// The gameplay HUD's top-right corner over UI frames: the music player's status and toggle
// following the player's choice from the frame after a click, the status alone without music
// content, and where the corner hangs, with and without the world view's minimap.
#include "presentation/music_player/music_player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/format.h"
#include "engine/ui/ui_fixture.h"

namespace music_player_test {

using namespace ui_testing;
using Lines = std::vector<std::string>;

constexpr std::string_view STATUS = "music-player-status-music-player-controls-top-right-hud";
constexpr std::string_view TOGGLE = "music-player-toggle-music-player-controls-top-right-hud";
constexpr std::string_view CONTROLS = "music-player-controls-top-right-hud";
constexpr std::string_view MINIMAP = "top-right-minimap-top-right-hud";

Sprite test_minimap;
const Sprite* minimap_sprite() { return &test_minimap; }

std::string rect(const Rect* node) {
  return tprint("% % %x%", node->key, tprint("%,%", node->pos.x, node->pos.y), node->size.x, node->size.y);
}

class Music_Player : public UI_Draw_Test {
 protected:
  void SetUp() override {
    UI_Draw_Test::SetUp();
    audio_state = Audio_State{};
    top_right_hud_port() = {};
  }
  void TearDown() override {
    top_right_hud_port() = {};
    audio_state = Audio_State{};
    UI_Draw_Test::TearDown();
  }

  // One frame of the corner with the mouse at `mouse` and the left button as given; the texts
  // the frame draws.
  Lines hud_frame(vec2 mouse, bool press_left = false, bool release_left = false) {
    test_world.mouse = mouse;
    test_world.left = press_left;
    if (press_left) press(MOUSE_BUTTON::LEFT);
    if (release_left) release(MOUSE_BUTTON::LEFT);
    frame([] { gameplay_top_right_ui(); });
    Lines texts;
    for (const RenderCommand& c : draw()) {
      if (c.kind == static_cast<u8>(RenderCommandKind::GpuText)) texts.emplace_back(c.gpu_text.text);
    }
    return texts;
  }
  vec2 centre(std::string_view key) {
    const Rect* found = node(key);
    return found ? found->last_frame_pos + found->last_frame_size * 0.5f : vec2{-100, -100};
  }
};

constexpr vec2 AWAY{100, 500};

// Loaded and paused, the corner offers Play; a click (press, then release over the button)
// changes the choice at once, and the labels follow from the next frame; Pause goes back.
TEST_F(Music_Player, TheLabelsFollowThePlayersChoiceFromTheFrameAfterTheClick) {
  audio_state.content_loaded = true;
  audio_state.music_paused = true;
  const Lines paused{"Music: Paused", "Play"}, playing{"Music: Playing", "Pause"};

  EXPECT_EQ(hud_frame(AWAY), paused);
  const vec2 toggle = centre(TOGGLE);
  EXPECT_EQ(hud_frame(toggle, true), paused) << "pressed";
  EXPECT_TRUE(audio_state.music_paused) << "a press alone does not click";
  EXPECT_EQ(hud_frame(toggle, false, true), paused) << "the click's frame was declared before it";
  EXPECT_FALSE(audio_state.music_paused) << "Play resumes the music";
  EXPECT_EQ(hud_frame(toggle), playing);
  EXPECT_EQ(hud_frame(AWAY), playing) << "the choice stays";

  EXPECT_EQ(hud_frame(centre(TOGGLE), true), playing);
  EXPECT_EQ(hud_frame(centre(TOGGLE), false, true), playing);
  EXPECT_TRUE(audio_state.music_paused) << "Pause pauses again";
  EXPECT_EQ(hud_frame(AWAY), paused);
}

// Without music content the corner shows the status alone; it never clicks, whatever the
// player does on it.
TEST_F(Music_Player, WithoutContentOnlyTheUnavailableStatusShows) {
  audio_state.music_paused = true;
  EXPECT_EQ(hud_frame(AWAY), (Lines{"Music unavailable"}));
  EXPECT_EQ(node(TOGGLE), nullptr);
  const vec2 status = centre(STATUS);
  hud_frame(status, true);
  EXPECT_EQ(hud_frame(status, false, true), (Lines{"Music unavailable"}));
  EXPECT_TRUE(audio_state.music_paused);
}

// The root hangs from the canvas's top-right corner (800 wide); its controls stack top to bottom
// to the left of the minimap, centred on it. Without a minimap the controls alone hang there.
// The style the corner leaves behind: anchor and off-axis layout back at NONE, default colours.
TEST_F(Music_Player, TheCornerHangsFromTheTopRightWithTheControlsLeftOfTheMinimap) {
  register_sprite_sheets();
  audio_state.content_loaded = true;
  test_minimap.size = {200, 200};
  test_minimap.texture_sheet = string_view_of("icons");
  test_minimap.texture_cell = string_view_of("coin");
  ui_style_colours.hover = {1, 0, 0, 1};

  top_right_hud_port().minimap_sprite = minimap_sprite;
  hud_frame(AWAY);
  const Rect* root = node("top-right-hud");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(node(MINIMAP), nullptr);
  EXPECT_EQ(root->pos.y, 0);
  EXPECT_EQ(root->pos.x + root->size.x, 800);
  const Rect* controls = node(CONTROLS);
  const Rect* minimap = node(MINIMAP);
  EXPECT_LE(controls->pos.x + controls->size.x, minimap->pos.x) << rect(controls) << " | " << rect(minimap);
  EXPECT_EQ(minimap->pos.x + minimap->size.x, 800);
  EXPECT_EQ(controls->pos.y + controls->size.y * 0.5f, minimap->pos.y + minimap->size.y * 0.5f)
      << "centred across the row";
  EXPECT_LT(node(STATUS)->pos.y, node(TOGGLE)->pos.y) << "status above the toggle";
  EXPECT_EQ(ui_style_anchor, UIAnchor::NONE);
  EXPECT_EQ(ui_style_offaxis_layout, UIOffAxisLayout::NONE);
  EXPECT_EQ(ui_style_colours.hover.x, UIColourScheme{}.hover.x) << "the default hover tint";

  top_right_hud_port().minimap_sprite = nullptr;
  hud_frame(AWAY);
  EXPECT_EQ(node(MINIMAP), nullptr);
  EXPECT_EQ(node(CONTROLS)->pos.x + node(CONTROLS)->size.x, 800);
}

}  // namespace music_player_test
