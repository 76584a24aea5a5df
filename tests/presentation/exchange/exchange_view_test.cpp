// The exchange view's opening and closing against a stand-in server: the order of the data
// requests and the desubscription, what an opening resets on the exchange and what it keeps, the
// world reset, the window's actions as the calls the server receives, and the fills it copies.
#include "presentation/exchange/exchange_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/stores/exchange_order_store.h"

namespace exchange_view_testing {
namespace {

using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

constexpr vec2l A_POS{3, 4};
// The negative x puts B across the origin from A, which is why SetUp makes chunks on both sides of
// zero.
constexpr vec2l B_POS{-7, 12};

// The four calls the server must receive for an opening. The tests compare the whole list, so the
// order of the requests is checked along with their contents.
std::vector<std::string> opening_requests(vec2l pos, u64 id) {
  return {rpc_head(RPC_CLIENT_ID::GET_BID_ORDERS) + args_image(RpcClientGetBidOrdersArgs{pos, id}),
          rpc_head(RPC_CLIENT_ID::GET_ASK_ORDERS) + args_image(RpcClientGetAskOrdersArgs{pos, id}),
          rpc_head(RPC_CLIENT_ID::GET_TRANSACTIONS) + args_image(RpcClientGetTransactionsArgs{pos, id}),
          rpc_head(RPC_CLIENT_ID::GET_EXCHANGE_ITEMS) + args_image(RpcClientGetExchangeItemsArgs{pos, id})};
}
std::string desubscription(vec2l pos, u64 id) {
  return rpc_head(RPC_CLIENT_ID::DESUBSCRIBE_FROM_EXCHANGE) + args_image(RpcClientDesubscribeFromExchangeArgs{pos, id});
}

class Exchange_View_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    // The open view is global state and 0 means that none is open. It is set directly because
    // close_exchange_view() would send a desubscription for a view left open.
    exchange_view_id = 0;
    exchange_view_pos = {};
    for (s64 y = -1; y <= 0; y++)
      for (s64 x = -1; x <= 0; x++) init_chunk(make_chunk_key(x, y));
  }
  void TearDown() override {
    // The view is forgotten before the chunks are released, so it does not go on naming an
    // exchange whose storage is gone.
    exchange_view_id = 0;
    exchange_view_pos = {};
    // What the client keeps for each exchange goes with its chunk, as in the world reset.
    for (Chunk& chunk : tilemap.chunk_storage) release_chunk_client_storage(&chunk);
    reset_client_world_stores();
    Client_Calls_Test::TearDown();
  }

  // Returns the stored exchange, not the local record, so that tests can read what the view
  // changes. It uses EXPECT because gtest's ASSERT macros need a function returning void; after a
  // failed insert the result can therefore be null.
  static Exchange* add_exchange(u64 id, vec2l pos) {
    Exchange exchange{};
    exchange.block.id = id;
    exchange.block.pos = pos;
    Chunk* chunk = get_chunk(make_world_tile(pos.x, pos.y));
    EXPECT_TRUE(insert_block_into_world_storage(chunk, exchange));
    return get_exchange_from_chunk_raw(pos, id);
  }
  // A window's worth of state: a resting bid, a fill, a ticket and a message.
  static void use(Exchange* exchange) {
    // Only the presence of an order matters to these tests, so the bid gets no item type.
    BidOrder order{};
    order.id = 900;
    order.order.price = 4;
    order.order.volume = 2;
    ASSERT_NE(add_bid(exchange, order), nullptr);
    Transaction fill{};
    fill.id = 5;
    fill.item_type = &type_info_Log;
    add_recent_fill(exchange, fill);
    // Item, side, price and volume all differ from what an opening sets (Berry, buy, 1 and 1), so
    // a field that was reset can be told from one that was kept.
    exchange->view_item = &type_info_Flour;
    exchange->order_is_buy = false;
    exchange->order_price = 30;
    exchange->order_volume = 6;
    exchange->transfer_volume = 9;
    exchange->action_message = string_view_of("Order placed.");
  }
};

TEST_F(Exchange_View_Test, OpeningResetsTheTicketAndRequestsTheCopyKeepingTheTransferAmount) {
  Exchange* a = add_exchange(100, A_POS);
  ASSERT_NE(a, nullptr);
  use(a);
  open_exchange_view(a);
  EXPECT_EQ(exchange_view_id, 100u);
  EXPECT_EQ(exchange_view_pos, A_POS);
  EXPECT_EQ(a->view_item, &type_info_Berry);
  EXPECT_TRUE(a->order_is_buy);
  EXPECT_EQ(a->order_price, 1);
  EXPECT_EQ(a->order_volume, 1);
  EXPECT_EQ(a->recent_fills.count, 0);
  EXPECT_TRUE(a->action_message.view().empty());
  EXPECT_EQ(a->transfer_volume, 9);
  EXPECT_EQ(a->bid_orders, nullptr) << "the old copy is dropped before the new one is asked for";
  // Exactly four calls: no view was open before, so no desubscription comes first.
  EXPECT_EQ(take_sent(4), opening_requests(A_POS, 100));
}

