#pragma once
// Screen messages: short notices in the middle of the screen over every game state (asset
// reloads, hand-offs), at most six, each living six seconds and fading out in its last one; and
// the build label in the bottom-right corner.
// State: the message queue and its counter; main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"

inline constexpr s64 SCREEN_MESSAGE_MAX = 6;
inline constexpr f64 SCREEN_MESSAGE_LIFE_SECONDS = 6.0;
inline constexpr f64 SCREEN_MESSAGE_FADE_START_SECONDS = 5.0;

struct ScreenMessage {
  s64 id = 0;
  std::string text;
  vec4 colour{1, 1, 1, 1};
  f64 created_at = 0;  // seconds_since_init
};

extern std::vector<ScreenMessage> screen_messages;  // oldest first
extern s64 screen_message_counter;

// Makes room by dropping the oldest when six are queued; stamps the message with the clock now.
void push_screen_message(std::string_view text, vec4 colour);
// Drops at most one expired message, then draws the stack ("screen-message-stack"); nothing at
// all when the queue is empty.
void draw_screen_messages();
// The label "v<major>.<minor>.<patch> r<revision>" in the bottom-right corner.
void draw_build_info_overlay();
// The label's text.
std::string build_info_text();
