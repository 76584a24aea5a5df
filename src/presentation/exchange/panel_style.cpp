// The HUD's shared colours, staleness rule and texts (see panel_style.h).
#include "presentation/exchange/panel_style.h"

std::string& hud_text_scratch() {
  static std::string scratch;
  return scratch;
}

bool hud_data_stale(f64 received_at, f64 now) { return received_at < 0 || now - received_at > HUD_STALE_SECONDS; }

std::string_view hud_stale_suffix(f64 received_at, f64 now) {
  return hud_data_stale(received_at, now) ? " \u2014 stale" : "";
}
