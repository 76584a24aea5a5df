#pragma once
// What the exchange window's panels share: their colours and their formatted texts.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/format.h"
#include "engine/math.h"
#include "engine/ui/ui_node.h"

inline constexpr vec4 EXCHANGE_ASK_COLOUR{0.92f, 0.38f, 0.38f, 1};  // ask levels, own sell orders
inline constexpr vec4 EXCHANGE_BID_COLOUR{0.42f, 0.80f, 0.48f, 1};  // bid levels, own buy orders
inline constexpr vec4 EXCHANGE_GREY{0.7f, 0.7f, 0.7f, 1};           // spread line, results, secondary lines
inline constexpr vec4 EXCHANGE_WHITE{1, 1, 1, 1};                   // other text

std::string& exchange_text_scratch();

// Formatted with tprint's "%" rule into the UI frame's text storage through one reused scratch
// string, so that a steady window allocates nothing per frame.
template <typename... Args>
std::string_view exchange_text(std::string_view fmt, const Args&... args) {
  std::string& scratch = exchange_text_scratch();
  scratch.clear();
  tprint_append(scratch, fmt, args...);
  return ui_frame_text(scratch);
}
