// The bytes the transport holds for a peer, over real UDP on 127.0.0.1: what a far side that does
// not service leaves queued, and how it drains once it does.
#include <gtest/gtest.h>

#include <string>

#include "engine/socket/socket_crypto.h"
#include "socket_test_support.h"

namespace socket_queue_test {
namespace {

// Services only the hosts given, for the time, whatever arrives (received packets are released).
void service_only(const std::vector<Socket_Host*>& hosts, s64 ms) {
  Pump pump;
  pump.run(hosts, [] { return false; }, ms);
}

TEST_F(Socket_Test, QueuedReliableBytesGrowWhileTheFarSideIsStalledAndDrainOnceItReads) {
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  service_only({pair.client, pair.server}, 50);  // the exchange's own messages are acknowledged
  const s64 before = socket_peer_queued_reliable_bytes(pair.server_peer);

  // Nothing serviced yet: every sealed byte is still queued, reliable and not apart.
  struct Row {
    Socket_Delivery delivery;
    s64 size;
    s64 count;
  } rows[] = {{Socket_Delivery::RELIABLE, 1000, 40},
              {Socket_Delivery::RELIABLE, 3 * 1400, 10},  // fragmented
              {Socket_Delivery::UNRELIABLE_SEQUENCED, 500, 8},
              {Socket_Delivery::UNSEQUENCED, 200, 5}};
  s64 reliable = 0, unreliable = 0;
  const std::string payload(3 * 1400, 'q');
  for (const Row& row : rows) {
    for (s64 i = 0; i < row.count; i++)
      ASSERT_TRUE(socket_peer_send(pair.server_peer, 0, payload.data(), row.size, row.delivery));
    (row.delivery == Socket_Delivery::RELIABLE ? reliable : unreliable) += row.count * (row.size + SOCKET_SEAL_OVERHEAD);
  }
  EXPECT_EQ(socket_peer_queued_reliable_bytes(pair.server_peer) - before, reliable);
  Socket_Peer_Metrics m = socket_peer_metrics(pair.server_peer);
  EXPECT_EQ(m.pending_reliable_bytes + m.sent_unacked_reliable_bytes - before, reliable);
  EXPECT_EQ(m.pending_unreliable_bytes, unreliable);

  // Four megabytes more while only the sender is serviced: ENet puts a window on the wire, the
  // far side acknowledges nothing, and the sum stays whole, now partly in flight.
  const s64 big = 256 * 1024;
  const std::string chunk(size_t(big), 'w');
  for (int i = 0; i < 16; i++) ASSERT_TRUE(socket_peer_send(pair.server_peer, 1, chunk.data(), big, Socket_Delivery::RELIABLE));
  reliable += 16 * (big + SOCKET_SEAL_OVERHEAD);
  service_only({pair.server}, 200);
  m = socket_peer_metrics(pair.server_peer);
  EXPECT_GT(m.sent_unacked_reliable_bytes, 0) << "a window went out";
  EXPECT_EQ(m.pending_unreliable_bytes, 0) << "unreliable messages leave at once";
  EXPECT_EQ(socket_peer_queued_reliable_bytes(pair.server_peer) - before, reliable);
  EXPECT_EQ(m.pending_reliable_bytes + m.sent_unacked_reliable_bytes - before, reliable);

  // The far side reads: the queue falls to nothing, and every reliable message arrived (the
  // unreliable ones may be lost on the way, and are not counted).
  Pump pump;
  auto reliable_received = [&] {
    s64 n = 0;
    for (size_t i = 0; i < pump.events.size(); i++)
      if (pump.events[i].host == pair.client && pump.events[i].event.type == Socket_Event_Type::RECEIVE) {
        const size_t size = pump.payloads[i].size();
        n += size == 1000 || size == 3 * 1400 || size == size_t(big);
      }
    return n;
  };
  ASSERT_TRUE(pump.run({pair.client, pair.server},
                       [&] { return reliable_received() == 40 + 10 + 16 && socket_peer_queued_reliable_bytes(pair.server_peer) == 0; },
                       10000))
      << "queued " << socket_peer_queued_reliable_bytes(pair.server_peer) << " received " << reliable_received();
  m = socket_peer_metrics(pair.server_peer);
  EXPECT_EQ(m.pending_reliable_bytes, 0);
  EXPECT_EQ(m.sent_unacked_reliable_bytes, 0);
}

TEST_F(Socket_Test, APeerWithoutAConnectionHoldsNoQueuedBytes) {
  EXPECT_EQ(socket_peer_queued_reliable_bytes(nullptr), 0);
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  ASSERT_TRUE(socket_peer_send(pair.server_peer, 0, "abc", 3, Socket_Delivery::RELIABLE));
  EXPECT_GT(socket_peer_queued_reliable_bytes(pair.server_peer), 0);
  // Closing at once drops what was queued; the record reports nothing rather than stale bytes.
  socket_peer_disconnect_now(pair.server_peer, 7);
  EXPECT_EQ(socket_peer_queued_reliable_bytes(pair.server_peer), 0);
  EXPECT_FALSE(socket_peer_metrics(pair.server_peer).available);
}

}  // namespace
}  // namespace socket_queue_test
