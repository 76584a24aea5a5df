// The pump's per-message trace: every received message gets its console line at very-verbose,
// and no line at all below it (the pump skips gathering the peer's facts there).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view SERVER_IDENTITY_SEED = "3e5a7c9b1d2f4e6a8c0b1d3f5e7a9c2b4d6f8e0a1c3b5d7f9e2a4c6b8d0f1e3a";

// Connects the real client network code to a bare server socket on loopback within one thread.
// SetUp leaves to_client holding the server's record of the client, which deliver() sends through,
// so a test body starts with a connection already up.
class Client_Packet_Log_Test : public ::testing::Test {
 protected:
  Socket_Host* server = nullptr;
  Socket_Peer* to_client = nullptr;

  void SetUp() override {
    ASSERT_TRUE(socket_initialize());
    Socket_Identity identity{};
    ASSERT_TRUE(socket_identity_from_seed_hex(SERVER_IDENTITY_SEED, &identity));
    u16 port = 0;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      port = free_loopback_udp_port();
      server = socket_host_create_server(port, 4, 2, 0, 0);
    }
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(socket_host_set_identity(server, identity));
    Client_Network_Config config = client_network_default_config();
    config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port};
    config.bootstrap_servers[1] = Socket_Address{"", port};
    config.bootstrap_servers[2] = Socket_Address{"", port};
    config.server_public_key_hex = socket_public_key_hex(identity.public_key);
    client_network_configure(config);
    ASSERT_TRUE(init_client_network());
    game_state = GAME_STATE::MAINMENU;
    connect();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    bool hello_seen = false;
    // Both ends run on this thread, so each turn services the server and then the client; neither
    // would progress if one were waited on alone. The loop needs the peer from CONNECT and a
    // HELLO, and gives up after three seconds.
    while (!(hello_seen && to_client) && Clock::now() < deadline) {
      Socket_Event event;
      while (socket_host_service(server, &event, 0) == 1) {
        if (event.type == Socket_Event_Type::CONNECT) to_client = event.peer;
        if (event.type != Socket_Event_Type::RECEIVE) continue;
        // The size test comes first, so the type byte of an empty message is not read.
        hello_seen |= event.packet.size > 0 && event.packet.data[0] == u8(PACKET_TYPE::HELLO);
        socket_packet_destroy(&event.packet);
      }
      network_messages();
      reset_temporary_storage();
    }
    ASSERT_TRUE(hello_seen);
    ASSERT_NE(to_client, nullptr);
  }

  void TearDown() override {
    // SetUp can fail before the host exists, hence the null check. The server goes first because
    // the client's shutdown also ends the transport.
    if (server) socket_host_destroy(server);
    shutdown_client_network();
    client_session = Client_Session{};
    server_probe = Server_Probe{};
    client_session_port = Client_Session_Port{};
    game_state = GAME_STATE::LOADING;
    reset_temporary_storage();
  }

  // Sends one message and pumps until the client host took it; false when it never arrived.
  bool deliver(const Packet& packet) {
    // Read before sending, so the rise in this counter marks the new message's arrival.
    const u64 before = client_session.client_host->stats.traffic.packets_received;
    if (!socket_peer_send(to_client, 0, packet.buffer, packet.writehead, Socket_Delivery::RELIABLE)) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    while (client_session.client_host->stats.traffic.packets_received == before && Clock::now() < deadline) {
      socket_host_flush(server);
      network_messages();
    }
    return client_session.client_host->stats.traffic.packets_received > before;
  }
};

TEST_F(Client_Packet_Log_Test, ReceivedMessageIsTracedOnlyAtVeryVerbose) {
  struct Row {
    Project_Log_Level level;
    size_t lines;
  };
  const Row rows[] = {{VERY_VERBOSE, 1}, {VERBOSE, 0}, {NORMAL, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(project_log_level_name(row.level));
    Captured_Log log(row.level);
    Packet packet = pack_rpc_player_login(42);
    // The channel matches the one deliver() sends on, and the byte count comes from the packed
    // message instead of a fixed number.
    const std::string line = "IN channel=0 bytes=" + std::to_string(packet.writehead) + " packet=RPC_EVENT";
    // The two rows expecting no line depend on this: a message that never arrived would also leave
    // the log without one.
    ASSERT_TRUE(deliver(packet));
    EXPECT_EQ(log.count_containing(line), row.lines);
    reset_temporary_storage();
  }
}

}  // namespace
