// The Trade window body (see trade_panel.h).
#include "presentation/exchange/trade_panel.h"

#include <algorithm>

#include "engine/array.h"
#include "engine/memory.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/exchange/panel_style.h"
#include "presentation/exchange/price_history.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/presented_snapshots.h"

namespace {

// Larger times are newer; the high half is signed, the low half unsigned.
bool trade_panel_newer(const s128& a, const s128& b) {
  // The low halves count only when the high halves are equal. Equal times give false both ways
  // round, as std::sort requires of its comparison.
  if (a.high != b.high) return a.high > b.high;
  return a.low > b.low;
}

std::string_view trade_panel_item_name(const Type_Info* kind) { return kind ? kind->name : "Unknown"; }

void trade_panel_history_table(std::span<const PlayerTradeRecord> trades) {
  ui_begin_table("trade-history-table");
  ui_table_column("Side", 40, UITableAlignment::LEFT);
  ui_table_column("Item", 92, UITableAlignment::LEFT);
  ui_table_column("Price", 62, UITableAlignment::RIGHT);
  ui_table_column("Volume", 62, UITableAlignment::RIGHT);
  ui_table_column("Counterparty", 96, UITableAlignment::LEFT);
  // The row number ends every key, so rows with equal values stay distinct: two trades at price 5
  // give the keys trade-history-price-0 and trade-history-price-1.
  for (size_t i = 0; i < trades.size(); i++) {
    const PlayerTradeRecord& trade = trades[i];
    // Any side other than ASK is shown as BOUGHT in green.
    const bool sold = trade.side == TRADE_SIDE::ASK;
    ui_table_next_row();
    ui_table_cell(hud_text("%###trade-history-side-%", sold ? "SOLD" : "BOUGHT", i), sold ? HUD_RED : HUD_GREEN);
    // This cell goes through the price history helper instead of ui_table_cell, so hovering it
    // also arms the tooltip for the trade's item.
    price_history_item_cell(hud_text("%###trade-history-item-%", trade_panel_item_name(trade.item_type), i),
                            trade.item_type);
    ui_table_cell(hud_text("%###trade-history-price-%", trade.price, i), HUD_WHITE);
    ui_table_cell(hud_text("%###trade-history-volume-%", trade.volume, i), HUD_WHITE);
    ui_table_cell(hud_text("%###trade-history-counterparty-%", politics_player_display_name(static_cast<u64>(trade.counterparty_id)), i),
                  HUD_WHITE);
  }
  ui_end_table();
}

}  // namespace

std::string_view politics_player_display_name(u64 id) { return player_directory_display_name(id); }

void trade_open_orders_table(std::string_view id, std::span<const PlayerOpenOrder> orders) {
  // Returns before a table is begun, so there is none to end on this path.
  if (orders.empty()) {
    ui_label(hud_text("No open orders.###%-empty", id), HUD_WHITE, 0, UITextAlignment::LEFT, false);
    return;
  }
  ui_begin_table(hud_text("%-table", id));
  ui_table_column("Item", 92, UITableAlignment::LEFT);
  ui_table_column("Price", 62, UITableAlignment::RIGHT);
  ui_table_column("Volume", 62, UITableAlignment::RIGHT);
  for (size_t i = 0; i < orders.size(); i++) {
    const PlayerOpenOrder& order = orders[i];
    ui_table_next_row();
    // Keys combine the list's id with the row number, so the bids and asks tables never share one
    // even for the same item and price.
    price_history_item_cell(hud_text("%###%-item-%", trade_panel_item_name(order.item_type), id, i), order.item_type);
    ui_table_cell(hud_text("%###%-price-%", order.price, id, i), HUD_WHITE);
    ui_table_cell(hud_text("%###%-volume-%", order.volume, id, i), HUD_WHITE);
  }
  ui_end_table();
}

void trade_panel_ui() {
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_begin_container("trade-scroll", SCROLL, 460);
  // The scroll container is already open here, so this early way out has to end it itself.
  if (!presented_trade_summary_valid) {
    ui_label("Loading trades...###trade-loading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_container();
    return;
  }
  ui_heading(hud_text("My Trades%###trade-heading", hud_stale_suffix(presented_trade_summary_received_at, client_time)),
             HUD_WHITE, 0, UITextAlignment::LEFT, false);

  // A reference, not a copy: the sorts below reorder the stored summary itself. They run each
  // frame, and orders with equal times may come out in any order among themselves.
  PlayerTradeSnapshot& summary = presented_trade_summary;
  std::sort(summary.open_orders.begin(), summary.open_orders.end(),
            [](const PlayerOpenOrder& a, const PlayerOpenOrder& b) { return trade_panel_newer(a.time, b.time); });
  // The frame's lists; every order not a bid counts as an ask.
  Array<PlayerOpenOrder> bids, asks;
  // Must be set before the first array_add, which takes its memory from this allocator. The lists
  // are not freed here, since the storage is temporary.
  bids.allocator = asks.allocator = temporary_allocator();
  // Splitting after the sort means both lists inherit the newest-first order without being sorted
  // themselves.
  for (const PlayerOpenOrder& order : summary.open_orders) array_add(order.side == TRADE_SIDE::BID ? bids : asks, order);
  std::sort(summary.past_trades.begin(), summary.past_trades.end(),
            [](const PlayerTradeRecord& a, const PlayerTradeRecord& b) { return trade_panel_newer(a.time, b.time); });

  static constexpr std::string_view TABS[] = {"Bids", "Asks", "History"};
  // The result is the position of the chosen tab in TABS, so the case numbers must follow that
  // order; History is handled by the default branch.
  switch (ui_begin_tabs("trade-tabs", TABS)) {
    case 0: trade_open_orders_table("trade-bids", {bids.data, size_t(bids.count)}); break;
    case 1: trade_open_orders_table("trade-asks", {asks.data, size_t(asks.count)}); break;
    default:
      if (summary.past_trades.count == 0) {
        ui_label("No past trades.###trade-history-empty", HUD_WHITE, 0, UITextAlignment::LEFT, false);
      } else {
        trade_panel_history_table({summary.past_trades.data, size_t(summary.past_trades.count)});
      }
  }
  ui_end_tabs();
  ui_end_container();
}
