// The move between server nodes against a fake current server: the CLIENT_HANDOFF message from
// the current and from a stale connection, the one deadline, clearing the record, and the camera
// reports that let the server route the client.
//
// The target is a loopback address nothing listens on, so the move starts but never completes;
// the client goes to the port the message names, not the default game port.
#include <gtest/gtest.h>

#include "fake_game_server.h"
#include "game/world/chunk.h"
#include "generated/records_wire.h"

namespace client_handoff_test {
namespace {

using namespace client_network_testing;

constexpr std::string_view UNREACHABLE_TARGET = "127.0.0.77";
constexpr u16 TARGET_PORT = 47913;

std::string handoff(std::string_view host, u64 token, u16 port = TARGET_PORT) {
  return message(PACKET_TYPE::CLIENT_HANDOFF, ClientHandoff{string_view_of(host), port, token});
}

struct Handoff_Row {
  const char* name;
  bool in_game;
  bool stale;          // delivered on a connection the session no longer uses
  std::string_view host;
  u16 port;
  u64 token;
  const char* logged;  // the warning or info line the message gives
  bool aborts;         // the client leaves for the menu with the invalid-handoff text
  bool moves;          // a hand-off starts
};
void PrintTo(const Handoff_Row& row, std::ostream* out) { *out << row.name; }

class Handoff_Message : public Client_Session_Test, public ::testing::WithParamInterface<Handoff_Row> {};

TEST_P(Handoff_Message, IsAppliedOnlyFromTheCurrentServer) {
  const Handoff_Row& row = GetParam();
  Fake_Process_Clock& clock = fake_clock(100.0);
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  if (row.in_game) {
    ASSERT_TRUE(log_in(server));
    init_chunk(make_chunk_key(3, 4))->generation_state = ChunkGenerationState::READY;
  } else {
    ASSERT_TRUE(wait_greeted(server, 1));
    ASSERT_TRUE(server.send(hello_reply(HANDSHAKE_RESULT::OK)));
    ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
    // A refused login leaves a status line; the hand-off clears it.
    client_session.login_status_text = "Incorrect username or password.";
  }
  const GAME_STATE before = game_state;
  if (row.stale) forget_server_peer();
  clock.set(120.0);

  ASSERT_TRUE(server.send(handoff(row.host, row.token, row.port)));
  ASSERT_TRUE(pump_until([&] { return log_count(row.logged) == 1; }));

  if (row.aborts) {
    EXPECT_EQ(client_session.login_status_text, "The server sent an invalid handoff. Please log in again.");
    EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
    EXPECT_FALSE(client_session.handshake_ok);
    // The current connection is closed and the client reconnects through the bootstrap list.
    ASSERT_TRUE(wait_greeted(server, 2));
    EXPECT_EQ(server.client_disconnects(), 1);
  } else if (row.moves) {
    EXPECT_EQ(client_session.pending_handoff.token, row.token);
    EXPECT_EQ(client_session.pending_handoff.deadline, 130.0);
    EXPECT_EQ(client_session.pending_handoff.target.host, row.host);
    EXPECT_EQ(client_session.pending_handoff.target.port, row.port);
    EXPECT_TRUE(client_session.login_status_text.empty());
    if (row.in_game) {
      EXPECT_EQ(game_state, GAME_STATE::PLAYING);
      ASSERT_EQ(port_record.screen_messages.size(), 1u);
      EXPECT_EQ(port_record.screen_messages[0].first, "Moving to the owning server...");
      const vec4 colour = port_record.screen_messages[0].second;
      EXPECT_FLOAT_EQ(colour.x, 0.85f);
      EXPECT_FLOAT_EQ(colour.y, 0.90f);
      EXPECT_FLOAT_EQ(colour.z, 1.0f);
      EXPECT_FLOAT_EQ(colour.w, 1.0f);
    } else {
      EXPECT_EQ(game_state, GAME_STATE::CONNECTING);
      EXPECT_TRUE(port_record.screen_messages.empty());
    }
    // The old connection closes; its DISCONNECT starts the connection to the target.
    ASSERT_TRUE(pump_until([] { return client_session.pending_handoff.connecting; }));
    EXPECT_EQ(server.client_disconnects(), 1);
    EXPECT_NE(client_session.server_peer, nullptr);
    EXPECT_EQ(client_session.server_address.host, row.host);
    EXPECT_EQ(client_session.server_address.port, row.port);
    EXPECT_EQ(game_state, row.in_game ? GAME_STATE::PLAYING : GAME_STATE::CONNECTING);
    EXPECT_EQ(port_record.suspended.size(), row.in_game ? 1u : 0u);
  } else {
    // Only logged: the session goes on as before.
    pump_for(30);
    EXPECT_EQ(client_session.pending_handoff.token, 0u);
    EXPECT_EQ(game_state, before);
    EXPECT_EQ(log_count("client.handoff cancelled"), 0);
    EXPECT_EQ(server.client_disconnects(), 0);
    EXPECT_TRUE(port_record.screen_messages.empty());
  }
  // The token never reaches a log line.
  if (row.token > 1000) {
    EXPECT_EQ(log_count(std::to_string(row.token)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Handoff_Message,
    ::testing::Values(
        Handoff_Row{"TokenZeroFromCurrentServer", true, false, UNREACHABLE_TARGET, TARGET_PORT, 0,
                    "Dropping malformed client handoff.", true, false},
        Handoff_Row{"EmptyHostFromCurrentServer", false, false, "", TARGET_PORT, 5,
                    "Dropping malformed client handoff.", true, false},
        Handoff_Row{"PortZeroFromCurrentServer", true, false, UNREACHABLE_TARGET, 0, 5,
                    "Dropping malformed client handoff.", true, false},
        Handoff_Row{"TokenZeroFromStalePeer", true, true, UNREACHABLE_TARGET, TARGET_PORT, 0,
                    "Dropping malformed client handoff.", false, false},
        Handoff_Row{"ValidFromStalePeer", true, true, UNREACHABLE_TARGET, TARGET_PORT, 5,
                    "Ignoring client handoff from a stale server peer.", false, false},
        Handoff_Row{"ValidInMenu", false, false, UNREACHABLE_TARGET, TARGET_PORT, 987654321987ull,
                    "client.handoff received endpoint=127.0.0.77:47913.", false, true},
        Handoff_Row{"ValidInGame", true, false, UNREACHABLE_TARGET, TARGET_PORT, 987654321987ull,
                    "client.handoff received endpoint=127.0.0.77:47913.", false, true}),
    [](const ::testing::TestParamInfo<Handoff_Row>& info) { return std::string(info.param.name); });

class Handoff_Progress : public Client_Session_Test {
 protected:
  // In game on the fake server, then moving to the unreachable target: connecting to it.
  void start_moving() {
    Fake_Game_Server& server = add_server();
    ASSERT_TRUE(start_client({server.address()}));
    ASSERT_TRUE(log_in(server));
    ASSERT_TRUE(server.send(handoff(UNREACHABLE_TARGET, 4242)));
    ASSERT_TRUE(pump_until([] { return client_session.pending_handoff.connecting; }));
    ASSERT_EQ(client_session.server_address.host, UNREACHABLE_TARGET);
  }
};

// The one deadline covers the whole move; when it passes, the connection to the target is closed
// and the client reconnects through the bootstrap list.
TEST_F(Handoff_Progress, NoLoginReplyWithinTenSecondsAbortsTheMove) {
  Fake_Process_Clock& clock = fake_clock(100.0);
  ASSERT_NO_FATAL_FAILURE(start_moving());
  Fake_Game_Server& server = *servers_[0];
  ASSERT_EQ(client_session.pending_handoff.deadline, 110.0);

  clock.set(109.99);
  pump_for(20);
  EXPECT_EQ(client_session.pending_handoff.token, 4242u);
  EXPECT_EQ(game_state, GAME_STATE::PLAYING);

  clock.set(110.0);
  pass();
  EXPECT_EQ(client_session.pending_handoff.token, 0u);
  EXPECT_EQ(client_session.login_status_text, "The server handoff timed out. Please log in again.");
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
  EXPECT_FALSE(client_session.handshake_ok);
  EXPECT_EQ(log_count("client.handoff cancelled reason=The server handoff timed out. Please log in again.."), 1);
  EXPECT_EQ(log_count("HANDOFF_ABORT_DISCONNECT_REQUEST"), 1);

  ASSERT_TRUE(wait_greeted(server, 2));
  EXPECT_EQ(client_session.selected_bootstrap_index, 0);
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
}

// The session's address is the target's while connecting, so it goes with the record; while the
// old connection drains it is still the bootstrap entry's and stays.
TEST_F(Handoff_Progress, ClearingWhileConnectingEmptiesTheServerAddress) {
  ASSERT_NO_FATAL_FAILURE(start_moving());
  client_clear_handoff();
  EXPECT_TRUE(client_session.server_address.host.empty());
  EXPECT_EQ(client_session.server_address.port, 0);
  EXPECT_EQ(client_session.pending_handoff.token, 0u);
  EXPECT_FALSE(client_session.pending_handoff.connecting);
  EXPECT_TRUE(client_session.pending_handoff.target.host.empty());
}

TEST_F(Handoff_Progress, ClearingWhileDrainingKeepsTheBootstrapAddress) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(log_in(server));
  ASSERT_TRUE(server.send(handoff(UNREACHABLE_TARGET, 4242)));
  ASSERT_TRUE(pump_until([] { return client_session.pending_handoff.token != 0; }));
  ASSERT_FALSE(client_session.pending_handoff.connecting);
  client_clear_handoff();
  EXPECT_EQ(client_session.server_address.host, "127.0.0.1");
  EXPECT_EQ(client_session.server_address.port, server.port());
  EXPECT_EQ(client_session.pending_handoff.token, 0u);
}

std::vector<vec2> route_camera_positions(const std::vector<std::string>& messages) {
  std::vector<vec2> out;
  for (const std::string& bytes : messages) {
    Packet packet;
    init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
    packet.writehead = s64(bytes.size());
    PACKET_TYPE type{};
    RPC_CLIENT_ID id{};
    RpcClientRouteCameraArgs args{};
    if (!packet_read(packet, &type) || type != PACKET_TYPE::RPC) continue;
    if (!read_rpc_client_id(packet, &id) || id != RPC_CLIENT_ID::ROUTE_CAMERA) continue;
    if (!wire_read(packet, &args)) continue;
    out.push_back(args.pos);
  }
  return out;
}

using Camera_Routing = Client_Session_Test;

// Chunks are 1024 units wide: x 10..1000 is chunk 0, 1500 chunk 1, 2500 chunk 2.
TEST_F(Camera_Routing, ReportsAfterHalfASecondInOneChunkThenEverySecond) {
  Fake_Process_Clock& clock = fake_clock(100.0);
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(log_in(server));
  server.take_messages();

  struct Step {
    f64 at;
    vec2 camera;
    bool sends;
  };
  // Times are exact binary fractions, so each difference is exactly what it reads.
  const Step steps[] = {
      {200.0, {10, 10}, false},     // enters chunk 0
      {200.4375, {20, 10}, false},
      {200.5, {30, 10}, true},      // half a second in the chunk
      {201.25, {40, 10}, false},    // a second has not passed since the last report
      {201.5, {50, 10}, true},
      {202.4375, {60, 10}, false},
      {202.5, {70, 10}, true},
      {203.0, {1500, 10}, false},   // crossing chunks faster than every half second
      {203.25, {2500, 10}, false},
      {203.5, {1500, 10}, false},
      {203.75, {2500, 10}, false},
      {204.0, {2600, 10}, false},   // a quarter of a second in chunk 2
      {204.25, {2700, 10}, true},   // half a second in chunk 2
  };
  std::vector<vec2> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "at " << step.at);
    clock.set(step.at);
    const f64 last_sent = client_session.route_camera_last_sent;
    client_maybe_route_camera_to_owner(step.camera);
    EXPECT_EQ(client_session.route_camera_last_sent != last_sent, step.sends);
    if (step.sends) expected.push_back(step.camera);
    pass();
  }
  ASSERT_TRUE(pump_until([&] { return server.messages().size() >= expected.size(); }));
  pump_for(30);
  const std::vector<vec2> sent = route_camera_positions(server.messages());
  EXPECT_EQ(server.messages().size(), sent.size());
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].x, expected[i].x) << i;
    EXPECT_EQ(sent[i].y, expected[i].y) << i;
  }
}

TEST_F(Camera_Routing, ReportsNothingOutsideTheGame) {
  Fake_Process_Clock& clock = fake_clock(100.0);
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  ASSERT_TRUE(server.send(hello_reply(HANDSHAKE_RESULT::OK)));
  ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
  server.take_messages();
  for (f64 at = 200.0; at < 203.0; at += 0.25) {
    clock.set(at);
    client_maybe_route_camera_to_owner({10, 10});
    pass();
  }
  pump_for(30);
  EXPECT_TRUE(server.messages().empty());
  EXPECT_FALSE(client_session.route_camera_has_candidate);
}

}  // namespace
}  // namespace client_handoff_test
