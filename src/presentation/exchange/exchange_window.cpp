// The exchange window's frame: the item tabs, the market and trade columns and Close (see
// exchange_view.h).
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/exchange/exchange_accounts.h"
#include "presentation/exchange/exchange_ladder.h"
#include "presentation/exchange/exchange_ui_style.h"
#include "presentation/exchange/exchange_view.h"

// Declares the exchange window anew each frame as nested containers: the tab row on top, then the
// market column beside the trade column, then Close. The exchange record carries what the pieces
// share; the tab row runs first, so a newly clicked item is already in view_item when the columns
// are drawn. Layout direction is a global style value, so it is set before the container that
// should use it begins.
const Type_Info* const EXCHANGE_TRADEABLE_ITEMS[8] = {&type_info_Berry, &type_info_ItemBed,     &type_info_ItemWheat,
                                                      &type_info_Log,   &type_info_IronOreItem, &type_info_RawMeat,
                                                      &type_info_Bread, &type_info_Flour};

void ui_exchange(Exchange* exchange) {
  // The pieces below work on view_item, so a record without one gets the first tab's item, the
  // same Berry that open_exchange_view picks.
  if (!exchange->view_item) exchange->view_item = EXCHANGE_TRADEABLE_ITEMS[0];
  ui_style_layout = UILayout::TTB;
  ui_style_margin = 2;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 4;
  ui_style_font = 12;
  ui_begin("exchange-overlay", {0, 0});
  exchange_ui_two_column(exchange);
  ui_end();
}

void exchange_ui_two_column(Exchange* exchange) {
  ui_begin_window("Exchange - Two Column", ui_style_layout, UIWindowSizing::CONTENT, {0, 0});
  exchange_ui_item_tabs(exchange, "two-items");

  ui_style_layout = UILayout::LTR;
  ui_begin_container("two-columns", CONTAINER_NONE, 0);
  ui_style_layout = UILayout::TTB;
  ui_begin_container("two-market", CONTAINER_NONE, 0);
  exchange_ui_ladder(exchange, "two-ladder", 300);
  exchange_ui_history(exchange, "two-history", 4);
  ui_end_container();
  // Set again because the style is global and the pieces of the market column may have changed it.
  ui_style_layout = UILayout::TTB;
  ui_begin_container("two-trade", CONTAINER_NONE, 0);
  exchange_ui_balances(exchange);
  exchange_ui_transfers(exchange, "two-transfer");
  exchange_ui_ticket(exchange, "two-ticket");
  exchange_ui_my_orders(exchange, "two-orders", 120);
  ui_end_container();
  ui_end_container();

  exchange_ui_close();
  ui_end_window();
}

void exchange_ui_item_tabs(Exchange* exchange, std::string_view id) {
  ui_style_layout = UILayout::LTR;
  ui_begin_container(id, CONTAINER_NONE, 0);
  for (const Type_Info* item : EXCHANGE_TRADEABLE_ITEMS) {
    // The part after ### is the button's key, apart from the shown text: an item named Log gives
    // "Log###item-Log".
    const std::string_view label = hud_text("%###item-%", item->name, item->name);
    // Only the item changes: the ticket's side, price and volume carry over to the new book.
    if (ui_button(label, {}, true, true, EXCHANGE_WHITE, item == exchange->view_item, false, false))
      exchange->view_item = item;
  }
  ui_end_container();
}

void exchange_ui_close() {
  ui_style_layout = UILayout::TTB;
  // A click empties the exchange's copy at once, in the middle of the frame. Close is declared
  // last, so no column of this frame draws from the emptied data.
  if (ui_button("Close", {}, false, true, EXCHANGE_WHITE, false, false, false)) close_exchange_view();
}
