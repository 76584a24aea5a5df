// The server's calls on the client against the real server program on 127.0.0.1: an economy
// snapshot asked for is answered and presented, a global chat message comes back once as the
// echo, a second message sent straight after is refused with the rate-limit text, and a bid
// snapshot makes the client subscribe without the server answering with another snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/memory.h"
#include "engine/strings.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/real_server_client.h"
#include "targets/client/stores/presented_snapshots.h"

namespace server_calls_process_test {
namespace {

s64 global_messages_with(std::string_view text) {
  s64 found = 0;
  for (const ChatMessage& message : client_chat.global_messages)
    if (message.text.view() == text) found++;
  return found;
}

using Server_Calls_Process = real_server_client::Real_Server_Client_Test;

TEST_F(Server_Calls_Process, EconomySnapshotIsAnsweredAndPresented) {
  log_in("ida");
  ASSERT_FALSE(presented_economy_valid);
  send_rpc_get_economy_snapshot(client_session.server_peer);
  ASSERT_TRUE(frames_until([] { return presented_economy_valid; })) << server_->output();
  EXPECT_EQ(presented_economy_snapshot.player_wealth.owner_id, player_id(client_session.localplayer_id));
}

TEST_F(Server_Calls_Process, GlobalChatIsEchoedOnceAndASecondSendIsRateLimited) {
  log_in("jon");
  const std::string first = "hello from the test";
  const std::string second = "and again at once";
  send_rpc_send_global_chat(client_session.server_peer, string_view_of(first));
  send_rpc_send_global_chat(client_session.server_peer, string_view_of(second));
  ASSERT_TRUE(frames_until([&] {
    return global_messages_with(first) > 0 && chat_window_state.chat_status_text == "You're sending messages too quickly.";
  })) << server_->output();
  frames_for(0.5);
  EXPECT_EQ(global_messages_with(first), 1);
  EXPECT_EQ(global_messages_with(second), 0);
  EXPECT_EQ(chat_window_state.chat_status_text, "You're sending messages too quickly.");
  ASSERT_FALSE(client_chat.global_messages.count == 0);
  EXPECT_EQ(client_chat.global_messages[client_chat.global_messages.count - 1].sender_id, player_id(client_session.localplayer_id));
}

// Counts the bid snapshots the client takes, then applies them with the client's own handler.
s64 bid_snapshots = 0;
void (*installed_bid_handler)(const Server_Connection&, const RpcServerBidOrdersSnapshotArgs&) = nullptr;
void count_bid_snapshot(const Server_Connection& connection, const RpcServerBidOrdersSnapshotArgs& args) {
  bid_snapshots++;
  installed_bid_handler(connection, args);
}

TEST_F(Server_Calls_Process, OneBidSnapshotSubscribesAndIsNotAnsweredWithAnother) {
  log_in("kim", {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=kim"});
  installed_bid_handler = rpc_server_procedures.bid_orders_snapshot;
  ASSERT_NE(installed_bid_handler, nullptr);
  rpc_server_procedures.bid_orders_snapshot = count_bid_snapshot;
  bid_snapshots = 0;

  const vec2l tile{3, 3};
  send_rpc_debug_place_built_exchange(client_session.server_peer, client_session.localplayer_id, tile);
  const std::string built = "debug_place_built_exchange: exchange ";
  ASSERT_TRUE(frames_until([&] { return server_->output().find(built) != std::string::npos; })) << server_->output();
  const std::string out = server_->output();
  const u64 exchange_id = std::stoull(out.substr(out.find(built) + built.size()));
  ASSERT_NE(exchange_id, 0u);

  send_rpc_get_bid_orders(client_session.server_peer, tile, exchange_id);
  ASSERT_TRUE(frames_until([] { return bid_snapshots > 0; })) << server_->output();
  // The client's subscription goes out with that snapshot; a server that answered it with
  // another snapshot would bring a second one here.
  frames_for(1.0);
  EXPECT_EQ(bid_snapshots, 1);
  rpc_server_procedures.bid_orders_snapshot = installed_bid_handler;
}

}  // namespace
}  // namespace server_calls_process_test
