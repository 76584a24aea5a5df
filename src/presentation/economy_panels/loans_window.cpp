// The Money Supply window (see loans_window.h).
#include "presentation/economy_panels/loans_window.h"

#include "presentation/exchange/panel_style.h"

std::string_view loan_rate_percent_text(s64 rate_bps) {
  // Two digits after the point, the sign kept once in front of a negative rate.
  const char* sign = rate_bps < 0 ? "-" : "";
  const u64 magnitude = rate_bps < 0 ? u64(0) - u64(rate_bps) : u64(rate_bps);
  const u64 hundredths = magnitude % 100;
  return hud_text("%%.%%%", sign, magnitude / 100, hundredths < 10 ? "0" : "", hundredths, "%");
}

void loan_money_supply_window_ui() {}
