#pragma once
// The in-game heads-up display: the top-right corner, the tool menus and panel toggles of the
// bottom-left bar, the chat above it, the game-time box, the resource column and the windows of
// what the player selected. It fills the shell's HUD slot once, before the shell starts.
// The refresh and staleness rules and the colours below are shared with the panels the bar's
// windows hold. The was-open flags and request times are hud_panel_requests
// (targets/client/stores/panel_states.h), which the presence handlers reset.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"

// The HUD's colours (linear RGBA).
inline constexpr vec4 HUD_WHITE{1, 1, 1, 1};                // default text and button tint
inline constexpr vec4 HUD_GREEN{0.48f, 0.88f, 0.56f, 1};    // bought, qualified, final, full, success
inline constexpr vec4 HUD_RED{0.98f, 0.48f, 0.42f, 1};      // sold, failure
inline constexpr vec4 HUD_AMBER{0.96f, 0.78f, 0.38f, 1};    // provisional, partial, unsaved changes
inline constexpr vec4 HUD_GREY{0.72f, 0.72f, 0.72f, 1};     // low confidence, not valid, unknown

// A refreshed window asks again unless it was shown in the previous HUD frame and its last
// request (at request_time, -1 for none) is less than 5 s old.
inline constexpr f64 HUD_REFRESH_SECONDS = 5.0;
bool hud_refresh_due(bool was_open, f64 request_time, f64 now);
// Presented data received at received_at (client_time, -1 for never) is stale when it was never
// received or is more than 10 s old; its heading then ends with " — stale".
inline constexpr f64 HUD_STALE_SECONDS = 10.0;
bool hud_data_stale(f64 received_at, f64 now);
std::string_view hud_stale_suffix(f64 received_at, f64 now);

// The game seconds the game-time box shows: the client world clock carried forward to
// client_time.
f64 hud_shown_game_seconds();

// Declares the whole HUD for this frame (the shell's UI pass, in PLAYING).
void game_ui();

void install_hud();
