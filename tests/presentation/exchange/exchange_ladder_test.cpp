// The order ladder and ticket on the UI toolkit with a fixed-advance text measure, over the
// client's exchange copy, against a stand-in server: levels merged per price and listed highest
// first, the rows and the spread line, a level's click turning the ticket to the other side, the
// steppers' floor at 1, and Place sending its order only when the free holdings cover it.
#include "presentation/exchange/exchange_ladder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/array.h"
#include "engine/memory.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_fixture.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "presentation/exchange/exchange_ui_style.h"
#include "presentation/exchange/exchange_view.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replication.h"
#include "targets/client/stores/exchange_order_store.h"

namespace exchange_ladder_testing {
namespace {

using namespace ui_testing;
using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

// The exchange is inserted straight into chunk (0, 0) and later looked up by this tile and its id,
// so the tile has to lie in that chunk.
constexpr vec2l POS{3, 4};
constexpr u64 EXCHANGE_ID = 300;
constexpr u64 ME = 4242;
// Owns each resting order in these tests, so the book is never the player's own, and also the
// stacks that must not count as the player's holdings.
constexpr u64 SOMEONE_ELSE = 777;

// One row of a book in short form. `bid` false means an ask; rest() supplies the order's id and
// owner.
struct Resting {
  bool bid;
  const Type_Info* item;
  s64 price, volume;
};

// Compares exactly, without a tolerance. That is enough because a node is expected to carry the
// style constant itself, not a blended colour.
bool same_colour(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Copies the levels out so that one EXPECT_EQ checks count, order, prices and volumes together.
std::vector<ExchangeLevel> as_vector(const ExchangeLevels& levels) { return {levels.begin(), levels.end()}; }

class Exchange_Ladder_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so without this
    // check the setup would go on without what the base had to prepare.
    if (HasFatalFailure()) return;
    start_test_toolkit(1280, 720);
    // `client_session` is a global that outlives the test. The old id is kept here before it is
    // overwritten and put back in TearDown.
    saved_player_ = client_session.localplayer_id;
    client_session.localplayer_id = ME;
    install_client_world_ports();
    install_client_replication();
    Chunk* chunk = init_chunk(make_chunk_key(0, 0));
    Exchange exchange{};
    exchange.block.id = EXCHANGE_ID;
    exchange.block.pos = POS;
    exchange.view_item = &type_info_Berry;
    // The record goes straight into world storage and no view is opened, so nothing else gives the
    // ticket its starting values.
    exchange.order_is_buy = true;
    exchange.order_price = 1;
    exchange.order_volume = 1;
    ASSERT_TRUE(insert_block_into_world_storage(chunk, exchange));
    // The tests need the stored exchange, not the local record it was made from: the panels draw
    // from this pointer, and what a click changes is read back through it.
    exchange_ = get_exchange_from_chunk_raw(POS, EXCHANGE_ID);
    ASSERT_NE(exchange_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, and then there may be no exchange to
    // clear.
    if (exchange_) {
      clear_exchange_orders(exchange_);
      clear_exchange_items(exchange_);
      array_free(exchange_->item_slots.slots);
      // Drops the message a test may have set while the exchange can still be reached through its
      // pointer.
      exchange_->action_message = String{};
    }
    // Comes after the clearing above, which goes through `exchange_`; from here on that pointer
    // must not be used.
    for (Chunk& chunk : tilemap.chunk_storage) release_chunk_client_storage(&chunk);
    reset_client_world_stores();
    client_session.localplayer_id = saved_player_;
    stop_test_toolkit();
    reset_temporary_storage();
    Client_Calls_Test::TearDown();
  }

  // Puts the rows on the exchange's copy in the order given, with ids counted from 1 across both
  // sides. Each call starts again at 1, so a second call needs clear_exchange_orders() first or
  // the ids repeat. A failed ASSERT only leaves this helper, and the calling test goes on with a
  // partial book.
  void rest(const std::vector<Resting>& orders) {
    u64 id = 1;
    for (const Resting& o : orders) {
      if (o.bid) {
        BidOrder order{};
        order.id = id++;
        order.order.item_type = o.item;
        order.order.price = o.price;
        order.order.volume = o.volume;
        order.order.owner_id = SOMEONE_ELSE;
        ASSERT_NE(add_bid(exchange_, order), nullptr);
      } else {
        AskOrder order{};
        order.id = id++;
        order.order.item_type = o.item;
        order.order.price = o.price;
        order.order.volume = o.volume;
        order.order.owner_id = SOMEONE_ELSE;
        ASSERT_NE(add_ask(exchange_, order), nullptr);
      }
    }
  }
  // A deposited stack of the exchange's copy.
  void deposit(u64 stack_id, u64 owner, const Type_Info* kind, s64 count, bool reserved) {
    ItemStack stack;
    stack.id = stack_id;
    stack.item_type = kind;
    stack.count = count;
    stack.owner_id = owner;
    // A stack that is not reserved keeps the state of a fresh ItemStack, which is what the tests
    // count as free.
    if (reserved) stack.state = ITEM_STATE::RESERVED;
    ItemSlot slot;
    // The slot belongs to the exchange while the stack's `owner_id` names the player. Stacks of
    // several players can therefore lie in one exchange, and holdings have to be told apart by the
    // stack.
    slot.owner = {OWNER_KIND::EXCHANGE, EXCHANGE_ID};
    slot.pos = world_tile{POS};
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    ASSERT_TRUE(materialize_item(stack, slot)) << stack_id;
  }

  // One frame of the two panels under a root; the queued messages are dropped after.
  void frame() {
    ui_new_frame();
    // The layout is a global of the toolkit, so it is set again for each frame instead of being
    // taken over from whatever was drawn last.
    ui_style_layout = UILayout::TTB;
    ui_begin("exchange-test", {0, 0});
    exchange_ui_ladder(exchange_, "ladder", 0);
    exchange_ui_ticket(exchange_, "ticket");
    ui_end();
    ui_end_frame();
    // Without this, the input of one frame would still be in the list when the next one starts,
    // and one click could count again.
    input_events.clear();
    reset_temporary_storage();
  }
  static Rect* find(std::string_view id) { return find_node(id); }
  // Hands frame() to the toolkit's helper, so a click goes through real drawn frames and not
  // through a direct call of the handler. The tests draw the panels once before the first click,
  // so that the node is there to be found.
  bool click(std::string_view id) { return click_node(id, [this] { frame(); }); }
  // Lists the direct children only, in sibling order. A missing parent gives an empty list, which
  // cannot pass for a ladder, since even an empty book has its "no market" line.
  static std::vector<std::string> texts_under(std::string_view id) {
    std::vector<std::string> out;
    const Rect* parent = find(id);
    for (const Rect* child = parent ? parent->first : nullptr; child; child = child->next) out.emplace_back(child->text);
    return out;
  }

  Exchange* exchange_ = nullptr;
  u64 saved_player_ = 0;
};

// --- levels ---

TEST_F(Exchange_Ladder_Test, LevelsMergeEqualPricesAndListHighestFirst) {
  struct Case {
    const char* name;
    std::vector<Resting> book;
    std::vector<ExchangeLevel> asks, bids;
  };
  // In "prices out of order" the bids 5 x 1, 9 x 2, 7 x 3 and 9 x 4 must become {9, 6}, {7, 3},
  // {5, 1}: the two orders at 9 add up to 2 + 4 although a 7 was rested between them.
  const Case cases[] = {
      {"two asks at one price merge", {{false, &type_info_Berry, 12, 3}, {false, &type_info_Berry, 12, 5}, {false, &type_info_Berry, 10, 1}},
       {{12, 8}, {10, 1}}, {}},
      {"prices out of order", {{true, &type_info_Berry, 5, 1}, {true, &type_info_Berry, 9, 2}, {true, &type_info_Berry, 7, 3}, {true, &type_info_Berry, 9, 4}},
       {}, {{9, 6}, {7, 3}, {5, 1}}},
      {"other items stay out", {{false, &type_info_Log, 12, 3}, {true, &type_info_Flour, 4, 2}, {true, &type_info_Berry, 4, 1}, {false, &type_info_Berry, 6, 2}},
       {{6, 2}}, {{4, 1}}},
      {"empty book", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Orders left from the row before would add to this row's levels, and rest() would use their
    // ids again.
    clear_exchange_orders(exchange_);
    rest(c.book);
    // Both sides are compared in each row, so an order that landed on the wrong side shows up even
    // where that side should be empty.
    EXPECT_EQ(as_vector(exchange_ask_levels(exchange_, &type_info_Berry)), c.asks);
    EXPECT_EQ(as_vector(exchange_bid_levels(exchange_, &type_info_Berry)), c.bids);
  }
  // A missing exchange counts as an empty book.
  EXPECT_TRUE(exchange_bid_levels(nullptr, &type_info_Berry).empty());

  // exchange_add_level() by itself does not sort: 7 x 2, 9 x 1, 7 x 5 leaves 7 in front with 2 + 5
  // = 7. The highest-first order seen above is therefore the work of the functions that build a
  // side's levels.
  ExchangeLevels levels;
  exchange_add_level(levels, 7, 2);
  exchange_add_level(levels, 9, 1);
  exchange_add_level(levels, 7, 5);
  EXPECT_EQ(as_vector(levels), (std::vector<ExchangeLevel>{{7, 7}, {9, 1}})) << "added to its level, or appended";
}

// --- the ladder ---

TEST_F(Exchange_Ladder_Test, LadderShowsAsksSpreadLineThenBids) {
  struct Case {
    const char* name;
    std::vector<Resting> book;
    std::vector<std::string> rows;
  };
  // The spread is the lowest ask less the highest bid, and the mid is half their sum with the
  // fraction dropped: for 11 and 8 that is 3 and 19 / 2 = 9. In a crossed book of 7 and 8 the
  // spread is -1 and the mid 15 / 2 = 7. If either side is empty there is no market, but the other
  // side's rows stay.
  const Case cases[] = {
      {"both sides", {{false, &type_info_Berry, 11, 2}, {false, &type_info_Berry, 14, 1}, {true, &type_info_Berry, 8, 3}, {true, &type_info_Berry, 6, 4}},
       {"14 gp      x 1", "11 gp      x 2", "----  spread 3   mid 9  ----", "8 gp      x 3", "6 gp      x 4"}},
      {"crossed book, mid truncated", {{false, &type_info_Berry, 7, 1}, {true, &type_info_Berry, 8, 1}},
       {"7 gp      x 1", "----  spread -1   mid 7  ----", "8 gp      x 1"}},
      {"empty book", {}, {"----  no market  ----"}},
      {"asks only", {{false, &type_info_Berry, 12, 3}}, {"12 gp      x 3", "----  no market  ----"}},
      {"bids only", {{true, &type_info_Berry, 5, 2}}, {"----  no market  ----", "5 gp      x 2"}},
      {"only another item's orders", {{false, &type_info_Log, 12, 3}, {true, &type_info_Log, 5, 2}}, {"----  no market  ----"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_exchange_orders(exchange_);
    rest(c.book);
    frame();
    EXPECT_EQ(texts_under("ladder"), c.rows);
  }
  // Colours by side, the line grey; ids by position within the side.
  clear_exchange_orders(exchange_);
  // The ask at 11 is rested first and still becomes ask-1, because positions count from the
  // highest price and 14 takes ask-0.
  rest({{false, &type_info_Berry, 11, 2}, {false, &type_info_Berry, 14, 1}, {true, &type_info_Berry, 8, 3}});
  frame();
  ASSERT_NE(find("ask-1"), nullptr);
  EXPECT_EQ(find("ask-1")->text, "11 gp      x 2");
  EXPECT_TRUE(same_colour(find("ask-1")->colour, EXCHANGE_ASK_COLOUR));
  EXPECT_TRUE(same_colour(find("bid-0")->colour, EXCHANGE_BID_COLOUR));
  // The line is found by its full text, so this lookup depends on the exact wording and spacing.
  EXPECT_TRUE(same_colour(find("----  spread 3   mid 9  ----")->colour, EXCHANGE_GREY));
}

TEST_F(Exchange_Ladder_Test, ClickingALevelTurnsTheTicketToTheOtherSideAtItsPrice) {
  struct Case {
    const char* name;
    bool buying_before;
    const char* row;
    bool buying_after;
    s32 price_after;
  };
  // The side follows from the row clicked and is not toggled: an ask gives a buy ticket whether
  // the ticket was selling or buying before.
  const Case cases[] = {
      {"ask while selling", false, "ask-1", true, 11},
      {"ask while buying", true, "ask-0", true, 14},
      {"bid while buying", true, "bid-1", false, 8},
      {"a price beyond the ticket's range", true, "bid-0", false, INT32_MAX},
  };
  // The asks list as 14, 11 and the bids as 5000000000, 8. The top bid does not fit the ticket's
  // 32-bit price and has to stop at 2147483647; a plain narrowing would wrap it to 705032704.
  rest({{false, &type_info_Berry, 11, 2}, {false, &type_info_Berry, 14, 1}, {true, &type_info_Berry, 8, 3},
        {true, &type_info_Berry, 5'000'000'000, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_->order_is_buy = c.buying_before;
    // A price of 3 matches no level in the book, so a click without effect cannot pass.
    exchange_->order_price = 3;
    exchange_->order_volume = 6;
    frame();
    ASSERT_TRUE(click(c.row));
    EXPECT_EQ(exchange_->order_is_buy, c.buying_after);
    EXPECT_EQ(exchange_->order_price, c.price_after);
    EXPECT_EQ(exchange_->order_volume, 6) << "the volume stays";
  }
  // Checked once after the loop, so it covers the clicks of all four rows.
  EXPECT_TRUE(take_sent(0).empty()) << "a level's click only prepares the ticket";
}

// --- the ticket ---

TEST_F(Exchange_Ladder_Test, SteppersMoveTheValuesAndEndTheFrameAtOneOrMore) {
  struct Case {
    const char* button;
    s32 price_before, volume_before;
    s32 price_after, volume_after;
    const char* shown;  // the value label after the click
    const char* shown_id;
  };
  // Two rows reach the floor: pr-d10 from 4 would give -6, and vol-d1 from 1 would give 0; both
  // end at 1. vol-d10 from 12 gives 2, which shows that a step of ten is not floored when there is
  // room for it.
  const Case cases[] = {
      {"pr-d10", 4, 1, 1, 1, "1", "pr-val"},     {"pr-u10", 1, 1, 11, 1, "11", "pr-val"},
      {"pr-d1", 3, 2, 2, 2, "2", "pr-val"},      {"pr-u1", 3, 2, 4, 2, "4", "pr-val"},
      {"vol-d1", 5, 1, 5, 1, "1", "vol-val"},    {"vol-d10", 5, 12, 5, 2, "2", "vol-val"},
      {"vol-u10", 5, 1, 5, 11, "11", "vol-val"}, {"vol-u1", 5, 6, 5, 7, "7", "vol-val"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    exchange_->order_price = c.price_before;
    exchange_->order_volume = c.volume_before;
    frame();
    ASSERT_TRUE(click(c.button));
    EXPECT_EQ(exchange_->order_price, c.price_after);
    EXPECT_EQ(exchange_->order_volume, c.volume_after);
    // The label is checked besides the field, so a value below 1 cannot stay on the screen after
    // the field was corrected.
    EXPECT_EQ(find(c.shown_id)->text, c.shown);
  }
  exchange_->order_price = 0;  // however it got there, a frame ends it at 1
  frame();
  EXPECT_EQ(exchange_->order_price, 1);
}

TEST_F(Exchange_Ladder_Test, SideButtonsTotalAndTheResultLine) {
  exchange_->order_price = 10;
  exchange_->order_volume = 5;
  frame();
  EXPECT_TRUE(find("side-buy")->selected);
  EXPECT_FALSE(find("side-sell")->selected);
  // 10 x 5 = 50. The label is looked up by its text, so a wrong total makes the lookup return
  // null.
  EXPECT_NE(find("Total: 50 gp"), nullptr);
  EXPECT_EQ(find("place-order")->text, "Place Buy Order");
  // With an empty message the result line is not found under this text; the same lookup must
  // succeed once the message is set below.
  EXPECT_EQ(find("Order placed."), nullptr);

  ASSERT_TRUE(click("side-sell"));
  EXPECT_FALSE(exchange_->order_is_buy);
  EXPECT_FALSE(find("side-buy")->selected);
  EXPECT_TRUE(find("side-sell")->selected);
  EXPECT_EQ(find("place-order")->text, "Place Sell Order");

  // Set by hand in place of a result arriving from the server. The click that follows must draw it
  // and must not clear it.
  exchange_->action_message = string_view_of("Order placed.");
  ASSERT_TRUE(click("side-buy"));
  EXPECT_TRUE(exchange_->order_is_buy);
  // Buy's click changes the side while the panel is being drawn. Sell has to take its state from
  // the new value, or it would stay lit for a frame beside the button just chosen.
  EXPECT_FALSE(find("side-sell")->selected) << "not selected in the frame Buy was clicked in";
  ASSERT_NE(find("Order placed."), nullptr);
  EXPECT_TRUE(same_colour(find("Order placed.")->colour, EXCHANGE_GREY));
  EXPECT_EQ(exchange_->order_price, 10);
  EXPECT_EQ(exchange_->order_volume, 5);
}

TEST_F(Exchange_Ladder_Test, PlaceSendsOnlyWhenTheFreeHoldingsCoverTheOrder) {
  // Free: 30 + 20 gold and 5 Berry of mine. Reserved stacks of mine and anyone else's do not count.
  deposit(1, ME, &type_info_Gold, 30, false);
  // The gold is split over two stacks so that the 50 needed below is covered only if the stacks
  // are summed.
  deposit(2, ME, &type_info_Gold, 20, false);
  // Large enough that the purchase meant to fall short would go through if reserved gold were
  // counted by mistake.
  deposit(3, ME, &type_info_Gold, 500, true);
  deposit(4, SOMEONE_ELSE, &type_info_Gold, 500, false);
  deposit(5, ME, &type_info_Berry, 5, false);
  deposit(6, ME, &type_info_Berry, 40, true);
  deposit(7, SOMEONE_ELSE, &type_info_Berry, 40, false);
  deposit(8, ME, &type_info_Log, 4, false);
  struct Case {
    const char* name;
    const Type_Info* item;
    bool buying;
    s32 price, volume;
    bool sent;
  };
  // A purchase is measured in gold, price times volume: 10 x 5 = 50 is just covered, 10 x 6 = 60
  // is not. A sale is measured in pieces of the item and the price does not matter: 5 of 5 Berry
  // and 4 of 4 Log go out, 5 of 4 Log do not.
  const Case cases[] = {
      {"buy covered exactly", &type_info_Berry, true, 10, 5, true},
      {"buy one short", &type_info_Berry, true, 10, 6, false},
      {"sell covered exactly", &type_info_Berry, false, 3, 5, true},
      {"sell one short", &type_info_Log, false, 3, 5, false},
      {"sell within", &type_info_Log, false, 9, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_->view_item = c.item;
    exchange_->order_is_buy = c.buying;
    exchange_->order_price = c.price;
    exchange_->order_volume = c.volume;
    frame();
    ASSERT_TRUE(click("place-order"));
    std::vector<std::string> expected;
    // Knows only the two items used in the table. A row with a third item would be expected as
    // LOG, so this mapping has to grow with the table.
    const ITEM_TYPE wire_item = c.item == &type_info_Berry ? ITEM_TYPE::BERRY : ITEM_TYPE::LOG;
    if (c.sent && c.buying) {
      expected.push_back(rpc_head(RPC_CLIENT_ID::BID_ORDER) +
                         args_image(RpcClientBidOrderArgs{POS, EXCHANGE_ID, wire_item, c.price, c.volume}));
    } else if (c.sent) {
      expected.push_back(rpc_head(RPC_CLIENT_ID::ASK_ORDER) +
                         args_image(RpcClientAskOrderArgs{POS, EXCHANGE_ID, wire_item, c.price, c.volume}));
    }
    // A refused order leaves `expected` empty, and then zero calls are asked for and an empty list
    // must come back. Otherwise the single call must match in its head and in each argument byte.
    EXPECT_EQ(take_sent(s64(expected.size())), expected);
    EXPECT_EQ(exchange_->order_price, c.price) << "the ticket keeps its values";
    EXPECT_EQ(exchange_->order_volume, c.volume);
  }
}

}  // namespace
}  // namespace exchange_ladder_testing
