#pragma once
// What the HUD shares with the panels of its windows and the exchange window: the colours, the
// staleness rule for presented data, and the texts formatted into the UI frame's text storage.
// They live here, under the HUD, so the exchange library can use them too.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/format.h"
#include "engine/math.h"
#include "engine/ui/ui_node.h"

// The HUD's colours (linear RGBA).
inline constexpr vec4 HUD_WHITE{1, 1, 1, 1};                // default text and button tint
inline constexpr vec4 HUD_GREEN{0.48f, 0.88f, 0.56f, 1};    // bought, qualified, final, full, success
inline constexpr vec4 HUD_RED{0.98f, 0.48f, 0.42f, 1};      // sold, failure
inline constexpr vec4 HUD_AMBER{0.96f, 0.78f, 0.38f, 1};    // provisional, partial, unsaved changes
inline constexpr vec4 HUD_GREY{0.72f, 0.72f, 0.72f, 1};     // low confidence, not valid, unknown

// Presented data received at received_at (client_time, -1 for never) is stale when it was never
// received or is more than 10 s old; its heading then ends with " — stale".
inline constexpr f64 HUD_STALE_SECONDS = 10.0;
bool hud_data_stale(f64 received_at, f64 now);
std::string_view hud_stale_suffix(f64 received_at, f64 now);

// Texts formatted with tprint's "%" rule into the UI frame's text storage, through one reused
// scratch string, so that a steady panel allocates nothing per frame.
std::string& hud_text_scratch();

template <typename... Args>
std::string_view hud_text(std::string_view fmt, const Args&... args) {
  std::string& scratch = hud_text_scratch();
  scratch.clear();
  tprint_append(scratch, fmt, args...);
  return ui_frame_text(scratch);
}
