#pragma once
// The Finance window's body: the world's accounts from the presented economy snapshot (the day's
// overview, item prices, the player's wealth, completed days) and the loans section, which lists
// the local player's loans and pays them off. Apart from Pay, it only reads.
// State: none of its own (the loan result text is loan_panel_state's); main thread only.
#include <string_view>

#include "generated/records.h"

// "base", "carried", "midpoint", "VWAP"; "unknown" for any other value.
std::string_view economic_price_source_name(ECONOMIC_PRICE_SOURCE source);

// The body of the HUD's "Finance" window, drawn after the HUD's refresh rule.
void finance_panel_ui();

// The Loans section between the Finance window's spacers: the local player's loans, each with
// a Pay button (REPAY_LOAN of the whole balance), and the last loan result text.
void loan_finance_section_ui();
