// Client hand-off on the node under test "a" (127.0.0.1) with a fake peer "b" and a real store:
// a owns unit 10 (chunks -1..0 on both axes) and runs it; the store gives unit 20 (chunks 3..4,
// -1..0) to b. As source, a redirects a client whose camera moves into b's world once b answers READY, and
// times it out otherwise; as target, it answers PREPARE with one ticket per token; the ticket
// logs the player in without a password, once, for 10 s. Client sends and closes are recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/cross_node/client_handoff.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_login.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace client_handoff_test {

constexpr u8 HELLO = 1;
constexpr u8 MEMBERSHIP = 2;
constexpr u8 NODE_RPC = 4;
constexpr u16 PREPARE_CALL = 3;
constexpr u16 READY_CALL = 4;
constexpr u64 PLAYER = 5;
constexpr u64 OTHER = 6;
constexpr u64 A_LEASE = 55;
constexpr u64 B_LEASE = 77;
constexpr u16 B_GAME_PORT = 40417;  // the game port b announces in its HELLO
const vec2 A_CAMERA{100.0f, 100.0f};   // chunk (0, 0): a's
const vec2 B_CAMERA{4196.0f, 100.0f};  // chunk (4, 0): b's
const vec2 NO_CAMERA{40000.0f, 100.0f};  // no unit covers it

template <typename T>
void handoff_put(Node_Peer_Bytes& out, T value) {
  u8 bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}
