// The move between two server nodes over real UDP: two stand-in nodes on the transport, both on
// 127.0.0.1 with game ports of their own (the hand-off names the target's host and port), sharing
// one identity that the client pins. The first accepts the login and hands the client to the
// second, which takes the ticket instead of credentials.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/world/chunk.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "support/free_port.h"
#include "targets/client/network/client_network.h"

namespace client_handoff_nodes_test {
namespace {

using Bytes = std::vector<u8>;

constexpr double STEP_SECONDS = 10;
constexpr s64 MAX_FRAMES = 100000;
constexpr u64 PLAYER_ID = 0x0004000000000123ull;
constexpr u64 TOKEN = 0x1122334455667788ull;
const std::string IDENTITY_SEED = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

std::vector<std::string> port_calls;
std::vector<std::string> screen_messages;
vec2 placed_camera{};

void record_suspended(chunk_key key) { port_calls.push_back("suspend " + std::to_string(key.x) + "," + std::to_string(key.y)); }
void record_resubscribe() { port_calls.push_back("resubscribe"); }
void record_place_camera(vec2 position) { placed_camera = position; }
void record_screen_message(std::string_view text, vec4) { screen_messages.emplace_back(text); }

void sleep_ms(long ms) {
  timespec request = {0, ms * 1000000};
  nanosleep(&request, nullptr);
}

Bytes bytes_of(const Packet& packet) { return Bytes(packet.buffer, packet.buffer + packet.writehead); }

Bytes hello_reply_ok() {
  Packet packet;
  packet_write(packet, PACKET_TYPE::HELLO_REPLY);
  packet_write(packet, HelloReply{HANDSHAKE_RESULT::OK, 0, 1, 14});
  return bytes_of(packet);
}

Bytes login_reply_ok(vec2 camera) {
  Packet packet;
  packet_write(packet, PACKET_TYPE::LOGIN_REPLY);
  packet_write(packet, LOGIN_RESULT::OK);
  packet_write(packet, LoginAccepted{PLAYER_ID, camera});
  return bytes_of(packet);
}

Bytes client_handoff(std::string_view host, u16 port, u64 token) {
  Packet packet;
  packet_write(packet, PACKET_TYPE::CLIENT_HANDOFF);
  packet_write(packet, ClientHandoff{string_view_of(host), port, token});
  return bytes_of(packet);
}

Bytes handoff_request(u64 token) {
  Bytes out = {u8(PACKET_TYPE::CLIENT_HANDOFF_REQUEST)};
  for (int i = 0; i < 8; i++) out.push_back(u8(token >> (8 * i)));
  return out;
}

const Bytes HELLO = {2, 0, 1, 14, 1};

// A stand-in node: what it received from the client, in order, and its reply to each message.
struct Fake_Node {
  explicit Fake_Node(const char* at) : address(at) {}
  const char* address;
  u16 port = 0;
  Socket_Host* host = nullptr;
  Socket_Peer* client = nullptr;
  s64 connects = 0;
  s64 disconnects = 0;
  std::vector<Bytes> received;
  std::function<Bytes(const Bytes&)> reply;

  void send(const Bytes& message) const {
    ASSERT_NE(client, nullptr) << address;
    ASSERT_TRUE(socket_peer_send(client, 0, message.data(), s64(message.size()), Socket_Delivery::RELIABLE)) << address;
  }
  void service() {
    Socket_Event event;
    for (int n = 0; n < 64 && socket_host_service(host, &event, 0) > 0; n++) {
      if (event.type == Socket_Event_Type::CONNECT) {
        connects++;
        client = event.peer;
      } else if (event.type == Socket_Event_Type::DISCONNECT) {
        disconnects++;
        if (event.peer == client) client = nullptr;
      } else if (event.type == Socket_Event_Type::RECEIVE) {
        Bytes message(event.packet.data, event.packet.data + event.packet.size);
        socket_packet_destroy(&event.packet);
        received.push_back(message);
        Bytes answer = reply ? reply(message) : Bytes{};
        if (!answer.empty()) send(answer);
      }
    }
  }
};

// A game port of the node's own on its loopback address: a port taken since it was picked is
// picked again; any other failure ends at once.
Socket_Host* bind_game_port(Fake_Node& node, std::string* failure) {
  for (int attempt = 0; attempt < 20; attempt++) {
    node.port = free_loopback_udp_port();
    errno = 0;
    if (Socket_Host* host = socket_host_create_server_at(node.address, node.port, 8, 2)) return host;
    const int reason = errno;
    *failure = std::string("binding ") + node.address + ":" + std::to_string(node.port) +
               " failed: " + std::strerror(reason);
    if (reason != EADDRINUSE) break;
  }
  return nullptr;
}

class Client_Handoff_Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    client_session = Client_Session{};
    server_probe = Server_Probe{};
    client_session_port = Client_Session_Port{};
    game_state = GAME_STATE::LOADING;
    port_calls.clear();
    screen_messages.clear();
    placed_camera = {};
    init_tilemap();
  }
  void TearDown() override {
    // The nodes first: the client's shutdown ends the transport, and every host with it.
    for (Fake_Node* node : {&first_, &second_}) {
      socket_host_destroy(node->host);
      node->host = nullptr;
    }
    if (client_session.client_host) shutdown_client_network();
    socket_shutdown();
    reset_tilemap_chunk_storage();
    client_session = Client_Session{};
    server_probe = Server_Probe{};
    client_session_port = Client_Session_Port{};
    game_state = GAME_STATE::LOADING;
  }

