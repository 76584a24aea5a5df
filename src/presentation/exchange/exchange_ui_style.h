#pragma once
// The exchange window's own colours; its texts are formatted with the panels' hud_text.
// State: main thread only.
#include "engine/math.h"
#include "presentation/exchange/panel_style.h"

inline constexpr vec4 EXCHANGE_ASK_COLOUR{0.92f, 0.38f, 0.38f, 1};  // ask levels, own sell orders
inline constexpr vec4 EXCHANGE_BID_COLOUR{0.42f, 0.80f, 0.48f, 1};  // bid levels, own buy orders
inline constexpr vec4 EXCHANGE_GREY{0.7f, 0.7f, 0.7f, 1};           // spread line, results, secondary lines
inline constexpr vec4 EXCHANGE_WHITE = HUD_WHITE;                   // other text