template <typename T>
T handoff_get(const std::vector<u8>& in, size_t at) {
  T value{};
  if (at + sizeof(T) <= in.size()) std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

Node_Peer_Bytes prepare_call(u64 player, u64 token, vec2 camera, u64 lease) {
  Node_Peer_Bytes args;
  handoff_put(args, player);
  handoff_put(args, token);
  handoff_put(args, camera.x);
  handoff_put(args, camera.y);
  handoff_put(args, lease);
  return node_peer_call(PREPARE_CALL, args);
}
Node_Peer_Bytes ready_call(u64 player, u64 token, u64 lease) {
  Node_Peer_Bytes args;
  handoff_put(args, player);
  handoff_put(args, token);
  handoff_put(args, lease);
  return node_peer_call(READY_CALL, args);
}

struct Call_Seen {
  u64 player = 0;
  u64 token = 0;
  vec2 camera{};
  u64 lease = 0;
};
// The PREPARE (35 bytes) or READY (27 bytes) calls the fake received, decoded from the wire.
std::vector<Call_Seen> calls_seen(const Node_Peer_Fixture& fake, u16 call) {
  std::vector<Call_Seen> out;
  const size_t size = call == PREPARE_CALL ? 35 : 27;
  for (const Node_Peer_Bytes& m : fake.received()) {
    if (m.size() != size || m[0] != NODE_RPC || handoff_get<u16>(m, 1) != call) continue;
    Call_Seen seen{handoff_get<u64>(m, 3), handoff_get<u64>(m, 11)};
    if (call == PREPARE_CALL) {
      seen.camera = {handoff_get<f32>(m, 19), handoff_get<f32>(m, 23)};
      seen.lease = handoff_get<u64>(m, 27);
    } else {
      seen.lease = handoff_get<u64>(m, 19);
    }
    out.push_back(seen);
  }
  return out;
}

struct Sent {
  Socket_Peer* peer;
  std::vector<u8> bytes;
};
std::vector<Sent> sent;
std::vector<std::pair<Socket_Peer*, u32>> closed;

void handoff_node_step() { server_nodes_update_traffic(seconds_since_init()); }

class Client_Handoff : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("a", &port_));
    saved_node_procedures_ = rpc_node_procedures;
    install_node_call_procedures();
    rpc_client_procedures = {};
    install_call_procedures();
    install_client_handoff();
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("a");
    sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
        "('a', 55, true, clock_timestamp() + interval '1 hour'), ('b', 77, true, clock_timestamp() + interval '1 hour')");
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
        "(10, -1, -1, 2, 'a', 1, true), (20, 3, -1, 2, 'b', 1, true)");
    sql("UPDATE world_topology SET size = 8 WHERE id = 1");  // a world square that holds both units
    sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
        "(5, 'five', '', '', '', ''), (6, 'six', '', '', '', '')");
    server_game_node_lease_token = A_LEASE;
    server_game_node_lease_deadline = 1e18;
    self_database_live = true;
    server_persistence_ready = true;
    // The saved camera is a player's row: written only under a's live lease.
    saved_authority_ = db_node_authority;
    db_node_authority.local_node_id = [] { return std::string_view("a"); };
    db_node_authority.game_node_lease_token = []() -> u64 { return A_LEASE; };

    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    SimulationUnit* unit = create_simulation_unit(10, 1, vec2l{-1, -1}, 2, true);
    ASSERT_NE(unit, nullptr);
    for (s64 y = 0; y < 2; y++) {
      for (s64 x = 0; x < 2; x++) {
        Chunk* chunk = init_chunk(make_chunk_key(x - 1, y - 1));
        chunk->generation_state = ChunkGenerationState::READY;
        ASSERT_TRUE(assign_chunk_to_simulation_unit(chunk, unit));
      }
    }
    deinit_authoritative_players();
    authoritative_players.set(PLAYER, make_default_player(PLAYER));
    authoritative_players.set(OTHER, make_default_player(OTHER));

    sent.clear();
    closed.clear();
    session_transport.send = [](Socket_Peer* to, const void* data, s64 size) {
      sent.push_back({to, {static_cast<const u8*>(data), static_cast<const u8*>(data) + size}});
      return true;
    };
    session_transport.close = [](Socket_Peer* p, u32 code) { closed.push_back({p, code}); };
    open_client(client_, client_peer_, SESSION_STATE::LOGGED_IN, PLAYER);
  }
  void TearDown() override {
    fake_.reset();
    client_peer_.data = nullptr;
    other_peer_.data = nullptr;
    reset_session_accounts();
    session_transport = default_session_transport();
    session_login_port = default_session_login_port();
    rpc_client_procedures = {};
    rpc_node_procedures = saved_node_procedures_;
    node_under_test_stop();
    socket_shutdown();
    deinit_authoritative_players();
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    server_game_node_lease_token = 0;
    server_game_node_lease_deadline = 0;
    self_database_live = false;
    server_persistence_ready = false;
    db_node_authority = saved_authority_;
    db_disconnect(server_database);
    Database_Test::TearDown();
  }

  static void open_client(Session_Peer& session, Socket_Peer& peer, SESSION_STATE state, u64 player) {
    session = Session_Peer{};
    peer.state = Socket_Peer_State::CONNECTED;
    peer.data = &session;
    session.peer = &peer;
    session.state = state;
    session.player_id = state == SESSION_STATE::LOGGED_IN ? player : 0;
    session.bucket.refilled_at = seconds_since_init();
  }

  // Fake b dialled a, said HELLO with host 127.0.0.2 and game port B_GAME_PORT, and the store lists
  // it live.
  void connect_b() {
    fake_ = std::make_unique<Node_Peer_Fixture>(handoff_node_step);
    ASSERT_TRUE(fake_->connect(port_, server_cluster_secret()));
    ASSERT_TRUE(fake_->pump_until([&] { return fake_->received_of_type(HELLO) == 1; }));
    ASSERT_TRUE(fake_->send(node_peer_hello(NODE_PEER_VERSION, "b", "127.0.0.2", u16(port_ + 11), 2, B_GAME_PORT)));
    ASSERT_TRUE(fake_->pump_until([&] { return fake_->received_of_type(MEMBERSHIP) == 1; }));
    ServerNode* b = server_node_find_by_id("b");
    ASSERT_NE(b, nullptr);
    b->database_live = true;
  }
  // Runs a until `done`; bounded in time.
  bool pump(const std::function<bool()>& done) { return fake_->pump_until(done); }

  Session_Outcome route_camera(vec2 camera) {
    Packet packet = pack_rpc_route_camera(camera);
    return session_dispatch(client_, packet.buffer, packet.writehead, seconds_since_init());
  }

  // The LOGIN_REPLY results sent to a peer, in order.
  static std::vector<LOGIN_RESULT> replies_to(const Socket_Peer* peer) {
    std::vector<LOGIN_RESULT> out;
    for (const Sent& s : sent)
      if (s.peer == peer && s.bytes.size() >= 2 && s.bytes[0] == u8(PACKET_TYPE::LOGIN_REPLY))
        out.push_back(LOGIN_RESULT(s.bytes[1]));
    return out;
  }
  static const Sent* first_of_type(PACKET_TYPE type) {
    for (const Sent& s : sent)
      if (!s.bytes.empty() && s.bytes[0] == u8(type)) return &s;
    return nullptr;
  }

  u16 port_ = 0;
  Db_Node_Authority saved_authority_;
  Rpc_Node_Procedures saved_node_procedures_;
  std::unique_ptr<Node_Peer_Fixture> fake_;
  Socket_Peer client_peer_;
  Session_Peer client_;
  Socket_Peer other_peer_;
  Session_Peer other_;
};