  // Client frames with both nodes serviced, until done() holds; false when time or frames ran
  // out. each_frame runs after every frame.
  bool frames_until(const std::function<bool()>& done, const std::function<void()>& each_frame = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STEP_SECONDS);
    for (s64 frame = 0; frame < MAX_FRAMES; frame++) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      first_.service();
      second_.service();
      network_messages();
      reset_temporary_storage();
      if (each_frame) each_frame();
      sleep_ms(1);
    }
    return done();
  }

  Fake_Node first_{"127.0.0.1"};
  Fake_Node second_{"127.0.0.1"};
};

TEST_F(Client_Handoff_Nodes, AClientHandedToTheSecondNodeEndsPlayingThereWithItsChunksResubscribed) {
  ASSERT_TRUE(socket_initialize());
  Socket_Identity identity;
  ASSERT_TRUE(socket_identity_from_seed_hex(IDENTITY_SEED, &identity));
  std::string failure;
  for (Fake_Node* node : {&first_, &second_}) {
    node->host = bind_game_port(*node, &failure);
    ASSERT_NE(node->host, nullptr) << failure;
    // Every node of a cluster presents the one identity the client pins.
    ASSERT_TRUE(socket_host_set_identity(node->host, identity));
  }
  first_.reply = [](const Bytes& m) {
    if (m == HELLO) return hello_reply_ok();
    if (!m.empty() && m[0] == u8(PACKET_TYPE::LOGIN_REQUEST)) return login_reply_ok(vec2{10, 20});
    return Bytes{};
  };
  second_.reply = [](const Bytes& m) {
    if (m == HELLO) return hello_reply_ok();
    if (m == handoff_request(TOKEN)) return login_reply_ok(vec2{100, -50});
    return Bytes{u8(PACKET_TYPE::LOGIN_REPLY), u8(LOGIN_RESULT::HANDOFF_REJECTED)};
  };

  // Two chunks the client shows and one it is still waiting for.
  for (s64 x : {0, 1, 2}) {
    Chunk* chunk = init_chunk(make_chunk_key(x, 7));
    if (x < 2) chunk->generation_state = ChunkGenerationState::READY;
  }

  Client_Network_Config config;
  config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", first_.port};
  config.bootstrap_servers[1] = Socket_Address{"", first_.port};
  config.bootstrap_servers[2] = Socket_Address{"", first_.port};
  config.server_public_key_hex = socket_public_key_hex(identity.public_key);
  client_network_configure(config);
  client_session_port.chunk_suspended = record_suspended;
  client_session_port.client_resubscribe_loaded_chunks = record_resubscribe;
  client_session_port.place_camera = record_place_camera;
  client_session_port.push_screen_message = record_screen_message;
  ASSERT_TRUE(init_client_network());
  game_state = GAME_STATE::MAINMENU;
  connect();

  ASSERT_TRUE(frames_until([] { return client_session.handshake_ok; }));
  send_login("hal", "pw");
  ASSERT_TRUE(frames_until([] { return game_state == GAME_STATE::PLAYING; })) << client_session.login_status_text;
  EXPECT_EQ(port_calls, std::vector<std::string>{"resubscribe"});
  port_calls.clear();

  // The first node hands the client over; from here until the end the client stays in the game.
  first_.send(client_handoff("127.0.0.1", second_.port, TOKEN));
  bool left_the_game = false;
  bool saw_handoff = false;
  ASSERT_TRUE(frames_until(
      [&] { return client_session.pending_handoff.token == 0 && second_.received.size() >= 2 && !port_calls.empty() &&
                   port_calls.back() == "resubscribe"; },
      [&] {
        left_the_game |= game_state != GAME_STATE::PLAYING;
        saw_handoff |= client_session.pending_handoff.token == TOKEN;
      }))
      << "node 2 received " << second_.received.size() << " messages; status '" << client_session.login_status_text << "'";

  EXPECT_TRUE(saw_handoff);
  EXPECT_FALSE(left_the_game);
  EXPECT_EQ(game_state, GAME_STATE::PLAYING);
  EXPECT_EQ(client_session.login_status_text, "");
  // The second node got the handshake and the ticket, and no credentials.
  EXPECT_EQ(second_.received, (std::vector<Bytes>{HELLO, handoff_request(TOKEN)}));
  EXPECT_EQ(second_.connects, 1);
  // The client closed its first connection itself.
  EXPECT_EQ(first_.disconnects, 1);
  EXPECT_EQ(first_.received.size(), 2u);
  // The client's one connection is now to the second node, on the same host as the first.
  ASSERT_NE(client_session.server_peer, nullptr);
  EXPECT_EQ(socket_peer_ip(client_session.server_peer), "127.0.0.1");
  EXPECT_EQ(socket_peer_port(client_session.server_peer), second_.port);
  EXPECT_EQ(client_session.server_peer->state, Socket_Peer_State::CONNECTED);
  EXPECT_TRUE(client_session.handshake_ok);
  EXPECT_EQ(client_session.localplayer_id, PLAYER_ID);
  EXPECT_EQ(placed_camera.x, 100.0f);
  EXPECT_EQ(placed_camera.y, -50.0f);
  // The hand-off is over and its record empty.
  EXPECT_EQ(client_session.pending_handoff.token, 0u);
  EXPECT_FALSE(client_session.pending_handoff.connecting);
  EXPECT_EQ(client_session.pending_handoff.target.host, "");
  EXPECT_EQ(screen_messages, std::vector<std::string>{"Moving to the owning server..."});
  // The chunks shown were suspended when the first connection closed, then subscribed again.
  ASSERT_EQ(port_calls.size(), 3u);
  std::vector<std::string> suspended(port_calls.begin(), port_calls.begin() + 2);
  std::sort(suspended.begin(), suspended.end());
  EXPECT_EQ(suspended, (std::vector<std::string>{"suspend 0,7", "suspend 1,7"}));
  EXPECT_EQ(port_calls[2], "resubscribe");
}

}  // namespace
}  // namespace client_handoff_nodes_test
