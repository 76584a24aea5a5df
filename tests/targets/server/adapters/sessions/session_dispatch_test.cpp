// The session dispatcher against a recording transport: each message meets its row's state
// gate, the peer's budget and its handler, and comes to exactly one outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "generated/records.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/log_capture.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace session_dispatch_test {

struct Sent {
  std::vector<u8> bytes;
};
std::vector<Sent> sent;
std::vector<u32> closed;

struct Dispatch : ::testing::Test {
  Push_Allocator temporary{temporary_allocator()};
  Socket_Peer peer;
  Session_Peer session;
  f64 now = 100.0;

  void SetUp() override {
    sent.clear();
    closed.clear();
    reset_session_refusals();
    session_transport.send = [](Socket_Peer*, const void* data, s64 size) {
      sent.push_back({std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + size)});
      return true;
    };
    session_transport.close = [](Socket_Peer*, u32 code) { closed.push_back(code); };
    peer.state = Socket_Peer_State::CONNECTED;
    peer.data = &session;
    session.peer = &peer;
    session.bucket.refilled_at = now;
  }
  void TearDown() override {
    session_transport = default_session_transport();
    rpc_client_procedures = {};
    reset_temporary_storage();
  }
  Session_Outcome send(std::vector<u8> bytes) { return session_dispatch(session, bytes.data(), s64(bytes.size()), now); }
  Session_Outcome send(const Packet& p) { return session_dispatch(session, p.buffer, p.writehead, now); }
  std::vector<u8> only_reply() {
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::vector<u8>() : sent.back().bytes;
  }
};

TEST_F(Dispatch, HandshakeRepliesByVersionAndBuild) {
  struct Row {
    std::vector<u8> hello;
    u8 result;
    SESSION_STATE after;
    Session_Outcome outcome;
  };
  const Row rows[] = {
      {{2, 0, 1, 14, 1}, 1, SESSION_STATE::HANDSHAKEN, Session_Outcome::HANDLED},
      {{2, 0, 1, 13, 1}, 2, SESSION_STATE::CONNECTED, Session_Outcome::HANDLED},
      {{2, 0, 1, 15, 1}, 2, SESSION_STATE::CONNECTED, Session_Outcome::HANDLED},
      {{2, 0, 1, 14, 0}, 3, SESSION_STATE::CONNECTED, Session_Outcome::HANDLED},
      {{2, 0, 1, 14, 2}, 3, SESSION_STATE::CONNECTED, Session_Outcome::HANDLED},
      {{2, 0, 1, 14}, 2, SESSION_STATE::CONNECTED, Session_Outcome::MALFORMED},  // no build type
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.hello.size() > 4 ? row.hello[3] * 10 + row.hello[4] : -1));
    sent.clear();
    session.state = SESSION_STATE::CONNECTED;
    EXPECT_EQ(send(row.hello), row.outcome);
    EXPECT_EQ(only_reply(), (std::vector<u8>{3, row.result, 0, 1, 14}));
    EXPECT_EQ(session.state, row.after);
    EXPECT_EQ(session.close_code, DISCONNECT_CODE::NONE);  // a rejected or short HELLO is never closed
  }
  // A wrong version after an OK leaves the peer handshaken.
  session.state = SESSION_STATE::CONNECTED;
  send({2, 0, 1, 14, 1});
  send({2, 0, 1, 13, 1});
  EXPECT_EQ(session.state, SESSION_STATE::HANDSHAKEN);
}

