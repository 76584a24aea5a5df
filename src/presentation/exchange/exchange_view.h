#pragma once
// Which exchange's window is open: its block id and tile (0: none), opened by a world click and
// closed by the window, the HUD or another click.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

extern u64 exchange_view_id;
extern vec2l exchange_view_pos;

// The window's data: empties the exchange's copy (orders, deposited stacks) and asks for bids,
// asks, trades and deposits in that order; nothing without an exchange.
void exchange_ui_open_data(Exchange* exchange);
// Ends the subscription and empties the copy of the exchange when it is still stored and live.
void exchange_ui_close_data(vec2l pos, u64 id);

// Opens the window on an exchange block (the same one again: nothing): the ticket starts over at
// a buy of one Berry for 1 and the fills are dropped; the transfer amount stays.
void open_exchange_view(Exchange* exchange);
// Closes the window if one is open.
void close_exchange_view();
