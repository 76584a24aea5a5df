// Real server processes as cluster nodes a and b, both on 127.0.0.1 with game ports of their own,
// sharing the test's database: once placement has given b a unit, a client on a that moves its
// camera into b's world is sent to b's game endpoint and logs in there with the token alone,
// keeping its player and the camera; a later login on a with that saved camera goes to b the same
// way. The two nodes here have different identity keys, so a client pinning a's key is refused
// by b.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "engine/socket/socket.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "targets/server/database/migrated_database_test.h"

namespace cluster_client_handoff_test {

constexpr double HANDOFF_START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double HANDOFF_MOVE_SECONDS = 60;   // b's start, the placement cycle, hydration, admission
constexpr double HANDOFF_REPLY_SECONDS = 30;  // a password check under the sanitizer takes seconds
const std::string HANDOFF_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191c";
const std::string HANDOFF_ADMITTED = "Game node admitted at exact simulation boundary tick=";

using Bytes = std::vector<u8>;

template <typename T>
T handoff_read(const Bytes& in, size_t at) {
  T value{};
  if (at + sizeof(T) <= in.size()) std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

// The next message of the type, skipping others; empty when none came in time.
Bytes handoff_next_of_type(Test_Client& client, PACKET_TYPE type, double seconds) {
  const double ends = cluster_now() + seconds;
  for (int i = 0; i < 10000 && cluster_now() < ends; i++) {
    Bytes message = client.next_message(std::max(0.05, ends - cluster_now()));
    if (!message.empty() && message[0] == u8(type)) return message;
  }
  return {};
}

struct Handoff_Seen {
  std::string host;
  u16 port = 0;
  u64 token = 0;
};
Handoff_Seen handoff_decode(const Bytes& message) {
  Handoff_Seen seen;
  const s64 count = handoff_read<s64>(message, 1);
  if (count <= 0 || message.size() != size_t(1 + 8 + count + 2 + 8)) return seen;
  seen.host.assign(message.begin() + 9, message.begin() + 9 + count);
  seen.port = handoff_read<u16>(message, size_t(9 + count));
  seen.token = handoff_read<u64>(message, size_t(9 + count + 2));
  return seen;
}

// A client host that pins `key_hex` connects to host:port: true when the server was accepted,
// false when the pin refused it or nothing answered.
bool handoff_pinned_connect(const std::string& key_hex, const char* host, u16 port) {
  u8 key[32];
  if (!socket_public_key_from_hex(key_hex, key)) return false;
  Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
  if (!client) return false;
  socket_host_pin_server_key(client, key);
  bool connected = false, ended = false;
  Socket_Peer* peer = socket_host_connect(client, Socket_Address{host, port}, 2, 0);
  for (int pass = 0; peer && pass < 2500 && !connected && !ended; pass++) {
    Socket_Event event;
    if (socket_host_service(client, &event, 2) <= 0) continue;
    connected = event.type == Socket_Event_Type::CONNECT;
    ended = event.type == Socket_Event_Type::DISCONNECT;
    if (event.type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event.packet);
  }
  if (connected) socket_peer_disconnect_now(peer, 0);
  socket_host_destroy(client);
  return connected;
}

class Cluster_Client_Handoff : public Migrated_Database_Test {};

TEST_F(Cluster_Client_Handoff, AClientFollowsItsCameraToTheOwningNodeAndLogsInWithTheTokenAlone) {
  sql(cluster_unit_owners_sql({"a", "a", "a", "a"}));
  Cluster_Fixture cluster(database_url(), HANDOFF_SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.1");
  const u16 a_port = server_game_port(cluster.node("a").env);
  const u16 b_port = server_game_port(cluster.node("b").env);
  ASSERT_NE(a_port, b_port);

  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", HANDOFF_ADMITTED, HANDOFF_START_SECONDS)) << cluster.node("a").process->output();
  // The unit at chunk (-1, -1) is the heaviest, so the joining node is given it and the default
  // camera at (0, 0) stays on a. The costs stay as set: a's own publications do not replace them.
  sql("UPDATE simulation_units SET tick_cost_us = CASE WHEN min_x = -1 AND min_y = -1 THEN 900 ELSE 5 END");
  sql(cluster_keep_unit_costs_sql());
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("b", HANDOFF_ADMITTED, HANDOFF_MOVE_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n" << cluster.node("b").process->output();
  ASSERT_TRUE(cluster.wait_for_output("a", "Game node b joined the simulation at tick ", HANDOFF_MOVE_SECONDS))
      << cluster.node("a").process->output();
  s64 min_x = 0, min_y = 0, size = 0;
  std::istringstream(sql("SELECT min_x || ' ' || min_y || ' ' || size FROM simulation_units WHERE owner_node_id = "
                         "'b' AND ready ORDER BY size LIMIT 1")) >>
      min_x >> min_y >> size;
  ASSERT_EQ(size, 1) << cluster.node("b").process->output();
  ASSERT_EQ(min_x, -1);
  ASSERT_EQ(min_y, -1);
  const f32 chunk_pixels = f32(CHUNK_SIDE_TILES * LOD_TILE_PIXELS[0]);
  const vec2 camera{f32(min_x) * chunk_pixels + 100.0f, f32(min_y) * chunk_pixels + 100.0f};

  Test_Client first;
  ASSERT_TRUE(first.connect(a_port, 10.0, "127.0.0.1"));
  first.send_hello();
  first.send_login("walker", "pw");
  const Bytes login = handoff_next_of_type(first, PACKET_TYPE::LOGIN_REPLY, HANDOFF_REPLY_SECONDS);
  ASSERT_GE(login.size(), 10u) << cluster.node("a").process->output();
  ASSERT_EQ(login[1], u8(LOGIN_RESULT::OK));
  const u64 player = handoff_read<u64>(login, 2);

  first.send(pack_rpc_route_camera(camera));
  const Handoff_Seen handoff = handoff_decode(handoff_next_of_type(first, PACKET_TYPE::CLIENT_HANDOFF, 20.0));
  ASSERT_EQ(handoff.host, "127.0.0.1") << cluster.node("a").process->output() << "\n---- b\n"
                                       << cluster.node("b").process->output();
  ASSERT_EQ(handoff.port, b_port);
  ASSERT_NE(handoff.token, 0u);
  const std::string player_text = "player=" + std::to_string(player) + " camera=";
  EXPECT_EQ(cluster.count_output("a", "client.handoff prepare " + player_text), 1);
  EXPECT_EQ(cluster.count_output("a", " target=b."), 1);
  // b logs its READY after sending it: the line may reach its output after a's CLIENT_HANDOFF came.
  EXPECT_TRUE(cluster.wait_for_output("b", " source=a.", 10.0));
  EXPECT_EQ(cluster.count_output("b", "client.handoff ready " + player_text), 1);
  EXPECT_EQ(cluster.count_output("b", " source=a."), 1);
  EXPECT_TRUE(first.pump_until([&] { return first.disconnected(); }, 10.0));

  {
    Test_Client second;
    ASSERT_TRUE(second.connect(handoff.port, 10.0, handoff.host.c_str()));
    second.send_hello();
    Packet request;
    packet_write(request, PACKET_TYPE::CLIENT_HANDOFF_REQUEST);
    packet_write(request, ClientHandoffRequest{handoff.token});
    second.send(request);
    const Bytes accepted = handoff_next_of_type(second, PACKET_TYPE::LOGIN_REPLY, HANDOFF_REPLY_SECONDS);
    ASSERT_EQ(accepted.size(), 18u) << cluster.node("b").process->output();
    EXPECT_EQ(accepted[1], u8(LOGIN_RESULT::OK));
    EXPECT_EQ(handoff_read<u64>(accepted, 2), player);
    EXPECT_EQ(handoff_read<f32>(accepted, 10), camera.x);
    EXPECT_EQ(handoff_read<f32>(accepted, 14), camera.y);
    EXPECT_EQ(cluster.count_output("b", "client.handoff accepted " + player_text), 1);
  }
  ASSERT_TRUE(cluster.wait_for_output("b", "walker disconnected.", 10.0)) << cluster.node("b").process->output();

  // Back on a with the password: the saved camera lies on b, so the login is handed off too.
  Test_Client third;
  ASSERT_TRUE(third.connect(a_port, 10.0, "127.0.0.1"));
  third.send_hello();
  third.send_login("walker", "pw");
  const Handoff_Seen again = handoff_decode(handoff_next_of_type(third, PACKET_TYPE::CLIENT_HANDOFF, HANDOFF_REPLY_SECONDS));
  EXPECT_EQ(again.host, "127.0.0.1") << cluster.node("a").process->output();
  EXPECT_EQ(again.port, b_port);
  EXPECT_NE(again.token, 0u);
  EXPECT_NE(again.token, handoff.token);
  EXPECT_EQ(cluster.count_output("a", "client.handoff prepare " + player_text), 2);

  // Each node here made its own identity key: a client pinning a's key is refused by b and makes
  // no session there, while a itself is accepted.
  const std::string key_line = "Server identity public key ";
  const std::string a_output = cluster.node("a").process->output();
  const size_t key_at = a_output.find(key_line);
  ASSERT_NE(key_at, std::string::npos);
  const std::string a_key = a_output.substr(key_at + key_line.size(), 64);
  const s64 b_replies = cluster.count_output("b", "Sending login reply");
  EXPECT_TRUE(handoff_pinned_connect(a_key, "127.0.0.1", a_port));
  EXPECT_FALSE(handoff_pinned_connect(a_key, "127.0.0.1", b_port));
  EXPECT_EQ(cluster.count_output("b", "Sending login reply"), b_replies);

  EXPECT_EQ(cluster.count_output("a", "client.handoff redirect endpoint=127.0.0.1:" + std::to_string(b_port) + " "),
            2);

  // The token is a credential: no node prints it.
  EXPECT_EQ(cluster.everything_logged("a").find(std::to_string(handoff.token)), std::string::npos);
  EXPECT_EQ(cluster.everything_logged("b").find(std::to_string(handoff.token)), std::string::npos);
}

}  // namespace cluster_client_handoff_test
