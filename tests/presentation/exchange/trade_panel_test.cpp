// The Trade window body on the UI toolkit with a fixed-advance text measure: the loading line, the
// heading's staleness, the split of open orders into bids and asks (anything not a bid is an
// ask), newest first by the full 128-bit time, the empty lines, and the history table with its
// coloured sides, counterparty names and item cells that offer the price history.
#include "presentation/exchange/trade_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ui/ui_fixture.h"
#include "engine/array.h"
#include "presentation/exchange/panel_style.h"
#include "presentation/exchange/price_history.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/presented_snapshots.h"

namespace trade_panel_test {
namespace {

using namespace ui_testing;

std::vector<f32> rgba(vec4 c) { return {c.x, c.y, c.z, c.w}; }

s128 at(s64 high, u64 low) { return s128{low, high}; }

PlayerOpenOrder open_order(TRADE_SIDE side, const Type_Info* item, s64 price, s128 time) {
  PlayerOpenOrder order{};
  order.side = side;
  order.item_type = item;
  order.price = price;
  order.volume = price * 10;
  order.time = time;
  return order;
}

PlayerTradeRecord past_trade(TRADE_SIDE side, const Type_Info* item, s64 price, u64 counterparty, s128 time) {
  PlayerTradeRecord trade{};
  trade.side = side;
  trade.item_type = item;
  trade.price = price;
  trade.volume = price + 1;
  trade.counterparty_id = player_id{counterparty};
  trade.time = time;
  return trade;
}

class Trade_Panel : public UI_Test {
 protected:
  void TearDown() override {
    trade_summary_clear_presented_snapshot();
    presented_trade_summary_received_at = -1;
    client_player_directory_clear();
    client_time = 0;
    price_history_hover_item = nullptr;
    price_history_hover_requested = false;
    UI_Test::TearDown();
  }

  // Presents a summary received at `received_at`, as the call handler does.
  static void present(std::vector<PlayerOpenOrder> orders, std::vector<PlayerTradeRecord> trades, f64 received_at = 0) {
    PlayerTradeSnapshot snapshot{};
    snapshot.open_orders = array_view(orders.data(), s64(orders.size()));
    snapshot.past_trades = array_view(trades.data(), s64(trades.size()));
    client_time = received_at;
    trade_summary_apply_presented_snapshot(snapshot);
  }

