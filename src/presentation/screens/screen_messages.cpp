// Screen messages and the build label (see screen_messages.h).
#include "presentation/screens/screen_messages.h"

#include <algorithm>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/timing.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_widgets.h"
#include "targets/client/network/client_network.h"

std::vector<ScreenMessage> screen_messages;
s64 screen_message_counter = 0;

namespace {
constexpr vec4 BUILD_INFO_COLOUR{1.0f, 1.0f, 1.0f, 0.5f};

// Fully visible for five seconds, then linearly out during the sixth.
f32 screen_message_fade(f64 age_seconds) {
  if (age_seconds <= SCREEN_MESSAGE_FADE_START_SECONDS) return 1.0f;
  return f32(std::clamp(1.0 - (age_seconds - SCREEN_MESSAGE_FADE_START_SECONDS), 0.0, 1.0));
}

}  // namespace

void push_screen_message(std::string_view text, vec4 colour) {
  // Logged too: what the player was told stays in the log after the notice fades.
  log_info(Log_Subsystem::NONE, "Screen message: %", text);
  if (s64(screen_messages.size()) >= SCREEN_MESSAGE_MAX) screen_messages.erase(screen_messages.begin());
  screen_message_counter++;
  screen_messages.push_back({screen_message_counter, std::string(text), colour, seconds_since_init()});
}

void draw_screen_messages() {
  const f64 now = seconds_since_init();
  // One per frame: two messages pushed a second apart leave a second apart.
  if (!screen_messages.empty() && now - screen_messages.front().created_at > SCREEN_MESSAGE_LIFE_SECONDS)
    screen_messages.erase(screen_messages.begin());
  if (screen_messages.empty()) return;

  ui_style_anchor = UIAnchor::CENTER;
  ui_style_layout = UILayout::TTB;
  ui_style_offaxis_layout = UIOffAxisLayout::MIDDLE;
  ui_style_font = 26;
  ui_begin("screen-message-stack", {0, 0});
  for (const ScreenMessage& message : screen_messages) {
    vec4 colour = message.colour;
    colour.w *= screen_message_fade(now - message.created_at);
    // The id in the key keeps the node for the message's whole life whatever its text.
    ui_label(ui_frame_text(tprint("%###screen-message-%", message.text, message.id)), colour, 0,
             UITextAlignment::LEFT, false);
  }
  ui_end();
}

std::string build_info_text() {
  return tprint("v%.%.% r%", CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_PATCH, CLIENT_BUILD_REVISION);
}

void draw_build_info_overlay() {
  ui_style_anchor = UIAnchor::BOTTOM_RIGHT;
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_font = 12;
  ui_begin("build-info-overlay", {0, 0});
  ui_label(ui_frame_text(build_info_text()), BUILD_INFO_COLOUR, 0, UITextAlignment::LEFT, false);
  ui_end();
  ui_style_anchor = UIAnchor::NONE;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::NONE;
}
