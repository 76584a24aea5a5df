// The exchange window's accounts panels on the UI toolkit against a stand-in server: balances
// from the deposited stacks (reserved ones apart), the transfer stepper and which transfer
// buttons send, the newest fills of the view item, and the player's own orders cancelled by a
// click.
#include "presentation/exchange/exchange_accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/ui/ui_fixture.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "presentation/exchange/exchange_view.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/stores/exchange_order_store.h"

namespace exchange_accounts_testing {
namespace {

using client_calls_testing::args_image;
using client_calls_testing::rpc_head;
using namespace ui_testing;

// Lies in chunk (0, 0), the one chunk SetUp creates. Moving it to another chunk means initialising
// that chunk instead.
constexpr vec2l POS{3, 4};
constexpr u64 EXCHANGE_ID = 300;
constexpr u64 OTHER_PLAYER = 9001;

// One deposited stack, written as a table row and turned into a real item by hold().
struct Holding {
  const Type_Info* kind;
  s64 count;
  ITEM_STATE state;
  u64 owner;  // 0: the local player
};

// Puts one exchange into the client's world and draws its accounts panels from there. The tests
// change that stored exchange through exchange_, draw with frame(), then read the texts or the
// calls sent.
class Exchange_Accounts_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    start_test_toolkit(1280, 720);
    install_client_world_ports();
    // Keeps me_ from being 0, which a Holding row uses to mean the local player, and the fallback
    // also differs from OTHER_PLAYER.
    if (client_session.localplayer_id == 0) client_session.localplayer_id = 42;
    me_ = client_session.localplayer_id;
    init_chunk(make_chunk_key(0, 0));
    Exchange exchange{};
    exchange.block.id = EXCHANGE_ID;
    exchange.block.pos = POS;
    exchange.view_item = &type_info_Berry;
    exchange.transfer_volume = 1;
    // The chunk has to exist before the block goes in. The local exchange is only the template;
    // the tests use the pointer fetched next by tile and id, which is the one the world holds.
    ASSERT_TRUE(insert_block_into_world_storage(get_chunk(make_world_tile(POS.x, POS.y)), exchange));
    exchange_ = get_exchange_from_chunk_raw(POS, EXCHANGE_ID);
    ASSERT_NE(exchange_, nullptr);
  }
  void TearDown() override {
    // Null when SetUp stopped early. The orders, items and fills are released first, because
    // exchange_ points into chunk storage that the loop below releases.
    if (exchange_) {
      clear_exchange_orders(exchange_);
      clear_exchange_items(exchange_);
      array_free(exchange_->recent_fills);
    }
    for (Chunk& chunk : tilemap.chunk_storage) release_chunk_client_storage(&chunk);
    reset_client_world_stores();
    // Removes the ports SetUp installed, so a later test does not reach this client world through
    // them.
    world_ports() = World_Ports{};
    stop_test_toolkit();
    Client_Calls_Test::TearDown();
  }

  // The four panels as the window's trade column lays them out, in one frame.
  void frame() {
    // The row limit comes from max_rows_, so a test can change it between frames. Input is cleared
    // at the end so that one click is not handled twice.
    ui_new_frame();
    ui_style_layout = UILayout::TTB;
    ui_begin("accounts", {0, 0});
    exchange_ui_balances(exchange_);
    exchange_ui_transfers(exchange_, "xfer");
    exchange_ui_history(exchange_, "history", max_rows_);
    exchange_ui_my_orders(exchange_, "orders", 120);
    ui_end();
    ui_end_frame();
    input_events.clear();
  }
  static Rect* find(std::string_view id) { return find_node(id); }
  bool click(std::string_view id) { return click_node(id, [this] { frame(); }); }
  // The texts of the labels and buttons right under the node (containers, without text, left out).
  static std::vector<std::string> texts_under(std::string_view id) {
    // Children come in the order they were declared, which lets the tests index lines: 0 is gold,
    // 1 the view item, 2 the last trade. A missing node gives an empty list, so check the size
    // before indexing where that could happen.
    std::vector<std::string> out;
    const Rect* parent = find(id);
    for (const Rect* child = parent ? parent->first : nullptr; child; child = child->next)
      if (!child->text.empty()) out.emplace_back(child->text);
    return out;
  }

