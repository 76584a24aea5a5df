// The client host's events into sessions: a connect opens one, received messages wait in the
// queue as copies until the tick runs them, a disconnect takes the peer's queued messages and
// its session away, an empty message is answered at once, and a peer the transport holds too much
// for is dropped with its session.
#include <gtest/gtest.h>

#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "generated/records.h"
#include "support/log_capture.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace session_network_test {

std::vector<std::vector<u8>> sent;

struct Session_Network : ::testing::Test {
  Push_Allocator temporary{temporary_allocator()};
  Socket_Peer a, b;

  void SetUp() override {
    sent.clear();
    session_transport.send = [](Socket_Peer*, const void* data, s64 size) {
      sent.emplace_back(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
      return true;
    };
    session_transport.close = [](Socket_Peer*, u32) {};
    a.state = b.state = Socket_Peer_State::CONNECTED;
    event(Socket_Event_Type::CONNECT, &a);
    event(Socket_Event_Type::CONNECT, &b);
  }
  void TearDown() override {
    event(Socket_Event_Type::DISCONNECT, &a);
    event(Socket_Event_Type::DISCONNECT, &b);
    session_transport = default_session_transport();
    reset_temporary_storage();
  }
  void event(Socket_Event_Type type, Socket_Peer* peer, std::vector<u8> bytes = {}) {
    Socket_Event e;
    e.type = type;
    e.peer = peer;
    e.packet.data = bytes.empty() ? nullptr : bytes.data();
    e.packet.size = s64(bytes.size());
    process_session_network_event(&e);
    EXPECT_EQ(e.packet.data, nullptr);  // the transport's message is never kept
  }
};

TEST_F(Session_Network, MessagesWaitForTheTickAndLeaveWithTheirPeer) {
  ASSERT_NE(session_of(&a), nullptr);
  EXPECT_EQ(session_of(&a)->state, SESSION_STATE::CONNECTED);
  EXPECT_EQ(session_count(), 2);
  event(Socket_Event_Type::RECEIVE, &a, {2, 0, 1, 14, 1});
  event(Socket_Event_Type::RECEIVE, &b, {2, 0, 1, 14, 1});
  event(Socket_Event_Type::RECEIVE, &a, {2, 0, 1, 13, 1});
  EXPECT_EQ(queued_session_message_count(), 3);
  EXPECT_TRUE(sent.empty());  // nothing is handled before the tick

  // a leaves in the same frame: its two messages go with it, b's stays.
  event(Socket_Event_Type::DISCONNECT, &a);
  EXPECT_EQ(session_of(&a), nullptr);
  EXPECT_EQ(queued_session_message_count(), 1);
  process_session_commands();
  EXPECT_EQ(queued_session_message_count(), 0);
  EXPECT_EQ(sent, (std::vector<std::vector<u8>>{{3, 1, 0, 1, 14}}));
  EXPECT_EQ(session_of(&b)->state, SESSION_STATE::HANDSHAKEN);

  // A reset starts every connection over: b must pass the handshake again.
  reset_sessions();
  EXPECT_EQ(session_of(&b)->state, SESSION_STATE::CONNECTED);
  event(Socket_Event_Type::CONNECT, &a);
}

TEST_F(Session_Network, AnEmptyMessageIsAnsweredAndNotQueued) {
  event(Socket_Event_Type::RECEIVE, &a, {});
  EXPECT_EQ(queued_session_message_count(), 0);
  EXPECT_EQ(sent, (std::vector<std::vector<u8>>{{1, 1, 0}}));
  // A peer that is no longer connected when the tick runs has its messages dropped silently.
  event(Socket_Event_Type::RECEIVE, &b, {2, 0, 1, 14, 1});
  b.state = Socket_Peer_State::DISCONNECTING;
  process_session_commands();
  EXPECT_EQ(sent.size(), 1u);
}

// The transport's reliable bytes held for each peer, and the closes that dropped them.
std::vector<std::pair<Socket_Peer*, s64>> held;
std::vector<std::pair<Socket_Peer*, u32>> dropped;

TEST_F(Session_Network, APeerHoldingMoreThanTheCapIsDroppedAtOnceWithItsSession) {
  Captured_Log log;
  session_transport.queued_bytes = [](const Socket_Peer* peer) {
    for (const auto& [p, bytes] : held)
      if (p == peer) return bytes;
    return s64(0);
  };
  session_transport.close_now = [](Socket_Peer* peer, u32 code) { dropped.emplace_back(peer, code); };
  struct Row {
    const char* name;
    Socket_Peer_State state;
    s64 queued;
    bool closed;
  } rows[] = {
      {"nothing held", Socket_Peer_State::CONNECTED, 0, false},
      {"exactly the cap", Socket_Peer_State::CONNECTED, SESSION_SLOW_READER_BYTES, false},
      {"one byte over", Socket_Peer_State::CONNECTED, SESSION_SLOW_READER_BYTES + 1, true},
      {"far over", Socket_Peer_State::CONNECTED, 64 * SESSION_SLOW_READER_BYTES, true},
      {"already closing", Socket_Peer_State::DISCONNECTING, 64 * SESSION_SLOW_READER_BYTES, false},
  };
  for (const Row& row : rows) {
    held = {{&a, row.queued}};
    dropped.clear();
    log.clear();
    a.state = row.state;
    if (!session_of(&a)) event(Socket_Event_Type::CONNECT, &a);
    event(Socket_Event_Type::RECEIVE, &a, {2, 0, 1, 14, 1});
    event(Socket_Event_Type::RECEIVE, &b, {2, 0, 1, 14, 1});
    EXPECT_EQ(session_close_if_slow_reader(&a), row.closed) << row.name;
    EXPECT_FALSE(session_close_if_slow_reader(&b)) << row.name;
    EXPECT_EQ(session_of(&a) == nullptr, row.closed) << row.name;
    EXPECT_NE(session_of(&b), nullptr) << row.name;
    // The closed peer's waiting message goes with it; b's stays.
    EXPECT_EQ(queued_session_message_count(), row.closed ? 1 : 2) << row.name;
    process_session_commands();
    if (row.closed) {
      EXPECT_EQ(dropped, (std::vector<std::pair<Socket_Peer*, u32>>{{&a, u32(DISCONNECT_CODE::SLOW_READER)}})) << row.name;
      EXPECT_EQ(log.count_containing("Closing client peer=("), 1u) << row.name;
      EXPECT_EQ(log.count_containing(") reason=slow_reader queued_bytes=" + std::to_string(row.queued)), 1u) << row.name;
    } else {
      EXPECT_TRUE(dropped.empty()) << row.name;
      EXPECT_EQ(log.count_containing("slow_reader"), 0u) << row.name;
    }
  }
  a.state = Socket_Peer_State::CONNECTED;
  if (!session_of(&a)) event(Socket_Event_Type::CONNECT, &a);
}

}  // namespace session_network_test