// The source's whole side: a camera in a's own world changes nothing; one in b's world saves the
// camera, sends PREPARE and records a redirect; a second move while it is pending sends nothing;
// READY under a lease the store does not confirm, or for another player, is ignored; the right
// READY sends CLIENT_HANDOFF with b's host and the token and closes the client with code 0.
TEST_F(Client_Handoff, ACameraInAPeersWorldRedirectsTheClientOnceThePeerIsReady) {
  connect_b();
  Captured_Log log;
  ASSERT_EQ(route_camera(A_CAMERA), Session_Outcome::HANDLED);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(server_pending_client_redirects.empty());

  ASSERT_EQ(route_camera(B_CAMERA), Session_Outcome::HANDLED);
  ASSERT_TRUE(pump([&] { return calls_seen(*fake_, PREPARE_CALL).size() == 1; }));
  const Call_Seen prepare = calls_seen(*fake_, PREPARE_CALL)[0];
  EXPECT_EQ(prepare.player, PLAYER);
  EXPECT_NE(prepare.token, 0u);
  EXPECT_EQ(prepare.camera.x, B_CAMERA.x);
  EXPECT_EQ(prepare.camera.y, B_CAMERA.y);
  EXPECT_EQ(prepare.lease, A_LEASE);
  EXPECT_EQ(log.count_containing("client.handoff prepare player=5 camera="), 1u);
  EXPECT_EQ(log.count_containing(" target=b."), 1u);
  // b reads the camera from the store when the client arrives.
  EXPECT_EQ(sql("SELECT camera_x::int || ',' || camera_y::int FROM users WHERE id = 5"), "4196,100");
  ASSERT_EQ(server_pending_client_redirects.size(), 1u);

  ASSERT_EQ(route_camera(B_CAMERA), Session_Outcome::HANDLED);
  EXPECT_EQ(server_pending_client_redirects.size(), 1u);

  ASSERT_TRUE(fake_->send(ready_call(PLAYER, prepare.token, B_LEASE + 1)));
  ASSERT_TRUE(pump([&] { return log.count_containing("client.handoff rejected target_node=b reason=target_lease_not_live.") == 1; }));
  ASSERT_TRUE(fake_->send(ready_call(OTHER, prepare.token, B_LEASE)));
  ASSERT_TRUE(fake_->send(ready_call(PLAYER, prepare.token, B_LEASE)));
  ASSERT_TRUE(pump([&] { return !closed.empty(); }));

  // One PREPARE in all: the second move sent none (the node transport keeps the order).
  EXPECT_EQ(calls_seen(*fake_, PREPARE_CALL).size(), 1u);
  const Sent* handoff = first_of_type(PACKET_TYPE::CLIENT_HANDOFF);
  ASSERT_NE(handoff, nullptr);
  EXPECT_EQ(sent.size(), 1u);  // nothing else reached the client
  EXPECT_EQ(handoff->peer, &client_peer_);
  ASSERT_EQ(handoff->bytes.size(), 1u + 8u + 9u + 2u + 8u);
  EXPECT_EQ(handoff_get<s64>(handoff->bytes, 1), 9);
  EXPECT_EQ(std::string(handoff->bytes.begin() + 9, handoff->bytes.begin() + 18), "127.0.0.2");
  EXPECT_EQ(handoff_get<u16>(handoff->bytes, 18), B_GAME_PORT);
  EXPECT_EQ(handoff_get<u64>(handoff->bytes, 20), prepare.token);
  EXPECT_EQ(closed, (std::vector<std::pair<Socket_Peer*, u32>>{{&client_peer_, 0u}}));
  EXPECT_EQ(log.count_containing("client.handoff redirect endpoint=127.0.0.2:" + std::to_string(B_GAME_PORT) +
                                 " peer=("),
            1u);
  EXPECT_EQ(log.count_containing("HANDOFF_SOURCE_DISCONNECT_REQUEST"), 1u);
  EXPECT_TRUE(server_pending_client_redirects.empty());
  // The token is a credential: no line carries it.
  EXPECT_EQ(log.count_containing(std::to_string(prepare.token)), 0u);
}