TEST_F(Exchange_View_Test, OpeningTheOpenExchangeChangesNothingAndAnotherOneClosesItFirst) {
  Exchange* a = add_exchange(100, A_POS);
  Exchange* b = add_exchange(200, B_POS);
  open_exchange_view(a);
  ASSERT_EQ(take_sent(4).size(), 4u);
  use(a);
  // The id is already the open one, so this must return without a reset. Otherwise the price would
  // fall back to 1, the fill would be lost and four more requests would go out.
  open_exchange_view(a);
  EXPECT_EQ(a->order_price, 30);
  EXPECT_EQ(a->view_item, &type_info_Flour);
  EXPECT_EQ(a->recent_fills.count, 1);
  EXPECT_TRUE(take_sent(0).empty());

  use(b);
  open_exchange_view(b);
  std::vector<std::string> expected = {desubscription(A_POS, 100)};
  for (std::string& request : opening_requests(B_POS, 200)) expected.push_back(request);
  // One desubscription for A and then the four requests for B. If the close came after the
  // requests, the comparison of the lists would fail.
  EXPECT_EQ(take_sent(5), expected);
  EXPECT_EQ(exchange_view_id, 200u);
  EXPECT_EQ(b->order_price, 1);
  // Closing drops the orders the server sent to A; its fills and ticket wait for the next opening.
  EXPECT_EQ(a->bid_orders, nullptr);
  EXPECT_EQ(a->order_price, 30);
  EXPECT_EQ(a->recent_fills.count, 1);
}

TEST_F(Exchange_View_Test, ClosingDesubscribesOnceAndAGoneExchangeOnlyDesubscribes) {
  Exchange* a = add_exchange(100, A_POS);
  open_exchange_view(a);
  ASSERT_EQ(take_sent(4).size(), 4u);
  // The record stays in its storage but no longer counts as a live exchange, so the close can rely
  // only on the id and position that the view remembers.
  a->block.state = BLOCK_STATE::DESTROYED;
  use(a);
  close_exchange_view();
  // The first close has set the view id to 0, so the second finds nothing open and sends nothing;
  // the single call expected below covers both.
  close_exchange_view();
  EXPECT_EQ(exchange_view_id, 0u);
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{desubscription(A_POS, 100)}));
  EXPECT_NE(a->bid_orders, nullptr) << "a destroyed exchange's copy is left to its release";
  // The close left these orders alone, so the test drops them itself.
  clear_exchange_orders(a);

  exchange_ui_close_data(vec2l{50, 50}, 4242);  // not stored at all
  // Opening without an exchange is ignored, so the one call taken below is the desubscription from
  // the line before.
  exchange_ui_open_data(nullptr);
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{desubscription(vec2l{50, 50}, 4242)}));
}

TEST_F(Exchange_View_Test, TheWorldResetForgetsTheWindowWithoutADesubscription) {
  Exchange* a = add_exchange(100, A_POS);
  open_exchange_view(a);
  ASSERT_EQ(take_sent(4).size(), 4u);
  // Unlike a close, this clears the id and the position without telling the server.
  reset_exchange_view();
  EXPECT_EQ(exchange_view_id, 0u);
  EXPECT_EQ(exchange_view_pos, vec2l{});
  close_exchange_view();  // nothing left to close either
  EXPECT_TRUE(take_sent(0).empty());
}

// A received exchange starts with a transfer amount of 1; the player's choice survives the
// server's updates of the block and a reopening of its window.
TEST_F(Exchange_View_Test, TheTransferAmountStartsAtOneAndStaysWithTheBlock) {
  Exchange record{};
  record.block.id = 300;
  record.block.pos = A_POS;
  // Goes through the replication path instead of add_exchange(), because the starting amount of 1
  // is given when a block is received and not by the storage insert.
  ASSERT_TRUE(materialize_block(record));
  Exchange* stored = get_exchange_from_chunk_raw(A_POS, 300);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->transfer_volume, 1);

  stored->transfer_volume = 25;
  // The record never learns of the 25 set on the stored exchange. An update that copied the whole
  // record over the block would overwrite the player's amount, which is what the next check would
  // catch.
  record.block.health = 7;
  ASSERT_TRUE(apply_replicated_block_update(record));
  EXPECT_EQ(stored->transfer_volume, 25);
  open_exchange_view(stored);
  close_exchange_view();
  open_exchange_view(stored);
  EXPECT_EQ(stored->transfer_volume, 25);
  // Four requests for the first opening, one desubscription and four requests for the second: 4 +
  // 1 + 4 = 9.
  EXPECT_EQ(take_sent(9).size(), 9u);
}

