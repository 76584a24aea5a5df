// The order ladder and ticket (see exchange_ladder.h).
#include "presentation/exchange/exchange_ladder.h"

#include <algorithm>
#include <cstdint>

#include "game/domain/exchange_holdings.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/exchange_order_tables.h"
#include "presentation/exchange/exchange_ui_style.h"
#include "presentation/exchange/exchange_view.h"
#include "targets/client/network/client_network.h"

void exchange_add_level(ExchangeLevels& levels, s64 price, s64 volume) {
  for (ExchangeLevel& level : levels) {
    if (level.price == price) {
      level.volume += volume;
      return;
    }
  }
  levels.push_back({price, volume});
}

namespace {

// Summing the orders per price first and sorting only the levels gives the same list as adding
// them one by one and stably sorting the levels: no two levels share a price, so the order among
// equal prices (and with it stability) cannot show. A book holds many orders at few prices, so
// the sums go through an open-addressed table of level indices rather than a sort of every order.
template <typename Table>
ExchangeLevels ladder_side_levels(const Table* table, const Type_Info* item) {
  ExchangeLevels levels;
  if (!table) return levels;
  const size_t order_count = size_t(table->orders.count());
  size_t capacity = 16;
  while (capacity < order_count * 2) capacity <<= 1;
  const size_t mask = capacity - 1;
  std::vector<s32, Temporary_Std_Allocator<s32>> slots(capacity, -1);
  for (const auto& entry : table->orders) {
    const Order& order = entry.value->order;
    if (order.item_type != item) continue;
    size_t slot = size_t((u64(order.price) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots[slot] >= 0 && levels[size_t(slots[slot])].price != order.price) slot = (slot + 1) & mask;
    if (slots[slot] < 0) {
      slots[slot] = s32(levels.size());
      levels.push_back({order.price, order.volume});
    } else {
      levels[size_t(slots[slot])].volume += order.volume;
    }
  }
  std::sort(levels.begin(), levels.end(),
            [](const ExchangeLevel& a, const ExchangeLevel& b) { return a.price > b.price; });
  return levels;
}

// The ticket holds an s32 price: a level above that range fills in the largest price it can hold
// rather than wrapping to a negative one.
s32 ticket_price_of(s64 price) { return s32(std::clamp<s64>(price, INT32_MIN, INT32_MAX)); }

// A framed, enabled, white button of the ticket.
bool ticket_button(std::string_view name, bool selected) {
  return ui_button(name, {}, true, true, EXCHANGE_WHITE, selected, false, false);
}
void ticket_label(std::string_view text, vec4 colour) { ui_label(text, colour, 0, UITextAlignment::LEFT, false); }

// One stepper row: caption, -10, -1, the value, +1, +10; the value ends the frame at 1 or more.
// Kept within s32 at the top too, where the steps would otherwise overflow.
void ticket_stepper(std::string_view id, std::string_view row, std::string_view caption, std::string_view prefix,
                    s32& value) {
  ui_style_layout = UILayout::LTR;
  ui_begin_container(hud_text("%-%", id, row), CONTAINER_NONE, 0);
  ticket_label(caption, EXCHANGE_WHITE);
  s64 next = value;
  if (ticket_button(hud_text("-10###%-d10", prefix), false)) next -= 10;
  if (ticket_button(hud_text("-1###%-d1", prefix), false)) next -= 1;
  ticket_label(hud_text("%###%-val", value, prefix), EXCHANGE_WHITE);
  if (ticket_button(hud_text("+1###%-u1", prefix), false)) next += 1;
  if (ticket_button(hud_text("+10###%-u10", prefix), false)) next += 10;
  ui_end_container();
  value = s32(std::clamp<s64>(next, 1, INT32_MAX));
}

}  // namespace

ExchangeLevels exchange_bid_levels(const Exchange* exchange, const Type_Info* item) {
  return ladder_side_levels(exchange ? exchange->bid_orders : nullptr, item);
}
ExchangeLevels exchange_ask_levels(const Exchange* exchange, const Type_Info* item) {
  return ladder_side_levels(exchange ? exchange->ask_orders : nullptr, item);
}

void exchange_ui_ladder(Exchange* exchange, std::string_view id, f32 max_height) {
  if (!exchange) return;
  const ExchangeLevels asks = exchange_ask_levels(exchange, exchange->view_item);
  const ExchangeLevels bids = exchange_bid_levels(exchange, exchange->view_item);
  const UILayout layout = ui_style_layout;
  ui_style_layout = UILayout::TTB;
  ui_begin_container(id, max_height > 0 ? SCROLL : CONTAINER_NONE, max_height);
  for (size_t i = 0; i < asks.size(); i++) {
    const ExchangeLevel& level = asks[i];
    // An ask is met by a bid: the click prepares a buy at its price.
    if (ui_button(hud_text("% gp      x %###ask-%", level.price, level.volume, i), {}, false, true,
                  EXCHANGE_ASK_COLOUR, false, false, false)) {
      exchange->order_is_buy = true;
      exchange->order_price = ticket_price_of(level.price);
    }
  }
  if (!asks.empty() && !bids.empty()) {
    const s64 lowest_ask = asks.back().price;
    const s64 highest_bid = bids.front().price;
    ui_label(hud_text("----  spread %   mid %  ----", lowest_ask - highest_bid, (lowest_ask + highest_bid) / 2),
             EXCHANGE_GREY, 0, UITextAlignment::LEFT, false);
  } else {
    ui_label("----  no market  ----", EXCHANGE_GREY, 0, UITextAlignment::LEFT, false);
  }
  for (size_t i = 0; i < bids.size(); i++) {
    const ExchangeLevel& level = bids[i];
    if (ui_button(hud_text("% gp      x %###bid-%", level.price, level.volume, i), {}, false, true,
                  EXCHANGE_BID_COLOUR, false, false, false)) {
      exchange->order_is_buy = false;
      exchange->order_price = ticket_price_of(level.price);
    }
  }
  ui_end_container();
  ui_style_layout = layout;
}

void exchange_ui_ticket(Exchange* exchange, std::string_view id) {
  if (!exchange) return;
  const u64 player = client_session.localplayer_id;
  const s64 gold_free = exchange_asset_amount(exchange, player, &type_info_Gold, false);
  const s64 item_free = exchange_asset_amount(exchange, player, exchange->view_item, false);
  const UILayout layout = ui_style_layout;

  ui_style_layout = UILayout::LTR;
  ui_begin_container(hud_text("%-side", id), CONTAINER_NONE, 0);
  if (ticket_button("Buy###side-buy", exchange->order_is_buy)) exchange->order_is_buy = true;
  if (ticket_button("Sell###side-sell", !exchange->order_is_buy)) exchange->order_is_buy = false;
  ui_end_container();
  ticket_stepper(id, "price", "Price ", "pr", exchange->order_price);
  ticket_stepper(id, "volume", "Volume ", "vol", exchange->order_volume);

  ui_style_layout = UILayout::TTB;
  const s64 total = s64(exchange->order_price) * s64(exchange->order_volume);
  ticket_label(hud_text("Total: % gp", total), EXCHANGE_WHITE);
  const bool buying = exchange->order_is_buy;
  const bool covered = buying ? gold_free >= total : item_free >= s64(exchange->order_volume);
  if (ui_button(hud_text("Place % Order###place-order", buying ? "Buy" : "Sell"), {}, true, covered, EXCHANGE_WHITE,
                false, false, false)) {
    ExchangeUIAction action;
    action.kind = buying ? EXCHANGE_UI_ACTION::PLACE_BID : EXCHANGE_UI_ACTION::PLACE_ASK;
    action.exchange_id = exchange->block.id;
    action.exchange_pos = exchange->block.pos;
    action.item = exchange->view_item;
    action.price = exchange->order_price;
    action.volume = exchange->order_volume;
    submit_exchange_ui_action(action);
  }
  if (!exchange->action_message.view().empty()) ticket_label(exchange->action_message.view(), EXCHANGE_GREY);
  ui_style_layout = layout;
}