  // Replaces whatever the exchange held before. The ids keep counting up from 700 across calls, so
  // no two stacks of a test share one.
  void hold(const std::vector<Holding>& holdings) {
    clear_exchange_items(exchange_);
    for (const Holding& h : holdings) {
      ItemStack stack;
      stack.id = next_stack_id_++;
      stack.item_type = h.kind;
      stack.count = h.count;
      stack.state = h.state;
      stack.owner_id = h.owner ? h.owner : me_;
      ItemSlot slot;
      slot.owner = {OWNER_KIND::EXCHANGE, EXCHANGE_ID};
      slot.pos = world_tile{POS};
      slot.state = ITEM_SLOT_STATE::OCCUPIED;
      ASSERT_TRUE(materialize_item(stack, slot)) << stack.id;
    }
  }
  void fill(u64 id, const Type_Info* kind, s64 price, s64 volume) {
    Transaction transaction{};
    transaction.id = id;
    transaction.item_type = kind;
    transaction.price = price;
    transaction.volume = volume;
    add_recent_fill(exchange_, transaction);
  }
  // Serves both AskOrder and BidOrder, which have the same id and order fields; the caller names
  // the side explicitly because no argument reveals it.
  template <typename Side>
  static Side order(u64 id, u64 owner, const Type_Info* kind, s64 price, s64 volume) {
    Side side{};
    side.id = id;
    side.order.owner_id = owner;
    side.order.item_type = kind;
    side.order.price = price;
    side.order.volume = volume;
    return side;
  }

  u64 me_ = 0;
  u64 next_stack_id_ = 700;
  s64 max_rows_ = 4;
  Exchange* exchange_ = nullptr;
};

// Gold is 50 free and 20 reserved. The berries add up over stacks, 3 + 1 = 4 free with 2 reserved,
// while the 40 of the other player and the 7 logs stay out.
TEST_F(Exchange_Accounts_Test, BalancesSplitFreeFromReservedForGoldAndTheViewItem) {
  hold({{&type_info_Gold, 50, ITEM_STATE::NONE, 0},
        {&type_info_Gold, 20, ITEM_STATE::RESERVED, 0},
        {&type_info_Berry, 3, ITEM_STATE::NONE, 0},
        {&type_info_Berry, 1, ITEM_STATE::NONE, 0},
        {&type_info_Berry, 2, ITEM_STATE::RESERVED, 0},
        {&type_info_Berry, 40, ITEM_STATE::NONE, OTHER_PLAYER},
        {&type_info_Log, 7, ITEM_STATE::NONE, 0}});
  frame();
  const std::vector<std::string> texts = texts_under("accounts");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Gold: 50 available, 20 reserved");
  EXPECT_EQ(texts[1], "Item: 4 available, 2 reserved") << "another player's stacks and other kinds do not count";

  // Same holdings, another view item: the second line now counts the logs, which shows that it
  // follows the exchange's current choice.
  exchange_->view_item = &type_info_Log;
  frame();
  EXPECT_EQ(texts_under("accounts")[1], "Item: 7 available, 0 reserved") << "the line names no item";
}