// Where no hand-off can start the client is told OWNER_UNAVAILABLE and closed at once; when b
// never answers, the redirect times out at exactly 10 s with the same answer.
TEST_F(Client_Handoff, AClientNoNodeCanTakeIsToldOwnerUnavailableAtOnceOrAfterTenSeconds) {
  connect_b();
  struct Row {
    const char* name;
    vec2 camera;
    bool b_live;
    bool waits;  // a redirect is made and times out
  };
  const Row rows[] = {
      {"no unit covers the chunk", NO_CAMERA, true, false},
      {"the owner is not live in the store", B_CAMERA, false, false},
      {"the owner never answers", B_CAMERA, true, true},
  };
  for (const Row& row : rows) {
    sent.clear();
    closed.clear();
    reset_client_handoffs();
    server_node_find_by_id("b")->database_live = row.b_live;
    Captured_Log log;
    ASSERT_EQ(route_camera(row.camera), Session_Outcome::HANDLED) << row.name;
    if (row.waits) {
      ASSERT_EQ(server_pending_client_redirects.size(), 1u) << row.name;
      EXPECT_TRUE(sent.empty()) << row.name;
      const f64 expires_at = server_pending_client_redirects[0].expires_at;
      server_client_handoff_tickets.push_back({42, OTHER, A_CAMERA, expires_at});
      server_update_client_handoffs(expires_at - 0.001);
      EXPECT_TRUE(sent.empty()) << row.name;
      EXPECT_EQ(server_pending_client_redirects.size(), 1u) << row.name;
      EXPECT_EQ(server_client_handoff_tickets.size(), 1u) << row.name;
      server_update_client_handoffs(expires_at);
      EXPECT_TRUE(server_client_handoff_tickets.empty()) << row.name;
      EXPECT_EQ(log.count_containing("client.handoff timeout player=5 target=b peer=("), 1u) << row.name;
      EXPECT_EQ(log.count_containing("HANDOFF_TIMEOUT_DISCONNECT_REQUEST"), 1u) << row.name;
    } else {
      EXPECT_EQ(log.count_containing("OWNER_UNAVAILABLE_DISCONNECT_REQUEST"), 1u) << row.name;
    }
    EXPECT_TRUE(server_pending_client_redirects.empty()) << row.name;
    EXPECT_EQ(replies_to(&client_peer_), std::vector<LOGIN_RESULT>{LOGIN_RESULT::OWNER_UNAVAILABLE}) << row.name;
    EXPECT_EQ(closed, (std::vector<std::pair<Socket_Peer*, u32>>{{&client_peer_, 0u}})) << row.name;
  }
}

