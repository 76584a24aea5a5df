#pragma once
// Which exchange's window is open: its block id and tile (0: none), opened by a world click and
// closed by the window, the HUD or another click.
// State: main thread only.
#include <string_view>

#include "engine/array.h"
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
// The client's world reset: no window, and no desubscription either (the session is gone).
void reset_exchange_view();

// What a button of the window asks the server to do.
enum class EXCHANGE_UI_ACTION : u8 { NONE = 0, DEPOSIT = 1, WITHDRAW = 2, PLACE_BID = 3, PLACE_ASK = 4, CANCEL_ORDER = 5 };
struct ExchangeUIAction {
  EXCHANGE_UI_ACTION kind = EXCHANGE_UI_ACTION::NONE;
  u64 exchange_id = 0;
  vec2l exchange_pos{};
  const Type_Info* item = nullptr;  // deposits, withdrawals and orders
  s64 amount = 0;                   // deposits and withdrawals
  s64 price = 0;                    // orders
  s64 volume = 0;                   // orders
  ORDER_TYPE order_type = ORDER_TYPE::NONE;  // cancellations
  u64 order_id = 0;                          // cancellations
};
// Sends the action as its game command; false (nothing sent) for an unknown kind or without a
// server connection. The window ignores the result: the server's action result says what happened.
bool submit_exchange_ui_action(const ExchangeUIAction& action);
// Appends the exchange's recent fills of one item to `out`, oldest first.
void exchange_ui_copy_fills(const Exchange* exchange, const Type_Info* item, Array<Transaction>* out);

// The eight tradeable items, in tab order; the first is the default.
extern const Type_Info* const EXCHANGE_TRADEABLE_ITEMS[8];

// One frame of the open window, on the toolkit's style of the moment (which it leaves changed).
void ui_exchange(Exchange* exchange);
// Its pieces: the window with the item tabs, the market and trade columns and Close; the tab row;
// the Close button.
void exchange_ui_two_column(Exchange* exchange);
void exchange_ui_item_tabs(Exchange* exchange, std::string_view id);
void exchange_ui_close();
