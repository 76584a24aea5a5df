// The exchange window's accounts (see exchange_accounts.h).
#include "presentation/exchange/exchange_accounts.h"

#include <string>

#include "engine/array.h"
#include "engine/format.h"
#include "engine/memory.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/exchange_holdings.h"
#include "game/domain/exchange_order_tables.h"
#include "presentation/exchange/exchange_ui_style.h"
#include "presentation/exchange/exchange_view.h"
#include "targets/client/network/client_network.h"

namespace {

// Draws the local player's account at one exchange: balances, transfers, recent trades and resting
// orders, as four panels that can be called separately and draw nothing for a null exchange.
// Buttons fill in an ExchangeUIAction and hand it to submit_exchange_ui_action; the code here does
// not touch balances or orders itself, so a panel shows the effect once the exchange record has
// changed. The one field it writes on that record is transfer_volume. The transfer panel puts the
// caller's layout back, while the other three leave it top to bottom.
void accounts_label(std::string_view text, vec4 colour) { ui_label(text, colour, 0, UITextAlignment::LEFT, false); }

bool accounts_button(std::string_view name, bool enabled) {
  return ui_button(name, {}, true, enabled, EXCHANGE_WHITE, false, false, false);
}

s64 accounts_holding(const Exchange* exchange, const Type_Info* kind, bool reserved) {
  return exchange_asset_amount(exchange, client_session.localplayer_id, kind, reserved);
}

// Runs on a click, after exchange_ui_transfers has raised the volume to at least 1, so that is the
// smallest amount sent. Gold goes the same way as goods, with its own type as the item.
void accounts_transfer(const Exchange* exchange, EXCHANGE_UI_ACTION kind, const Type_Info* item) {
  ExchangeUIAction action;
  action.kind = kind;
  action.exchange_id = exchange->block.id;
  action.exchange_pos = exchange->block.pos;
  action.item = item;
  action.amount = exchange->transfer_volume;
  submit_exchange_ui_action(action);
}

// The order is named by its side and id together; item, amount and price keep their defaults.
void accounts_cancel(const Exchange* exchange, ORDER_TYPE type, u64 order_id) {
  ExchangeUIAction action;
  action.kind = EXCHANGE_UI_ACTION::CANCEL_ORDER;
  action.exchange_id = exchange->block.id;
  action.exchange_pos = exchange->block.pos;
  action.order_type = type;
  action.order_id = order_id;
  submit_exchange_ui_action(action);
}

// The player's orders for other items are left out, so the list changes with the view item.
bool accounts_own_order(const Order& order, const Exchange* exchange) {
  return order.owner_id == client_session.localplayer_id && order.item_type == exchange->view_item;
}

}  // namespace

void exchange_ui_balances(Exchange* exchange) {
  if (!exchange) return;
  ui_style_layout = UILayout::TTB;
  accounts_label(hud_text("Gold: % available, % reserved", accounts_holding(exchange, &type_info_Gold, false),
                               accounts_holding(exchange, &type_info_Gold, true)),
                 EXCHANGE_GREY);
  accounts_label(hud_text("Item: % available, % reserved", accounts_holding(exchange, exchange->view_item, false),
                               accounts_holding(exchange, exchange->view_item, true)),
                 EXCHANGE_GREY);
}

void exchange_ui_transfers(Exchange* exchange, std::string_view id) {
  if (!exchange) return;
  // Read once before the buttons and used to enable the withdrawals; the reserved part does not
  // count towards them.
  const s64 gold_free = accounts_holding(exchange, &type_info_Gold, false);
  const s64 item_free = accounts_holding(exchange, exchange->view_item, false);

  // Both rows run left to right; what follows the panel keeps the caller's layout.
  const UILayout layout = ui_style_layout;
  ui_style_layout = UILayout::LTR;
  ui_begin_container(hud_text("%-amount", id), CONTAINER_NONE, 0);
  accounts_label("Transfer ", EXCHANGE_WHITE);
  if (accounts_button("-10###xfer-d10", true)) exchange->transfer_volume -= 10;
  if (accounts_button("-1###xfer-d1", true)) exchange->transfer_volume -= 1;
  accounts_label(hud_text("%###xfer-value", exchange->transfer_volume), EXCHANGE_WHITE);
  if (accounts_button("+1###xfer-u1", true)) exchange->transfer_volume += 1;
  if (accounts_button("+10###xfer-u10", true)) exchange->transfer_volume += 10;
  ui_end_container();
  // Must come after the step buttons and before the actions: 5 less 10 gives -5, which would
  // otherwise be sent as the amount. It becomes 1 here, as does a volume that starts at 0.
  if (exchange->transfer_volume < 1) exchange->transfer_volume = 1;

  const s64 amount = exchange->transfer_volume;
  ui_begin_container(hud_text("%-actions", id), CONTAINER_NONE, 0);
  // Deposits are open-ended: the goods are outside the exchange and the server decides.
  if (accounts_button("Deposit Item###deposit-item", true))
    accounts_transfer(exchange, EXCHANGE_UI_ACTION::DEPOSIT, exchange->view_item);
  // With 25 free and a volume of 30 the button is drawn but disabled.
  if (accounts_button("Withdraw Item###withdraw-item", item_free >= amount))
    accounts_transfer(exchange, EXCHANGE_UI_ACTION::WITHDRAW, exchange->view_item);
  if (accounts_button("Deposit Gold###deposit-gold", true))
    accounts_transfer(exchange, EXCHANGE_UI_ACTION::DEPOSIT, &type_info_Gold);
  if (accounts_button("Withdraw Gold###withdraw-gold", gold_free >= amount))
    accounts_transfer(exchange, EXCHANGE_UI_ACTION::WITHDRAW, &type_info_Gold);
  ui_end_container();
  ui_style_layout = layout;
}

