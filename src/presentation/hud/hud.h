#pragma once
// The in-game heads-up display: the top-right corner, the tool menus and panel toggles of the
// bottom-left bar, the chat above it, the game-time box, the resource column and the windows of
// what the player selected. It fills the shell's HUD slot once, before the shell starts.
// The refresh rule below and the colours and staleness rule of panel_style.h are shared with the
// panels the bar's windows hold. The was-open flags and request times are hud_panel_requests
// (targets/client/stores/panel_states.h), which the presence handlers reset.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "presentation/exchange/panel_style.h"

// A refreshed window asks again unless it was shown in the previous HUD frame and its last
// request (at request_time, -1 for none) is less than 5 s old.
inline constexpr f64 HUD_REFRESH_SECONDS = 5.0;
bool hud_refresh_due(bool was_open, f64 request_time, f64 now);
// The game seconds the game-time box shows: the client world clock carried forward to
// client_time.
f64 hud_shown_game_seconds();

// Declares the whole HUD for this frame (the shell's UI pass, in PLAYING).
void game_ui();

void install_hud();
