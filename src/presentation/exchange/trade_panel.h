#pragma once
// The HUD's Trade window body: the player's open bids and asks and trade history from the
// presented trade summary. It only reads; orders are placed and cancelled at the exchange
// window. The HUD applies the refresh rule before calling it.
// State: main thread only.
#include <span>
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

// Declares the body inside the open Trade window. Sorts the presented summary's orders and
// trades in place, newest first; they stay so until the next summary replaces them.
void trade_panel_ui();

// One list of open orders as a table "<id>-table" (Item, Price, Volume), or the line
// "No open orders." when the list is empty. Every key is built from `id`.
void trade_open_orders_table(std::string_view id, std::span<const PlayerOpenOrder> orders);

// The name shown for a player id: the player directory's ("Gaia" for 0, "Player #<id>" for an
// id the directory does not know). Valid for the frame.
std::string_view politics_player_display_name(u64 id);