void exchange_ui_history(Exchange* exchange, std::string_view id, s64 max_rows) {
  if (!exchange) return;
  Array<Transaction> fills;
  // The copied fills live in temporary memory, so nothing here frees them and no reference to them
  // may be kept beyond this call.
  fills.allocator = temporary_allocator();
  exchange_ui_copy_fills(exchange, exchange->view_item, &fills);

  ui_style_layout = UILayout::TTB;
  if (fills.count == 0)
    accounts_label("Last traded: --", EXCHANGE_GREY);
  else
    accounts_label(hud_text("Last traded: % gp", fills[fills.count - 1].price), EXCHANGE_GREY);

  ui_begin_container(id, CONTAINER_NONE, 0);
  ui_heading("Recent Trades", EXCHANGE_WHITE, 0, UITextAlignment::LEFT, false);
  if (fills.count == 0) {
    accounts_label("(none)", EXCHANGE_WHITE);
  } else {
    const s64 rows = max_rows < fills.count ? max_rows : fills.count;
    for (s64 i = 0; i < rows; i++) {
      // The newest fill is last in the array, so rows are read from the end: with 5 fills and
      // max_rows 3 the indices are 4, 3 and 2.
      const Transaction& fill = fills[fills.count - 1 - i];
      accounts_label(hud_text("% gp   x %###fill-%", fill.price, fill.volume, fill.id), EXCHANGE_WHITE);
    }
  }
  ui_end_container();
}

void exchange_ui_my_orders(Exchange* exchange, std::string_view id, f32 max_height) {
  if (!exchange) return;
  ui_style_layout = UILayout::TTB;
  ui_begin_container(id, max_height > 0 ? SCROLL : CONTAINER_NONE, max_height);
  ui_heading("My Orders", EXCHANGE_WHITE, 0, UITextAlignment::LEFT, false);
  bool any = false;
  if (exchange->ask_orders) {
    for (const auto& entry : exchange->ask_orders->orders) {
      const AskOrder* ask = entry.value;
      if (!ask || !accounts_own_order(ask->order, exchange)) continue;
      any = true;
      const std::string_view row =
          hud_text("SELL  % gp   x %   [x]###myask-%", ask->order.price, ask->order.volume, ask->id);
      // The whole row is the button, not just the [x]. The myask and mybid parts of the ids keep
      // an ask and a bid with the same number apart.
      if (ui_button(row, {}, false, true, EXCHANGE_ASK_COLOUR, false, false, false))
        accounts_cancel(exchange, ORDER_TYPE::ASKORDER, ask->id);
    }
  }
  if (exchange->bid_orders) {
    for (const auto& entry : exchange->bid_orders->orders) {
      const BidOrder* bid = entry.value;
      if (!bid || !accounts_own_order(bid->order, exchange)) continue;
      any = true;
      const std::string_view row =
          hud_text("BUY   % gp   x %   [x]###mybid-%", bid->order.price, bid->order.volume, bid->id);
      if (ui_button(row, {}, false, true, EXCHANGE_BID_COLOUR, false, false, false))
        accounts_cancel(exchange, ORDER_TYPE::BIDORDER, bid->id);
    }
  }
  // Either loop can set the flag, so this line appears when both sides have nothing of the
  // player's or their tables are null.
  if (!any) accounts_label("(none)", EXCHANGE_WHITE);
  ui_end_container();
}
