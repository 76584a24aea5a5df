// The exchange window on the UI toolkit with a fixed-advance text measure, against a stand-in
// server: its layout of containers, the item tabs (the book switches, the ticket stays) and Close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_fixture.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "presentation/exchange/exchange_view.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/stores/exchange_order_store.h"

namespace exchange_window_testing {
namespace {

using namespace ui_testing;
using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

constexpr vec2l POS{3, 4};
constexpr u64 ID = 100;

// Each test starts with the view already open on one stored exchange and its requests taken. The
// tests then draw whole frames and look at the node tree, at the ticket and at the calls a click
// produced.
class Exchange_Window_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    start_test_toolkit(1280, 720);
    // Must be 0 before the opening below. Each test uses the same id, and opening an exchange that
    // is already open sends nothing, so a leftover id would make the check for four requests fail.
    exchange_view_id = 0;
    init_chunk(make_chunk_key(0, 0));
    Exchange exchange{};
    exchange.block.id = ID;
    exchange.block.pos = POS;
    ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_world_tile(POS.x, POS.y)), exchange));
    exchange_ = get_exchange_from_chunk_raw(POS, ID);
    open_exchange_view(exchange_);
    // Takes the opening's four requests, so that each test counts only the calls it causes itself.
    ASSERT_EQ(take_sent(4).size(), 4u);
  }
  void TearDown() override {
    // Cleared directly and not through a close, which would send a desubscription during the
    // teardown.
    exchange_view_id = 0;
    exchange_view_pos = {};
    deinit_texture_sheets();
    asset_fallback_reset();
    stop_test_toolkit();
    for (Chunk& chunk : tilemap.chunk_storage) release_chunk_client_storage(&chunk);
    reset_client_world_stores();
    Client_Calls_Test::TearDown();
  }

  // One frame as the HUD runs it: the window only while a view is open.
  void frame() {
    ui_new_frame();
    // After Close the id is 0 and the window is no longer drawn, which is how the Close test can
    // expect its overlay to be gone.
    if (exchange_view_id != 0) ui_exchange(exchange_);
    ui_end_frame();
    input_events.clear();
  }
  static Rect* find(std::string_view id) { return find_node(id); }
  bool click(std::string_view id) { return click_node(id, [this] { frame(); }); }
  // Texts of the direct children in sibling order; empty if the node does not exist.
  static std::vector<std::string> children(std::string_view id) {
    std::vector<std::string> out;
    const Rect* parent = find(id);
    if (!parent) return out;
    for (const Rect* child = parent->first; child; child = child->next) out.emplace_back(child->text);
    return out;
  }
  // Returns null for a missing node. Two missing nodes would thus compare as equal, so a test has
  // to make sure that the expected parent exists first.
  static Rect* parent_of(std::string_view id) {
    Rect* rect = find(id);
    return rect ? rect->parent : nullptr;
  }

  Exchange* exchange_ = nullptr;
};

TEST_F(Exchange_Window_Test, TheWindowHoldsTabsMarketAndTradeColumnsAndClose) {
  // The places compared below are the `last_frame_` values, so the window is drawn twice to have a
  // finished layout behind them.
  frame();
  frame();
  ASSERT_NE(find("exchange-overlay"), nullptr);
  ASSERT_NE(find("two-columns"), nullptr);
  EXPECT_EQ(parent_of("two-market"), find("two-columns"));
  EXPECT_EQ(parent_of("two-trade"), find("two-columns"));
  const Rect* market = find("two-market");
  const Rect* trade = find("two-trade");
  ASSERT_TRUE(market && trade);
  EXPECT_GT(trade->last_frame_pos.x, market->last_frame_pos.x) << "the columns stand side by side";
  // Both the set and the order of the tabs are fixed here, so a new tradeable item needs its name
  // added to this list.
  EXPECT_EQ(children("two-items"), (std::vector<std::string>{"Berry", "ItemBed", "ItemWheat", "Log", "IronOreItem",
                                                             "RawMeat", "Bread", "Flour"}));
  const Rect* tabs = find("two-items");
  const Rect* close = find("Close");
  ASSERT_TRUE(tabs && close);
  // y grows downwards: a smaller value means that the tabs stand above the columns.
  EXPECT_LT(tabs->last_frame_pos.y, market->last_frame_pos.y);
  EXPECT_GT(close->last_frame_pos.y, market->last_frame_pos.y) << "Close comes last, below the columns";
}