// The target's side: PREPARE under a lease the store does not confirm is refused with a line,
// one for a camera a does not run goes unanswered, and a good one makes one ticket and READY with
// a's lease; the same PREPARE again answers READY again without a second ticket.
TEST_F(Client_Handoff, APrepareFromALiveSourceMakesOneTicketAndAnswersReady) {
  connect_b();
  Captured_Log log;
  ASSERT_TRUE(fake_->send(prepare_call(PLAYER, 900, A_CAMERA, B_LEASE + 1)));
  ASSERT_TRUE(pump([&] { return log.count_containing("client.handoff rejected source_node=b reason=source_lease_not_live.") == 1; }));
  ASSERT_TRUE(fake_->send(prepare_call(PLAYER, 901, B_CAMERA, B_LEASE)));
  ASSERT_TRUE(fake_->send(prepare_call(PLAYER, 902, A_CAMERA, 0)));
  ASSERT_TRUE(fake_->send(prepare_call(PLAYER, 903, A_CAMERA, B_LEASE)));
  ASSERT_TRUE(pump([&] { return calls_seen(*fake_, READY_CALL).size() == 1; }));
  ASSERT_TRUE(fake_->send(prepare_call(PLAYER, 903, A_CAMERA, B_LEASE)));
  ASSERT_TRUE(pump([&] { return calls_seen(*fake_, READY_CALL).size() == 2; }));

  for (const Call_Seen& ready : calls_seen(*fake_, READY_CALL)) {
    EXPECT_EQ(ready.player, PLAYER);
    EXPECT_EQ(ready.token, 903u);
    EXPECT_EQ(ready.lease, A_LEASE);
  }
  ASSERT_EQ(server_client_handoff_tickets.size(), 1u);
  EXPECT_EQ(server_client_handoff_tickets[0].token, 903u);
  EXPECT_EQ(server_client_handoff_tickets[0].player, PLAYER);
  EXPECT_EQ(server_client_handoff_tickets[0].camera_pos.x, A_CAMERA.x);
  EXPECT_EQ(log.count_containing("client.handoff ready player=5 camera="), 1u);
  EXPECT_EQ(log.count_containing(" source=b."), 1u);
}