// Each action kind becomes its call with the action's fields; NONE and numbers past the last
// kind are not sent.
TEST_F(Exchange_View_Test, EachActionKindIsSentAsItsCallAndOthersAreNot) {
  constexpr vec2l P{-5, 9};
  // The eight bytes are all different, so an id that was cut short or put in the wrong byte order
  // cannot match the expected arguments.
  constexpr u64 X = 0xa1a2a3a4a5a6a7a8ull;
  struct Case {
    const char* name;
    ExchangeUIAction action;
    std::string sent;  // empty: nothing
  };
  // Fills each field whatever the kind, with a different number in each. A call that took its
  // value from the wrong field, such as `volume` 4 in place of `amount` 12, would then differ from
  // the expected bytes.
  auto action = [&](EXCHANGE_UI_ACTION kind) {
    ExchangeUIAction a;
    a.kind = kind;
    a.exchange_id = X;
    a.exchange_pos = P;
    a.item = &type_info_Bread;
    a.amount = 12;
    a.price = 250;
    a.volume = 4;
    a.order_type = ORDER_TYPE::BIDORDER;
    a.order_id = 77;
    return a;
  };
  // The row with the number 6 depends on how many kinds there are: if one is added at the end, the
  // row may come to name a real kind and would need a higher number.
  const Case cases[] = {
      {"deposit", action(EXCHANGE_UI_ACTION::DEPOSIT),
       rpc_head(RPC_CLIENT_ID::EXCHANGE_DEPOSIT) + args_image(RpcClientExchangeDepositArgs{P, X, ITEM_TYPE::BREAD, 12})},
      {"withdraw", action(EXCHANGE_UI_ACTION::WITHDRAW),
       rpc_head(RPC_CLIENT_ID::EXCHANGE_WITHDRAW) + args_image(RpcClientExchangeWithdrawArgs{P, X, ITEM_TYPE::BREAD, 12})},
      {"bid", action(EXCHANGE_UI_ACTION::PLACE_BID),
       rpc_head(RPC_CLIENT_ID::BID_ORDER) + args_image(RpcClientBidOrderArgs{P, X, ITEM_TYPE::BREAD, 250, 4})},
      {"ask", action(EXCHANGE_UI_ACTION::PLACE_ASK),
       rpc_head(RPC_CLIENT_ID::ASK_ORDER) + args_image(RpcClientAskOrderArgs{P, X, ITEM_TYPE::BREAD, 250, 4})},
      {"cancel", action(EXCHANGE_UI_ACTION::CANCEL_ORDER),
       rpc_head(RPC_CLIENT_ID::CANCEL_ORDER) + args_image(RpcClientCancelOrderArgs{P, X, ORDER_TYPE::BIDORDER, 77})},
      {"none", action(EXCHANGE_UI_ACTION::NONE), ""},
      {"past the last kind", action(EXCHANGE_UI_ACTION(6)), ""},
      {"far past", action(EXCHANGE_UI_ACTION(255)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result and the wire must agree: true exactly when a call goes out, false when nothing
    // does.
    EXPECT_EQ(submit_exchange_ui_action(c.action), !c.sent.empty());
    if (c.sent.empty()) {
      EXPECT_TRUE(take_sent(0).empty());
    } else {
      EXPECT_EQ(take_sent(1), (std::vector<std::string>{c.sent}));
    }
  }

  // Has to come after the loop above, since no call can be sent once the connection is forgotten.
  // The same rows then return false, including those that were sent before.
  forget_server_peer();
  for (const Case& c : cases) EXPECT_FALSE(submit_exchange_ui_action(c.action)) << c.name;
  EXPECT_TRUE(take_sent(0).empty()) << "nothing without a connection";
}

// The fills of one item are appended after what `out` holds, oldest first; no exchange or no
// output copies nothing.
TEST_F(Exchange_View_Test, CopyingFillsTakesOneItemsInStoredOrder) {
  Exchange* a = add_exchange(100, A_POS);
  // Log stands at positions 0, 2 and 4, so with ids counted from 10 its fills are 10, 12 and 14.
  const Type_Info* items[] = {&type_info_Log, &type_info_Berry, &type_info_Log, &type_info_Flour, &type_info_Log};
  for (u64 i = 0; i < 5; i++) {
    Transaction fill{};
    fill.id = 10 + i;
    fill.item_type = items[i];
    add_recent_fill(a, fill);
  }
  Array<Transaction> out{};
  Transaction earlier{};
  earlier.id = 1;
  // An entry is already in `out`, so a copy that replaced the contents instead of appending would
  // lose id 1.
  array_add(out, earlier);
  exchange_ui_copy_fills(a, &type_info_Log, &out);
  std::vector<u64> ids;
  for (const Transaction& t : out) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<u64>{1, 10, 12, 14}));
  EXPECT_EQ(a->recent_fills.count, 5) << "the copy leaves the exchange's own list alone";

  // An item without fills, no exchange and no output each add nothing, so the count stays at the
  // one earlier entry plus three Log fills.
  exchange_ui_copy_fills(a, &type_info_Bread, &out);
  exchange_ui_copy_fills(nullptr, &type_info_Log, &out);
  exchange_ui_copy_fills(a, &type_info_Log, nullptr);
  EXPECT_EQ(out.count, 4);
  // The array was filled by this test and belongs to it, so the test frees it.
  array_free(out);
}

}  // namespace
}  // namespace exchange_view_testing