// Each row: the tab clicked and the ticket set before; the ticket is what it was after.
TEST_F(Exchange_Window_Test, ATabSwitchesTheItemAndKeepsTheTicket) {
  struct Case {
    const char* tab;
    const Type_Info* item;
    bool buy;
    s32 price, volume;
  };
  // The rows run on one window, each starting from the item the row before left. The last one
  // returns to Berry from Flour, so it is a real switch and not a click on the tab already chosen.
  const Case cases[] = {{"item-ItemWheat", &type_info_ItemWheat, false, 30, 6},
                        {"item-Flour", &type_info_Flour, true, 12, 1},
                        {"item-Berry", &type_info_Berry, false, 1, 99}};
  frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    exchange_->order_is_buy = c.buy;
    exchange_->order_price = c.price;
    exchange_->order_volume = c.volume;
    ASSERT_TRUE(click(c.tab));
    // One more frame after the click, so that the state of each tab comes from a frame drawn
    // wholly with the new item, also for tabs that stand before the clicked one.
    frame();
    EXPECT_EQ(exchange_->view_item, c.item);
    EXPECT_EQ(exchange_->order_is_buy, c.buy);
    EXPECT_EQ(exchange_->order_price, c.price);
    EXPECT_EQ(exchange_->order_volume, c.volume);
    // Walks over the tradeable items themselves, so it proves that exactly the clicked tab is
    // selected and that each item has a tab.
    for (const Type_Info* item : EXCHANGE_TRADEABLE_ITEMS) {
      const Rect* tab = find(std::string("item-") + item->name);
      ASSERT_NE(tab, nullptr);
      EXPECT_EQ(tab->selected, item == c.item) << item->name;
    }
  }
  EXPECT_TRUE(take_sent(0).empty()) << "a tab asks the server for nothing: the copy holds every item";
}

TEST_F(Exchange_Window_Test, CloseDesubscribesAndTheWindowIsGone) {
  frame();
  exchange_->view_item = nullptr;  // a record the window never drew: it starts on the default item
  frame();
  EXPECT_EQ(exchange_->view_item, &type_info_Berry);
  ASSERT_TRUE(click("Close"));
  EXPECT_EQ(exchange_view_id, 0u);
  // One call only: closing the window tells the server once and asks for nothing else.
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{rpc_head(RPC_CLIENT_ID::DESUBSCRIBE_FROM_EXCHANGE) +
                                                     args_image(RpcClientDesubscribeFromExchangeArgs{POS, ID})}));
  EXPECT_EQ(find("exchange-overlay"), nullptr);
}

// A book longer than the window: the ladder and the own orders scroll within their heights, the
// history does not scroll; the window's title and the style it leaves behind.
TEST_F(Exchange_Window_Test, TheLadderAndOwnOrdersScrollWithinTheirHeightsUnderTheTitle) {
  // The forty asks below belong to player 77, so the session takes that id while drawing; that
  // makes them fill the own orders as well as the ladder.
  const u64 saved_player = client_session.localplayer_id;
  client_session.localplayer_id = 77;
  for (u64 i = 0; i < 40; i++) {
    AskOrder ask{};
    ask.id = 1 + i;
    ask.order.owner_id = 77;
    ask.order.item_type = &type_info_Berry;
    // The prices run from 10 to 49 without a repeat. Equal prices would merge into one level, and
    // the ladder would then have fewer than forty rows.
    ask.order.price = s64(10 + i);
    ask.order.volume = 1;
    ASSERT_NE(add_ask(exchange_, ask), nullptr);
  }
  frame();
  frame();
  // Put back right after the last frame and before the checks, because a failed ASSERT there
  // leaves the test at once and TearDown does not restore the id.
  client_session.localplayer_id = saved_player;
  const Rect* title = find("Exchange - Two Column");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Exchange - Two Column");
  // These are globals of the toolkit that whatever is drawn after the window takes over, so a
  // change in what it leaves behind would alter other panels.
  EXPECT_EQ(ui_style_layout, UILayout::TTB);
  EXPECT_EQ(ui_style_margin, 2);
  EXPECT_EQ(ui_style_nine_patch_inset, 12);
  EXPECT_EQ(ui_style_padding, 4);
  EXPECT_EQ(ui_style_font, 12);

  struct Case {
    const char* panel;
    bool scrolls;
    f32 height;
  };
  // The height of 0 for the history is never compared, since the loop goes on to the next row once
  // it has checked that the panel does not scroll.
  const Case cases[] = {{"two-ladder", true, 300}, {"two-orders", true, 120}, {"two-history", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panel);
    const Rect* panel = find(c.panel);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ((panel->flags & SCROLL) != 0, c.scrolls);
    if (!c.scrolls) continue;
    // The heights in the table are unscaled, while the node's sizes include the interface scale,
    // so the limit is multiplied before comparing.
    const f32 limit = c.height * ui_effective_scale();
    // Makes the next check meaningful: only contents taller than the limit can show that the panel
    // is held to it.
    EXPECT_GT(panel->min_size.y, limit) << "forty rows are taller than the panel";
    EXPECT_EQ(panel->last_frame_size.y, limit);
  }
  clear_exchange_orders(exchange_);
}

}  // namespace
}  // namespace exchange_window_testing