// CLIENT_HANDOFF_REQUEST on the target, one row per answer, in the order they are checked.
TEST_F(Client_Handoff, AHandoffRequestIsAnsweredInOrderAndATicketServesOnce) {
  connect_b();
  enum class Token : u8 { TICKET, ZERO };
  struct Row {
    const char* name;
    SESSION_STATE state;
    Token token;
    f64 age;           // seconds since the ticket was made
    u64 ticket_player;
    bool other_bound;  // the player is logged in on another connection
    vec2 camera;
    LOGIN_RESULT result;  // OK with the ticket's camera; NONE: no reply (a new hand-off)
    bool ticket_kept;
  };
  constexpr auto OK = LOGIN_RESULT::OK;
  const Row rows[] = {
      {"a valid ticket", SESSION_STATE::HANDSHAKEN, Token::TICKET, 0.0, PLAYER, false, A_CAMERA, OK, false},
      {"just inside ten seconds", SESSION_STATE::HANDSHAKEN, Token::TICKET, 9.999, PLAYER, false, A_CAMERA, OK, false},
      {"before HELLO", SESSION_STATE::CONNECTED, Token::TICKET, 0.0, PLAYER, false, A_CAMERA,
       LOGIN_RESULT::HANDSHAKE_REQUIRED, true},
      {"already logged in", SESSION_STATE::LOGGED_IN, Token::TICKET, 0.0, PLAYER, false, A_CAMERA,
       LOGIN_RESULT::ALREADY_AUTHENTICATED, true},
      {"token 0", SESSION_STATE::HANDSHAKEN, Token::ZERO, 0.0, PLAYER, false, A_CAMERA,
       LOGIN_RESULT::HANDOFF_REJECTED, true},
      {"exactly ten seconds", SESSION_STATE::HANDSHAKEN, Token::TICKET, 10.0, PLAYER, false, A_CAMERA,
       LOGIN_RESULT::HANDOFF_REJECTED, false},
      {"unknown player", SESSION_STATE::HANDSHAKEN, Token::TICKET, 0.0, 777, false, A_CAMERA,
       LOGIN_RESULT::UNKNOWN_ACCOUNT, false},
      {"logged in elsewhere", SESSION_STATE::HANDSHAKEN, Token::TICKET, 0.0, PLAYER, true, A_CAMERA,
       LOGIN_RESULT::ALREADY_LOGGED_IN, false},
      {"camera nobody owns", SESSION_STATE::HANDSHAKEN, Token::TICKET, 0.0, PLAYER, false, NO_CAMERA,
       LOGIN_RESULT::OWNER_UNAVAILABLE, false},
      {"the chunk moved to b", SESSION_STATE::HANDSHAKEN, Token::TICKET, 0.0, PLAYER, false, B_CAMERA,
       LOGIN_RESULT::NONE, false},
  };
  constexpr u64 TOKEN = 0x1234;
  for (const Row& row : rows) {
    sent.clear();
    closed.clear();
    reset_session_accounts();
    get_player(PLAYER)->logged_in = false;
    open_client(client_, client_peer_, row.state, PLAYER);
    if (row.other_bound) {
      open_client(other_, other_peer_, SESSION_STATE::HANDSHAKEN, 0);
      session_complete_login(other_, *get_player(PLAYER));
      sent.clear();
    }
    const f64 made = seconds_since_init();
    server_client_handoff_tickets.push_back({TOKEN, row.ticket_player, row.camera, made + CLIENT_HANDOFF_SECONDS});
    Captured_Log log;
    const u64 token = row.token == Token::ZERO ? 0 : TOKEN;
    if (row.state == SESSION_STATE::CONNECTED) {
      // Through the dispatcher, whose row answers before the token is read.
      Packet packet;
      packet_write(packet, PACKET_TYPE::CLIENT_HANDOFF_REQUEST);
      packet_write(packet, ClientHandoffRequest{token});
      session_dispatch(client_, packet.buffer, packet.writehead, made);
    } else {
      server_handle_client_handoff_request(client_, ClientHandoffRequest{token}, made + row.age);
    }

    const std::vector<LOGIN_RESULT> replies = replies_to(&client_peer_);
    if (row.result == LOGIN_RESULT::NONE) {
      EXPECT_TRUE(replies.empty()) << row.name;
      EXPECT_EQ(server_pending_client_redirects.size(), 1u) << row.name;
      EXPECT_TRUE(pump([&] { return calls_seen(*fake_, PREPARE_CALL).size() == 1; })) << row.name;
    } else {
      ASSERT_EQ(replies, std::vector<LOGIN_RESULT>{row.result}) << row.name;
    }
    EXPECT_EQ(server_client_handoff_ticket_for_token(TOKEN) != nullptr, row.ticket_kept) << row.name;
    EXPECT_TRUE(closed.empty()) << row.name;
    if (row.result == LOGIN_RESULT::HANDOFF_REJECTED) {
      EXPECT_EQ(log.count_containing("client.handoff rejected peer=("), 1u) << row.name;
    }
    if (row.result != OK) {
      EXPECT_EQ(client_.state == SESSION_STATE::LOGGED_IN, row.state == SESSION_STATE::LOGGED_IN) << row.name;
      continue;
    }
    // Logged in with no password: bound, the ticket's camera saved and in the reply.
    EXPECT_EQ(client_.state, SESSION_STATE::LOGGED_IN) << row.name;
    EXPECT_EQ(client_.player_id, PLAYER) << row.name;
    EXPECT_EQ(server_player_session_peer(PLAYER), &client_peer_) << row.name;
    EXPECT_TRUE(get_player(PLAYER)->saved_camera_pos_set) << row.name;
    EXPECT_EQ(log.count_containing("client.handoff accepted player=5 camera="), 1u) << row.name;
    const Sent* reply = first_of_type(PACKET_TYPE::LOGIN_REPLY);
    ASSERT_NE(reply, nullptr) << row.name;
    EXPECT_EQ(handoff_get<u64>(reply->bytes, 2), PLAYER) << row.name;
    EXPECT_EQ(handoff_get<f32>(reply->bytes, 10), row.camera.x) << row.name;
    EXPECT_EQ(handoff_get<f32>(reply->bytes, 14), row.camera.y) << row.name;

    // The same token again, from a fresh connection: the ticket is spent, the connection stays.
    sent.clear();
    Session_Peer again;
    Socket_Peer again_peer;
    open_client(again, again_peer, SESSION_STATE::HANDSHAKEN, 0);
    server_handle_client_handoff_request(again, ClientHandoffRequest{TOKEN}, made + row.age);
    EXPECT_EQ(replies_to(&again_peer), std::vector<LOGIN_RESULT>{LOGIN_RESULT::HANDOFF_REJECTED}) << row.name;
    EXPECT_TRUE(closed.empty()) << row.name;
    again_peer.data = nullptr;
  }
}

}  // namespace client_handoff_test
