#include "presentation/music_player/music_player.h"

#include <string_view>

#include "engine/audio/audio.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"

namespace {

Top_Right_HUD_Port port;

constexpr vec4 WHITE{1, 1, 1, 1};

// Status and toggle share one look; the status line is a button that never clicks, so it keeps
// the toggle's frame and spacing.
bool music_player_button(std::string_view name, bool interactive) {
  return ui_button(name, {}, true, interactive, WHITE, false, false, false);
}

void music_player_controls() {
  if (!audio_state.content_loaded) {
    music_player_button("Music unavailable###music-player-status", false);
    return;
  }
  const bool paused = audio_state.music_paused;
  music_player_button(paused ? "Music: Paused###music-player-status" : "Music: Playing###music-player-status", false);
  // The labels were declared from the choice before the click: they follow it from the next frame.
  if (music_player_button(paused ? "Play###music-player-toggle" : "Pause###music-player-toggle", true)) {
    audio_set_music_paused(!audio_state.music_paused);
  }
}

}  // namespace

Top_Right_HUD_Port& top_right_hud_port() { return port; }
QUORLS_REGISTER_PORT(Top_Right_HUD_Port, top_right_hud_port());

void gameplay_top_right_ui() {
  ui_style_anchor = UIAnchor::TOP_RIGHT;
  ui_style_layout = UILayout::LTR;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_offaxis_layout = UIOffAxisLayout::MIDDLE;
  ui_style_colours = UIColourScheme{};
  ui_style_margin = 10;
  ui_style_padding = 0;
  ui_begin("top-right-hud", {0, 0});

  ui_style_layout = UILayout::TTB;
  ui_begin_container("music-player-controls", CONTAINER_NONE, 0);
  ui_style_font = 14;
  ui_style_margin = 1;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 4;
  music_player_controls();
  ui_end_container();

  ui_style_layout = UILayout::LTR;
  const Sprite* minimap = port.minimap_sprite ? port.minimap_sprite() : nullptr;
  if (minimap) ui_icon("minimap###top-right-minimap", *minimap);
  ui_end();

  ui_style_anchor = UIAnchor::NONE;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_style_colours = UIColourScheme{};
}
