// The audiences' own rules: which failed sends are logged, a player's interest taken locally or
// through one node's relay, a snapshot failure flag, and a logout's unsubscriptions.
#include "targets/server/adapters/replication/replication_audience.h"

#include <gtest/gtest.h>

#include "generated/rpc_server_send.h"
#include "support/log_capture.h"
#include "targets/server/adapters/replication/replication_recording.h"

namespace replication_audience_test {

using namespace replication_recording;

// Runs the audience functions over the recording fixture's fake peers and checks who gets a
// message and by which route. The fixture replaces the port's interest relay with a recorder, so a
// test can tell a local send, kept in `sent`, from a relayed one, kept here with its source node.
// Some tests also set fields of the global replication_send_context, which turns sends towards a
// relay or reports a failed one through a flag.
std::vector<std::pair<u64, const ServerNode*>> interest_relays;

class Replication_Audience : public Replication_Recording_Test {
 protected:
  void SetUp() override {
    Replication_Recording_Test::SetUp();
    interest_relays.clear();
    // Must follow the base SetUp, which assigns the whole default port and would wipe out this
    // override.
    replication_audience_port.send_to_remote_interest = [](u64 player, chunk_key, const ServerNode* source,
                                                           const Packet&) {
      interest_relays.push_back({player, source});
      return true;
    };
  }
  void TearDown() override {
    // A test may have left a pointer to a local of its own body in the context, and that local is
    // gone by now.
    replication_send_context = {};
    Replication_Recording_Test::TearDown();
  }
  static Packet message() {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM);
    return packet;
  }
};

TEST_F(Replication_Audience, FailedSendsAreLoggedForTheFirstThreeAndThenAtPowersOfTwo) {
  Captured_Log log;
  Socket_Peer* peer = log_in(1);
  session_transport.send = [](Socket_Peer* to, const void*, s64) {
    to->stats.send_failures++;  // as the socket layer counts them
    return false;
  };
  bool snapshot_failed = false;
  replication_send_context.chunk_snapshot_failed = &snapshot_failed;
  std::vector<u64> logged;
  for (u64 failure = 1; failure <= 9; failure++) {
    // Emptied before each attempt, so the count below belongs to this failure alone.
    log.clear();
    EXPECT_FALSE(packet_send_to_player_id(message(), 1));
    if (log.count_containing("transport.send failed") == 1) logged.push_back(failure);
  }
  // 1, 2 and 3 are the first three, 4 and 8 the powers of two; 5, 6, 7 and 9 stay silent but are
  // still counted.
  EXPECT_EQ(logged, (std::vector<u64>{1, 2, 3, 4, 8}));
  EXPECT_EQ(peer->stats.send_failures, 9u);
  EXPECT_TRUE(snapshot_failed);
}

TEST_F(Replication_Audience, InterestIsLocalWithoutASourceAndRelayedWithOne) {
  Socket_Peer* peer = log_in(1);
  const ServerNode* node = reinterpret_cast<const ServerNode*>(&interest_relays);  // only compared
  EXPECT_TRUE(packet_send_to_player_interest(message(), 1, make_chunk_key(0, 0), nullptr));
  EXPECT_EQ(sent_to(peer).size(), 1u);
  EXPECT_TRUE(interest_relays.empty());

  EXPECT_TRUE(packet_send_to_player_interest(message(), 1, make_chunk_key(0, 0), node));
  EXPECT_EQ(sent_to(peer).size(), 1u);  // the local session is skipped
  ASSERT_EQ(interest_relays.size(), 1u);
  EXPECT_EQ(interest_relays[0].second, node);

  // A player not connected here is tried through the relays.
  EXPECT_TRUE(packet_send_to_player_interest(message(), 2, make_chunk_key(0, 0), nullptr));
  EXPECT_EQ(interest_relays.size(), 2u);
}

TEST_F(Replication_Audience, ARelayContextTakesPeerSendsButNotBroadcasts) {
  Socket_Peer* peer = log_in(1);
  static s64 relayed = 0;
  // A static keeps its value if the test is repeated in one process, so it is set again on each
  // run.
  relayed = 0;
  replication_audience_port.relay_send_packet = [](const ClientChunkRelay*, const Packet&) {
    relayed++;
    return true;
  };
  // Any non-null address will do, because the fake relay ignores its first argument.
  replication_send_context.client_chunk_relay = reinterpret_cast<const ClientChunkRelay*>(&relayed);
  Packet packet = message();
  EXPECT_TRUE(server_send_packet(nullptr, &packet, 0));
  // A missing packet is refused before the relay is asked, so `relayed` does not move.
  EXPECT_FALSE(server_send_packet(nullptr, nullptr, 0));
  packet_broadcast(packet);
  EXPECT_EQ(relayed, 1);
  EXPECT_EQ(sent_to(peer).size(), 1u);  // the broadcast stayed on this node
}

TEST_F(Replication_Audience, ServerCallsToAChunkReachItsSubscribersHereAndThroughTheRelays) {
  Socket_Peer* first = log_in(1);
  Socket_Peer* second = log_in(2);
  Socket_Peer* elsewhere = log_in(3);
  subscribe(1, -1, 2);
  subscribe(2, -1, 2);
  subscribe(3, 0, 2);
  // Above zero, the fixture's fake relay keeps the bytes it is given; at zero it would record
  // nothing.
  remote_subscribers_per_chunk = 1;
  const Packet packet = pack_rpc_player_login(77);
  const std::vector<u8> expected(packet.buffer, packet.buffer + packet.writehead);

  // The position is a chunk's, not a tile's: it matches the key (-1, 2) of players 1 and 2, and
  // player 3 at (0, 2) is left out.
  send_rpc_player_login_to_chunk(vec2l{-1, 2}, 77);
  EXPECT_EQ(sent_to(first), (std::vector<std::vector<u8>>{expected}));
  EXPECT_EQ(sent_to(second), (std::vector<std::vector<u8>>{expected}));
  EXPECT_TRUE(sent_to(elsewhere).empty());
  EXPECT_EQ(forwarded, (std::vector<std::vector<u8>>{expected}));
}

}  // namespace replication_audience_test
