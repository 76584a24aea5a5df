#pragma once
// Which exchange's window is open: its block id and tile (0: none), opened by a world click and
// closed by the window, the HUD or another click.
// State: main thread only.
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

// What the window asks the client to do at an exchange; which fields count depends on the kind.
enum class EXCHANGE_UI_ACTION : u8 { NONE = 0, DEPOSIT = 1, WITHDRAW = 2, PLACE_BID = 3, PLACE_ASK = 4, CANCEL_ORDER = 5 };
struct ExchangeUIAction {
  EXCHANGE_UI_ACTION kind = EXCHANGE_UI_ACTION::NONE;
  u64 exchange_id = 0;
  vec2l exchange_pos{};
  const Type_Info* item = nullptr;  // DEPOSIT, WITHDRAW, PLACE_BID, PLACE_ASK
  s64 amount = 0;                   // DEPOSIT, WITHDRAW
  s64 price = 0;                    // PLACE_BID, PLACE_ASK
  s64 volume = 0;                   // PLACE_BID, PLACE_ASK
  ORDER_TYPE order_type = ORDER_TYPE::NONE;  // CANCEL_ORDER
  u64 order_id = 0;                          // CANCEL_ORDER
};
// Turns the action into its game command and submits it; false when nothing was sent.
bool submit_exchange_ui_action(const ExchangeUIAction& action);
// Appends the exchange's recent fills of the item to `out`, oldest first.
void exchange_ui_copy_fills(const Exchange* exchange, const Type_Info* item, Array<Transaction>* out);