  void panel_frame() {
    frame([] {
      ui_begin("trade-test-root", {0, 0});
      trade_panel_ui();
      ui_end();
    });
  }
  static Rect* find(std::string_view id) { return find_node(id); }
  static std::string text_of(std::string_view id) {
    const Rect* found = find(id);
    return found ? std::string(found->text) : "<missing " + std::string(id) + ">";
  }
  // Chooses a tab ("tab-0" Bids, "tab-1" Asks, "tab-2" History) by clicking it, then draws a
  // frame with the mouse away.
  void choose_tab(std::string_view tab) {
    Rect* button = find(tab);
    ASSERT_NE(button, nullptr) << tab;
    test_world.mouse = button->last_frame_pos + button->last_frame_size * 0.5f;
    press(MOUSE_BUTTON::LEFT);
    release(MOUSE_BUTTON::LEFT);
    panel_frame();
    test_world.mouse = {-100, -100};
    panel_frame();
  }
  // One column of an open-orders table, rows 0..n-1: "<id>-<column>-<i>".
  static std::vector<std::string> column(std::string_view id, std::string_view name, size_t rows) {
    std::vector<std::string> out;
    for (size_t i = 0; i < rows; i++) out.push_back(text_of(tprint("%-%-%", id, name, i)));
    return out;
  }
};

TEST_F(Trade_Panel, ShowsOnlyTheLoadingLineUntilASummaryIsPresentedAndAfterItIsCleared) {
  panel_frame();
  EXPECT_EQ(text_of("trade-loading"), "Loading trades...");
  EXPECT_EQ(find("trade-heading"), nullptr);
  EXPECT_EQ(find("trade-tabs"), nullptr);

  present({open_order(TRADE_SIDE::BID, &type_info_Log, 3, at(0, 1))}, {});
  panel_frame();
  EXPECT_EQ(find("trade-loading"), nullptr);
  EXPECT_NE(find("trade-tabs"), nullptr);

  trade_summary_clear_presented_snapshot();
  panel_frame();
  EXPECT_EQ(text_of("trade-loading"), "Loading trades...");
  EXPECT_EQ(find("trade-tabs"), nullptr);
}

TEST_F(Trade_Panel, HeadingCarriesTheStaleSuffixForOldOrNeverTimedSummaries) {
  struct Case {
    f64 received_at, now;
    const char* heading;
  };
  const Case cases[] = {
      {100, 100, "My Trades"},
      {100, 110, "My Trades"},  // exactly 10 s is still fresh
      {100, 110.5, "My Trades \xE2\x80\x94 stale"},
      {-1, 0, "My Trades \xE2\x80\x94 stale"},  // a receipt time below 0
  };
  for (const Case& c : cases) {
    present({}, {}, c.received_at);
    presented_trade_summary_received_at = c.received_at;
    client_time = c.now;
    panel_frame();
    EXPECT_EQ(text_of("trade-heading"), c.heading) << "received " << c.received_at << ", now " << c.now;
  }
}

TEST_F(Trade_Panel, SplitsOrdersIntoBidsAndAsksNewestFirstWithAnyOtherSideAnAsk) {
  // Times differ in the signed high half and in the unsigned low half: a low half with its top
  // bit set is newer than one without, and a negative high half older than any zero one.
  const u64 BIG = u64(1) << 63;
  present({open_order(TRADE_SIDE::BID, &type_info_Log, 1, at(0, 5)),
           open_order(TRADE_SIDE::ASK, &type_info_Berry, 2, at(-1, 9)),
           open_order(static_cast<TRADE_SIDE>(7), &type_info_Flour, 3, at(0, BIG)),
           open_order(TRADE_SIDE::BID, nullptr, 4, at(1, 0)),
           open_order(TRADE_SIDE::BID, &type_info_Bread, 5, at(-2, BIG)),
           open_order(TRADE_SIDE::ASK, &type_info_ItemBed, 6, at(0, 6))},
          {});
  panel_frame();
  EXPECT_EQ(column("trade-bids", "price", 3), (std::vector<std::string>{"4", "1", "5"}));
  EXPECT_EQ(column("trade-bids", "item", 3), (std::vector<std::string>{"Unknown", "Log", "Bread"}));
  EXPECT_EQ(column("trade-bids", "volume", 3), (std::vector<std::string>{"40", "10", "50"}));
  EXPECT_EQ(find("trade-bids-price-3"), nullptr);
  EXPECT_EQ(find("trade-asks-table"), nullptr);  // only the chosen tab's body is declared

  choose_tab("tab-1");
  EXPECT_EQ(column("trade-asks", "price", 3), (std::vector<std::string>{"3", "6", "2"}));
  EXPECT_EQ(column("trade-asks", "item", 3), (std::vector<std::string>{"Flour", "ItemBed", "Berry"}));
  EXPECT_EQ(find("trade-asks-price-3"), nullptr);
  EXPECT_EQ(find("trade-bids-table"), nullptr);

  // The presented copy itself is left sorted until the next summary.
  std::vector<s64> presented;
  for (const PlayerOpenOrder& order : presented_trade_summary.open_orders) presented.push_back(order.price);
  EXPECT_EQ(presented, (std::vector<s64>{4, 3, 6, 1, 2, 5}));
}

TEST_F(Trade_Panel, EmptyListsShowTheirLinesInsteadOfTables) {
  present({open_order(TRADE_SIDE::ASK, &type_info_Log, 7, at(0, 1))}, {});
  panel_frame();
  EXPECT_EQ(text_of("trade-bids-empty"), "No open orders.");
  EXPECT_EQ(find("trade-bids-table"), nullptr);

  choose_tab("tab-1");
  EXPECT_NE(find("trade-asks-table"), nullptr);
  EXPECT_EQ(text_of("trade-asks-price-0"), "7");
  EXPECT_EQ(find("trade-asks-empty"), nullptr);

  choose_tab("tab-2");
  EXPECT_EQ(text_of("trade-history-empty"), "No past trades.");
  EXPECT_EQ(find("trade-history-table"), nullptr);
}

TEST_F(Trade_Panel, HistoryListsBothSidesNewestFirstWithOnlyTheSideColouredAndNamedCounterparties) {
  PlayerDirectoryEntry ada{};
  ada.id = player_id{12};
  ada.username = string_view_of("Ada");
  client_apply_player_directory_upsert(ada);
  present({},
          {past_trade(TRADE_SIDE::BID, &type_info_Log, 10, 12, at(0, 3)),
           past_trade(TRADE_SIDE::ASK, nullptr, 20, 0, at(0, 9)),
           past_trade(TRADE_SIDE::ASK, &type_info_Flour, 30, 4242, at(-1, 50)),
           past_trade(TRADE_SIDE::BID, &type_info_Berry, 40, 12, at(2, 0))});
  panel_frame();
  choose_tab("tab-2");

  struct Row {
    const char* side;
    vec4 side_colour;
    const char* item;
    const char* price;
    const char* volume;
    const char* counterparty;
  };
  const Row rows[] = {
      {"BOUGHT", HUD_GREEN, "Berry", "40", "41", "Ada"},
      {"SOLD", HUD_RED, "Unknown", "20", "21", "Gaia"},
      {"BOUGHT", HUD_GREEN, "Log", "10", "11", "Ada"},
      {"SOLD", HUD_RED, "Flour", "30", "31", "Player #4242"},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& row = rows[i];
    SCOPED_TRACE(i);
    const Rect* side = find(tprint("trade-history-side-%", i));
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->text, row.side);
    EXPECT_EQ(rgba(side->colour), rgba(row.side_colour));
    EXPECT_EQ(text_of(tprint("trade-history-item-%", i)), row.item);
    EXPECT_EQ(text_of(tprint("trade-history-price-%", i)), row.price);
    EXPECT_EQ(text_of(tprint("trade-history-volume-%", i)), row.volume);
    EXPECT_EQ(text_of(tprint("trade-history-counterparty-%", i)), row.counterparty);
    for (std::string_view white : {"price", "volume", "counterparty"})
      EXPECT_EQ(rgba(find(tprint("trade-history-%-%", white, i))->colour), rgba(HUD_WHITE)) << white;
  }
  EXPECT_EQ(find("trade-history-side-4"), nullptr);

  // An item cell offers that row's item's price history when hovered.
  const Rect* flour = find("trade-history-item-3");
  test_world.mouse = flour->last_frame_pos + flour->last_frame_size * 0.5f;
  panel_frame();
  EXPECT_TRUE(price_history_hover_requested);
  EXPECT_EQ(price_history_hover_item, &type_info_Flour);
}

TEST(Politics_Player_Display_Name, NamesGaiaKnownAndUnknownPlayers) {
  PlayerDirectoryEntry bo{};
  bo.id = player_id{7};
  bo.username = string_view_of("Bo");
  client_apply_player_directory_upsert(bo);
  EXPECT_EQ(politics_player_display_name(0), "Gaia");
  EXPECT_EQ(politics_player_display_name(7), "Bo");
  EXPECT_EQ(politics_player_display_name(70), "Player #70");
  client_player_directory_clear();
}

}  // namespace
}  // namespace trade_panel_test
