// The exchange window end to end against the real server program on 127.0.0.1, with two players;
// beside the HUD's checks, since it runs the whole interface the HUD draws the window in.
// Ann is the client in this process with its whole interface installed (world view, interaction,
// HUD, replication); the toolkit's cursor is the test's, so no window system is needed. Ben is a
// second connection of the test client: the client's session, world and exchange copy are
// process-wide, so a second client of this program cannot live in the same process. Ben sends
// what his own window's ports would (the four requests, the subscription, a deposit and an ask)
// and keeps the replication the server pushes to him.
// The server places a finished exchange through its development call; each player's flag brings
// a quorl that carries that player's goods into the exchange's custody. Ann bids, Ben asks below
// her bid: the fill reaches both through the subscription and Ann's copy loses her bid. Then
// Ann's connection is closed and every node of her window is clicked: nothing reaches the
// exchange and the window keeps its copy.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/animation/animation.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_fixture.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_storage.h"
#include "game/domain/exchange_order_tables.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/object/recipes.h"
#include "game/world/chunk.h"
#include "game/world/world_ports.h"
#include "generated/records_wire.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/hud/hud.h"
#include "presentation/interaction/interaction.h"
#include "presentation/interaction/selection.h"
#include "presentation/screens/screens.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view.h"
#include "support/log_capture.h"
#include "engine/socket/socket.h"
#include "networking/replication_objects.h"
#include "targets/client/network/client_network.h"
#include "presentation/hud/interface_server_fixture.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_loop.h"

namespace exchange_server_process_test {

using namespace interface_server_testing;

// Each quorl walks a few tiles to its goods and on into the exchange; slower under a sanitizer.
constexpr double CARRY_SECONDS = 120;
// Ann's gold is what four "+10" clicks on the transfer amount of 1 make.
constexpr s64 GOLD = 41, BERRIES = 10;
constexpr s64 BID_PRICE = 8, ASK_PRICE = 5, VOLUME = 3;

class Exchange_Server_Process : public Interface_Server_Test {
 protected:
  void TearDown() override {
    ben_.reset();
    Interface_Server_Test::TearDown();
  }

  // Ann's client as its program installs it; the toolkit's cursor and buttons are the test's.
  void log_in_ann() {
    log_in_with_interface("ann", install_test_cursor);
  }

  // Ben logs in over a second connection of the test process.
  void log_in_ben() {
    ben_ = std::make_unique<Raw_Player>();
    ben_id_ = ben_->log_in(game_port_, "ben", "correct horse");
    ASSERT_NE(ben_id_, 0u) << server_->output();
  }

  // One frame of Ann's client loop without a window system: the network, the chunks of the view,
  // the UI pass with the HUD (which draws the exchange window). Ben's connection is serviced too,
  // so the transport never finds him silent.
  void frame() override {
    pump_world();
    ui_new_frame();
    game_ui();
    ui_end_frame();
    input_events.clear();
    if (ben_) ben_->service();
  }

  bool click_node(std::string_view id) { return click_with_test_cursor(id); }
  // Whether the node is inside the exchange window: its key names the chain of its parents.
  static bool in_window(const Rect* node) {
    const std::string_view key = node->key, root = "-exchange-overlay";
    return key.size() > root.size() && key.substr(key.size() - root.size()) == root;
  }
  // The live node of the window showing exactly this text (texts last until the next frame).
  static Rect* window_text(std::string_view text) {
    for (auto& entry : ui_rects) {
      Rect* node = entry.value;
      if (node->last_frame == ui_frame_number && in_window(node) && node->text == text) return node;
    }
    return nullptr;
  }
  // Ann's copy of the exchange, as her client stores the replicated block.
  Exchange* exchange() const { return get_exchange_from_chunk_raw(exchange_tile_, exchange_id_); }
  // The server's replication to Ben holds a trade of this item at this price and volume.
  bool ben_saw_trade(s64 price, s64 volume) const {
    for (const auto& [key, text] : ben_->replicated().objects) {
      if (key.first != u8(OBJECT_TYPE::TRANSACTION)) continue;
      if (text.find(tprint("price=%", price)) != std::string::npos &&
          text.find(tprint("volume=%", volume)) != std::string::npos)
        return true;
    }
    return false;
  }
  static s64 own_bids(Exchange* exchange, u64 owner) {
    s64 n = 0;
    if (!exchange || !exchange->bid_orders) return 0;
    for (auto& entry : exchange->bid_orders->orders) n += entry.value->order.owner_id == owner;
    return n;
  }