// Each row: the amount before, the stepper buttons clicked, the amount shown after.
TEST_F(Exchange_Accounts_Test, TransferStepperNeverEndsAFrameBelowOne) {
  // Steps stop at 1: 5 - 10 would be -5 and ends at 1. The fourth row goes 7, 8, 7, 8, so an
  // increase and a decrease are seen to undo each other.
  struct Case {
    const char* name;
    s32 start;
    std::vector<const char*> clicks;
    s32 after;
  };
  const Case cases[] = {
      {"-1 at 1 stays 1", 1, {"xfer-d1"}, 1},
      {"-10 at 5 stops at 1", 5, {"xfer-d10"}, 1},
      {"+10 at 1", 1, {"xfer-u10"}, 11},
      {"+1 then -1", 7, {"xfer-u1", "xfer-d1", "xfer-u1"}, 8},
      {"an amount below 1 from before is mended by drawing", -3, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_->transfer_volume = c.start;
    // Drawn before any click so the buttons exist. For the row without clicks, this frame alone
    // has to raise -3 to 1.
    frame();
    for (const char* id : c.clicks) ASSERT_TRUE(click(id)) << id;
    EXPECT_EQ(exchange_->transfer_volume, c.after);
    frame();
    EXPECT_EQ(texts_under("xfer-amount"),
              (std::vector<std::string>{"Transfer ", "-10", "-1", std::to_string(c.after), "+1", "+10"}));
  }
  EXPECT_TRUE(take_sent(0).empty()) << "stepping sends nothing";
}

// Withdrawals need enough free holdings; deposits are never held back, whatever is held here.
TEST_F(Exchange_Accounts_Test, WithdrawalsNeedFreeHoldingsAndDepositsAlwaysSend) {
  // The reserved amounts are large on purpose: counted in, 3 + 5 berries would cover a withdrawal
  // of 4, and 10 + 90 gold one of 11, and the disabled rows would send.
  hold({{&type_info_Berry, 3, ITEM_STATE::NONE, 0},
        {&type_info_Berry, 5, ITEM_STATE::RESERVED, 0},
        {&type_info_Gold, 10, ITEM_STATE::NONE, 0},
        {&type_info_Gold, 90, ITEM_STATE::RESERVED, 0}});
  const std::string none;
  const auto deposit = [](ITEM_TYPE type, s64 amount) {
    return rpc_head(RPC_CLIENT_ID::EXCHANGE_DEPOSIT) + args_image(RpcClientExchangeDepositArgs{POS, EXCHANGE_ID, type, amount});
  };
  const auto withdraw = [](ITEM_TYPE type, s64 amount) {
    return rpc_head(RPC_CLIENT_ID::EXCHANGE_WITHDRAW) +
           args_image(RpcClientExchangeWithdrawArgs{POS, EXCHANGE_ID, type, amount});
  };
  // The rows sit on both sides of each limit: 3 and 4 for the item, 10 and 11 for gold. The
  // expected bytes include position, exchange id, item type and amount, so the wrong item or
  // amount fails as well.
  struct Case {
    const char* name;
    s32 amount;
    const char* button;
    std::string sent;  // empty: the button is disabled
  };
  const Case cases[] = {
      {"3 free items cover 3", 3, "withdraw-item", withdraw(ITEM_TYPE::BERRY, 3)},
      {"3 free items do not cover 4; reserved ones do not count", 4, "withdraw-item", none},
      {"an item deposit of 4 with 3 held", 4, "deposit-item", deposit(ITEM_TYPE::BERRY, 4)},
      {"10 free gold covers 10", 10, "withdraw-gold", withdraw(ITEM_TYPE::GOLD, 10)},
      {"10 free gold does not cover 11", 11, "withdraw-gold", none},
      {"a gold deposit beyond anything held", 500, "deposit-gold", deposit(ITEM_TYPE::GOLD, 500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_->transfer_volume = c.amount;
    frame();
    // Succeeds for a disabled button too; whether it acted shows in what was sent.
    ASSERT_TRUE(click(c.button));
    const std::vector<std::string> sent = take_sent(c.sent.empty() ? 0 : 1);
    EXPECT_EQ(sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
  }
}

TEST_F(Exchange_Accounts_Test, HistoryListsTheNewestFillsOfTheViewItemNewestFirst) {
  frame();
  EXPECT_EQ(texts_under("accounts")[2], "Last traded: --");
  EXPECT_EQ(texts_under("history"), (std::vector<std::string>{"Recent Trades", "(none)"}));

  // Six Berry fills among other kinds' fills, arriving out of id order.
  fill(14, &type_info_Berry, 16, 1);
  // Newest means highest transaction id, not last to arrive. Fill 14 came in first yet ranks third
  // among the berries, after 16 and 15. With four rows the list ends at 13, leaving out 12 and 10,
  // and the Flour fill 17 is newer than all of them but of another kind.
  fill(10, &type_info_Berry, 11, 5);
  fill(11, &type_info_Log, 99, 9);
  fill(12, &type_info_Berry, 12, 4);
  fill(13, &type_info_Berry, 13, 3);
  fill(15, &type_info_Berry, 17, 2);
  fill(16, &type_info_Berry, 18, 6);
  fill(17, &type_info_Flour, 77, 1);
  frame();
  EXPECT_EQ(texts_under("accounts")[2], "Last traded: 18 gp") << "the newest Berry fill, not the newest fill";
  EXPECT_EQ(texts_under("history"), (std::vector<std::string>{"Recent Trades", "18 gp   x 6", "17 gp   x 2",
                                                              "16 gp   x 1", "13 gp   x 3"}));
  EXPECT_NE(find("fill-16"), nullptr) << "each row's id is its transaction's";

  // A limit of 0 leaves the title alone, without the "(none)" that an empty history shows, and the
  // last traded price does not depend on the limit.
  max_rows_ = 0;
  frame();
  EXPECT_EQ(texts_under("history"), (std::vector<std::string>{"Recent Trades"}));
  EXPECT_EQ(texts_under("accounts")[2], "Last traded: 18 gp");
}

TEST_F(Exchange_Accounts_Test, MyOrdersListOnlyOwnOrdersOfTheViewItemAndCancelThemselves) {
  frame();
  EXPECT_EQ(texts_under("orders"), (std::vector<std::string>{"My Orders", "(none)"}));

  // Each side gets one order that should be listed, one of another player and one of another item,
  // so dropping either filter adds a row.
  ASSERT_NE(add_ask(exchange_, order<AskOrder>(501, me_, &type_info_Berry, 12, 3)), nullptr);
  ASSERT_NE(add_ask(exchange_, order<AskOrder>(502, OTHER_PLAYER, &type_info_Berry, 12, 3)), nullptr);
  ASSERT_NE(add_ask(exchange_, order<AskOrder>(503, me_, &type_info_Log, 12, 3)), nullptr);
  ASSERT_NE(add_bid(exchange_, order<BidOrder>(601, me_, &type_info_Berry, 8, 2)), nullptr);
  ASSERT_NE(add_bid(exchange_, order<BidOrder>(602, OTHER_PLAYER, &type_info_Berry, 8, 2)), nullptr);
  ASSERT_NE(add_bid(exchange_, order<BidOrder>(603, me_, &type_info_Flour, 8, 2)), nullptr);
  frame();
  EXPECT_EQ(texts_under("orders"),
            (std::vector<std::string>{"My Orders", "SELL  12 gp   x 3   [x]", "BUY   8 gp   x 2   [x]"}));

  // The row's id holds the order's own id, and the call must name the matching side: ASKORDER
  // here, BIDORDER for the bid below.
  ASSERT_TRUE(click("myask-501"));
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{rpc_head(RPC_CLIENT_ID::CANCEL_ORDER) +
                                                    args_image(RpcClientCancelOrderArgs{
                                                        POS, EXCHANGE_ID, ORDER_TYPE::ASKORDER, 501})}));
  ASSERT_TRUE(click("mybid-601"));
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{rpc_head(RPC_CLIENT_ID::CANCEL_ORDER) +
                                                    args_image(RpcClientCancelOrderArgs{
                                                        POS, EXCHANGE_ID, ORDER_TYPE::BIDORDER, 601})}));
  EXPECT_EQ(texts_under("orders").size(), 3u) << "a row stays until the server removes the order";
}

}  // namespace
}  // namespace exchange_accounts_testing