TEST_F(Dispatch, WrongStatesGetTheirRowsRefusal) {
  // Before the handshake a login or a hand-off gets HANDSHAKE_REQUIRED.
  EXPECT_EQ(send({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Session_Outcome::REFUSED_STATE);
  EXPECT_EQ(only_reply(), (std::vector<u8>{5, 5}));
  sent.clear();
  EXPECT_EQ(send({7, 1, 0, 0, 0, 0, 0, 0, 0}), Session_Outcome::REFUSED_STATE);
  EXPECT_EQ(only_reply(), (std::vector<u8>{5, 5}));
  // While a password is being verified another login is refused with ERROR SESSION_STATE.
  sent.clear();
  session.state = SESSION_STATE::VERIFYING;
  EXPECT_EQ(send({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Session_Outcome::REFUSED_STATE);
  EXPECT_EQ(only_reply(), (std::vector<u8>{1, 2, 4}));
  // A remote call before login: ERROR(SESSION_STATE, RPC), even with its arguments missing.
  for (SESSION_STATE state : {SESSION_STATE::CONNECTED, SESSION_STATE::HANDSHAKEN, SESSION_STATE::VERIFYING}) {
    sent.clear();
    session.state = state;
    EXPECT_EQ(send({12, 16, 0}), Session_Outcome::REFUSED_STATE);
    EXPECT_EQ(only_reply(), (std::vector<u8>{1, 2, 12}));
  }
  EXPECT_EQ(session_refused_total(Session_Refusal_Reason::SESSION_STATE), 6u);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(session.close_code, DISCONNECT_CODE::NONE);
}

TEST_F(Dispatch, UnknownTypesAreSilent) {
  session.state = SESSION_STATE::LOGGED_IN;
  for (u8 type : {0, 1, 3, 5, 6, 8, 9, 10, 11, 13, 14, 200, 255}) EXPECT_EQ(send({type, 1, 2, 3}), Session_Outcome::IGNORED) << int(type);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(session_refused_total(Session_Refusal_Reason::SESSION_STATE), 0u);
}

TEST_F(Dispatch, MalformedMessagesAreAnsweredThenClosedOnce) {
  session.state = SESSION_STATE::HANDSHAKEN;
  // A login whose password is cut short: one ERROR, no login reply, a close owed.
  Packet login;
  packet_write(login, PACKET_TYPE::LOGIN_REQUEST);
  packet_write(login, s64(3));
  pw_bytes(login, "bob", 3);
  packet_write(login, s64(10));
  pw_bytes(login, "short", 5);
  EXPECT_EQ(send(login), Session_Outcome::MALFORMED);
  EXPECT_EQ(only_reply(), (std::vector<u8>{1, 1, 4}));
  EXPECT_EQ(session.close_code, DISCONNECT_CODE::MALFORMED_MESSAGE);
  // Name counts of 4097 and -1 are malformed too (fresh sessions).
  for (u64 count : {u64(4097), u64(-1)}) {
    session.close_code = DISCONNECT_CODE::NONE;
    sent.clear();
    std::vector<u8> bytes = {4};
    for (int i = 0; i < 8; i++) bytes.push_back(u8(count >> (8 * i)));
    EXPECT_EQ(send(bytes), Session_Outcome::MALFORMED);
    EXPECT_EQ(only_reply(), (std::vector<u8>{1, 1, 4}));
  }
  // Once a close is owed, later messages are dropped unread; the close goes out once.
  sent.clear();
  EXPECT_EQ(send({2, 0, 1, 14, 1}), Session_Outcome::DROPPED);
  EXPECT_TRUE(sent.empty());
  std::vector<Socket_Peer*> peers = {&peer};
  session_close_pending(peers);
  EXPECT_EQ(closed, (std::vector<u32>{u32(DISCONNECT_CODE::MALFORMED_MESSAGE)}));
  EXPECT_EQ(session_refused_total(Session_Refusal_Reason::MALFORMED), 3u);
  // A remote call too short for its id is malformed from anyone, logged in or not.
  session.close_code = DISCONNECT_CODE::NONE;
  session.state = SESSION_STATE::CONNECTED;
  sent.clear();
  EXPECT_EQ(send({12, 16}), Session_Outcome::MALFORMED);
  EXPECT_EQ(only_reply(), (std::vector<u8>{1, 1, 12}));
}

TEST_F(Dispatch, RemoteCallsReachTheirProcedureOnlyWhenLoggedIn) {
  static u64 seen_player = 0;
  static u64 seen_contract = 0;
  rpc_client_procedures.accept_player_contract = [](const Client_Context& c, const RpcClientAcceptPlayerContractArgs& a) {
    seen_player = c.id;
    seen_contract = a.contract_id;
  };
  session.state = SESSION_STATE::LOGGED_IN;
  session.player_id = 77;
  EXPECT_EQ(send(pack_rpc_accept_player_contract(9)), Session_Outcome::HANDLED);
  EXPECT_EQ(seen_player, 77u);
  EXPECT_EQ(seen_contract, 9u);
  EXPECT_TRUE(sent.empty());
  // Not served here, or unknown: dropped with a warning, nothing sent, no close.
  constexpr u8 UNKNOWN_CALL = u8(RPC_CLIENT_ID_COUNT);  // the first id past the declared calls
  EXPECT_EQ(send(pack_rpc_repay_loan(1, 2)), Session_Outcome::HANDLED);
  EXPECT_EQ(send({12, UNKNOWN_CALL, 0}), Session_Outcome::HANDLED);
  EXPECT_TRUE(sent.empty());
  // A peer repeating an unknown call cannot flood the log: the first three warnings, then one
  // at each power of two, each with the count so far (the one above was the first).
  {
    Captured_Log log;
    for (int i = 0; i < 99; i++) EXPECT_EQ(send({12, UNKNOWN_CALL, 0}), Session_Outcome::HANDLED);
    EXPECT_EQ(log.count_containing("Dropping unknown client RPC id=" + std::to_string(UNKNOWN_CALL) + " from peer=("), 7u);
    EXPECT_EQ(log.count_containing(") dropped=64."), 1u);
    EXPECT_EQ(session.close_code, DISCONNECT_CODE::NONE);
  }
  // Arguments one byte short: ERROR(MALFORMED, RPC) and a close.
  Packet p = pack_rpc_accept_player_contract(9);
  p.writehead -= 1;
  EXPECT_EQ(send(p), Session_Outcome::MALFORMED);
  EXPECT_EQ(only_reply(), (std::vector<u8>{1, 1, 12}));
  EXPECT_EQ(session.close_code, DISCONNECT_CODE::MALFORMED_MESSAGE);
}

TEST_F(Dispatch, BudgetAllowsBurstsThenCloses) {
  session.state = SESSION_STATE::HANDSHAKEN;
  // 512 at once pass (each answered); the 513th in the same instant closes the peer.
  s64 handled = 0;
  Session_Outcome last = Session_Outcome::HANDLED;
  for (int i = 0; i < 1000 && last != Session_Outcome::RATE_LIMITED; i++) {
    last = send({2, 0, 1, 14, 1});
    handled += last == Session_Outcome::HANDLED ? 1 : 0;
  }
  EXPECT_EQ(handled, 512);
  EXPECT_EQ(last, Session_Outcome::RATE_LIMITED);
  EXPECT_EQ(session.close_code, DISCONNECT_CODE::RATE_LIMITED);
  EXPECT_EQ(session_refused_total(Session_Refusal_Reason::RATE_LIMITED), 1u);

  // The bucket refills at 256 messages and 1 MiB per second, capped at its burst.
  Session_Token_Bucket bucket;
  bucket.refilled_at = 0;
  for (int i = 0; i < 512; i++) ASSERT_TRUE(session_bucket_take(bucket, 0, 1));
  EXPECT_FALSE(session_bucket_take(bucket, 0, 1));
  EXPECT_TRUE(session_bucket_take(bucket, 0.5, 1));  // 128 back
  for (int i = 0; i < 127; i++) ASSERT_TRUE(session_bucket_take(bucket, 0.5, 1));
  EXPECT_FALSE(session_bucket_take(bucket, 0.5, 1));
  Session_Token_Bucket bytes;
  EXPECT_TRUE(session_bucket_take(bytes, 0, 1024 * 1024));
  EXPECT_FALSE(session_bucket_take(bytes, 0, 1));
  EXPECT_FALSE(session_bucket_take(bytes, 0.25, 300 * 1024));  // only 256 KiB back
  EXPECT_TRUE(session_bucket_take(bytes, 0.25, 256 * 1024));
}

TEST_F(Dispatch, IdleSessionsOweACloseByTheirState) {
  struct Row {
    SESSION_STATE state;
    f64 waited;  // since the connect, or since the handshake once there was one
    DISCONNECT_CODE code;
  };
  const Row rows[] = {
      {SESSION_STATE::CONNECTED, 9.9, DISCONNECT_CODE::NONE},
      {SESSION_STATE::CONNECTED, 10.1, DISCONNECT_CODE::HELLO_TIMEOUT},
      {SESSION_STATE::HANDSHAKEN, 29.9, DISCONNECT_CODE::NONE},
      {SESSION_STATE::HANDSHAKEN, 30.1, DISCONNECT_CODE::LOGIN_TIMEOUT},
      {SESSION_STATE::VERIFYING, 500, DISCONNECT_CODE::NONE},
      {SESSION_STATE::LOGGED_IN, 500, DISCONNECT_CODE::NONE},
  };
  for (const Row& row : rows) {
    Session_Peer s;
    s.state = row.state;
    s.connected_at = 1000;
    s.handshaken_at = 1000;
    session_close_if_idle(s, 1000 + row.waited);
    EXPECT_EQ(s.close_code, row.code) << int(row.state) << " " << row.waited;
  }
}

}  // namespace session_dispatch_test