  std::unique_ptr<Raw_Player> ben_;
  u64 ben_id_ = 0;
  vec2l exchange_tile_{};
  u64 exchange_id_ = 0;
};

TEST_F(Exchange_Server_Process, ABidAndACrossingAskFillForBothPlayersThroughTheSubscription) {
  log_in_ann();
  if (HasFatalFailure()) return;
  camera.zoom = 1;
  ASSERT_TRUE(until(view_ready)) << server_->output();
  log_in_ben();
  if (HasFatalFailure()) return;
  const u64 ann = client_session.localplayer_id;
  ASSERT_NE(ann, 0u);

  // Free grass for each in turn, each waited for so that the next search sees it taken: the
  // exchange, the two flags (each brings its player's quorl), then each player's goods.
  vec2l spot{};
  ASSERT_TRUE(free_grass(3, 3, &spot));
  exchange_tile_ = spot;
  send_rpc_debug_place_built_exchange(client_session.server_peer, ann, exchange_tile_);
  const std::string built = "debug_place_built_exchange: exchange ";
  ASSERT_TRUE(until([&] { return server_->output().find(built) != std::string::npos; })) << server_->output();
  {
    const std::string out = server_->output();
    exchange_id_ = std::stoull(out.substr(out.find(built) + built.size()));
  }
  ASSERT_TRUE(until([&] { return exchange() != nullptr; })) << "the exchange never reached Ann\n" << server_->output();
  ASSERT_TRUE(free_grass(1, 1, &spot));
  send_rpc_place_block(client_session.server_peer, spot, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
  ASSERT_TRUE(until([&] { return occupied(spot); })) << server_->output();
  ASSERT_TRUE(free_grass(1, 1, &spot));
  ben_->send(pack_rpc_place_block(spot, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE));
  ASSERT_TRUE(until([&] { return occupied(spot); })) << server_->output();
  ASSERT_TRUE(free_grass(1, 1, &spot));
  send_rpc_debug_spawn_items(client_session.server_peer, ann, ITEM_TYPE::GOLD, GOLD, spot);
  ASSERT_TRUE(free_grass(1, 2, &spot));
  send_rpc_debug_spawn_items(client_session.server_peer, ben_id_, ITEM_TYPE::BERRY, BERRIES, vec2l{spot.x, spot.y + 1});

  // Ann's window opens on the exchange: her copy is asked for and her subscription follows.
  open_exchange_view(exchange());
  ASSERT_EQ(exchange_view_id, exchange_id_);
  // Ben's window would ask the same and subscribe after the bids came.
  ben_->send(pack_rpc_get_bid_orders(exchange_tile_, exchange_id_));
  ben_->send(pack_rpc_get_ask_orders(exchange_tile_, exchange_id_));
  ben_->send(pack_rpc_get_transactions(exchange_tile_, exchange_id_));
  ben_->send(pack_rpc_get_exchange_items(exchange_tile_, exchange_id_));
  ben_->send(pack_rpc_subscribe_to_exchange(exchange_tile_, exchange_id_));

  // The goods go into custody: the quorls carry them. Ann's amount and gold from her window.
  ASSERT_TRUE(until([] { return find("deposit-gold") != nullptr; })) << live_nodes();
  for (s32 i = 0; i < 4; i++) ASSERT_TRUE(click_node("xfer-u10")) << live_nodes();
  ASSERT_EQ(exchange()->transfer_volume, GOLD);
  ASSERT_TRUE(click_node("deposit-gold"));
  ben_->send(pack_rpc_exchange_deposit(exchange_tile_, exchange_id_, ITEM_TYPE::BERRY, BERRIES));
  const std::string gold_in = tprint("Gold: % available, 0 reserved", GOLD);
  ASSERT_TRUE(until([&] { return window_text(gold_in) != nullptr; }, CARRY_SECONDS))
      << "Ann's gold never showed in custody\n" << server_->output();

  // Ann's ticket: a buy of VOLUME berries at BID_PRICE, placed with the window's button.
  for (s64 i = 1; i < BID_PRICE; i++) ASSERT_TRUE(click_node("pr-u1"));
  for (s64 i = 1; i < VOLUME; i++) ASSERT_TRUE(click_node("vol-u1"));
  ASSERT_NE(window_text(tprint("Total: % gp", BID_PRICE * VOLUME)), nullptr) << live_nodes();
  ASSERT_TRUE(click_node("place-order"));
  const std::string my_bid = tprint("BUY   % gp   x %   [x]", BID_PRICE, VOLUME);
  ASSERT_TRUE(until([&] { return window_text(my_bid) != nullptr; })) << "Ann's bid never rested\n" << server_->output();
  EXPECT_EQ(own_bids(exchange(), ann), 1);
  // The server's action result, as the grey line under the ticket.
  ASSERT_TRUE(until([&] { return window_text("Order accepted.") != nullptr; })) << live_nodes();

  // Ben's ask below it crosses once his berries are in custody.
  const auto filled = [&] {
    Exchange* e = exchange();
    return e && e->recent_fills.count > 0 && ben_saw_trade(BID_PRICE, VOLUME);
  };
  const auto ben_results = [&] { return ben_->calls(RPC_SERVER_ID::EXCHANGE_ACTION_RESULT); };
  const auto ask_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CARRY_SECONDS);
  while (!filled() && std::chrono::steady_clock::now() < ask_deadline) {
    const s64 answered = ben_results();
    ben_->send(pack_rpc_ask_order(exchange_tile_, exchange_id_, ITEM_TYPE::BERRY, ASK_PRICE, VOLUME));
    ASSERT_TRUE(until([&] { return ben_results() > answered; })) << server_->output();
    until(filled, 1.0);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(filled()) << "no fill reached both players\n" << server_->output();

  // The resting bid sets the price; Ann's copy lost the filled bid and holds the one trade.
  Exchange* e = exchange();
  ASSERT_EQ(e->recent_fills.count, 1);
  const Transaction& fill = e->recent_fills[0];
  EXPECT_EQ(fill.buyer_id, ann);
  EXPECT_EQ(fill.seller_id, ben_id_);
  EXPECT_EQ(fill.price, BID_PRICE);
  EXPECT_EQ(fill.volume, VOLUME);
  EXPECT_EQ(own_bids(e, ann), 0) << "the filled bid left Ann's copy";
  // Her window shows the trade under "Recent Trades" and no longer lists the bid.
  frame();
  EXPECT_NE(window_text(tprint("% gp   x %", BID_PRICE, VOLUME)), nullptr) << live_nodes();
  EXPECT_EQ(window_text(my_bid), nullptr) << "the filled bid is still under My Orders";
  EXPECT_NE(window_text("Order accepted."), nullptr);

  // Without a connection every button of the window sends nothing, and the window keeps its copy
  // and stays open: each live node of the window is clicked, Close last.
  disconnect();
  ASSERT_EQ(client_session.server_peer, nullptr);
  const Replicated_Objects ben_seen = ben_->replicated();
  const s64 ben_results_seen = ben_->calls(RPC_SERVER_ID::EXCHANGE_ACTION_RESULT);
  frame();
  std::vector<std::string> labels;
  for (auto& entry : ui_rects) {
    const Rect* node = entry.value;
    if (node->last_frame == ui_frame_number && in_window(node) && entry.key.rfind("Close-", 0) != 0)
      labels.push_back(node->key);
  }
  ASSERT_FALSE(labels.empty()) << "the window is drawn\n" << live_nodes();
  for (const std::string& key : labels) {
    SCOPED_TRACE(key);
    Rect* node = nullptr;
    for (auto& entry : ui_rects)
      if (entry.key == key && entry.value->last_frame == ui_frame_number) node = entry.value;
    if (!node) continue;  // a click before it changed what the window shows
    ui_testing::test_world.mouse = node->last_frame_pos + node->last_frame_size * 0.5f;
    frame();
    ui_testing::press(MOUSE_BUTTON::LEFT);
    ui_testing::release(MOUSE_BUTTON::LEFT);
    frame();
    ui_testing::test_world.mouse = {-100, -100};
    frame();
    if (HasFatalFailure()) return;
    e = exchange();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(exchange_view_id, exchange_id_);
    EXPECT_EQ(e->recent_fills.count, 1);
    EXPECT_EQ(e->action_message.view(), "Order accepted.");
  }
  ben_->pump_until([] { return false; }, 0.5);
  // Ben's subscription shows what reached the exchange: no order, trade or deposit changed.
  EXPECT_EQ(ben_->replicated().objects, ben_seen.objects) << "nothing of Ann's reached the exchange";
  EXPECT_EQ(ben_->calls(RPC_SERVER_ID::EXCHANGE_ACTION_RESULT), ben_results_seen);
  ASSERT_TRUE(click_node("Close")) << live_nodes();
  EXPECT_EQ(exchange_view_id, 0u);
}

}  // namespace exchange_server_process_test
