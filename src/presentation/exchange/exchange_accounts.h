#pragma once
// The exchange window's accounts: the player's gold and item balances held at the exchange, the
// deposit and withdrawal buttons, the recent trades of the view item and the player's own
// resting orders, each cancelled by a click.
// State: main thread only; the transfer amount lives on the exchange record.
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

void exchange_ui_balances(Exchange* exchange);
void exchange_ui_transfers(Exchange* exchange, std::string_view id);
void exchange_ui_history(Exchange* exchange, std::string_view id, s64 max_rows);
void exchange_ui_my_orders(Exchange* exchange, std::string_view id, f32 max_height);
