// The cluster secret in the key exchange: hosts that share it connect and talk; a peer with
// another secret, without one, one that never answers and one replaying a recorded exchange are
// refused with the auth line and counted by reason; the secret never reaches the log.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/socket/socket_enet.h"
#include "socket_test_support.h"
#include "support/free_port.h"

namespace socket_cluster_secret_test {

using Secret = std::array<u8, 40>;

Secret secret_filled(u8 value) {
  Secret s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<u8>(value + i * 7);
  return s;
}

const Secret SECRET_A = secret_filled(0x31);
const Secret SECRET_B = secret_filled(0x32);

std::array<u64, 3> auth_counters() {
  return {socket_cluster_auth_failures(Socket_Cluster_Auth_Failure::MISSING_PROOF),
          socket_cluster_auth_failures(Socket_Cluster_Auth_Failure::BAD_PROOF),
          socket_cluster_auth_failures(Socket_Cluster_Auth_Failure::TIMEOUT)};
}

u64 counter_delta(const std::array<u64, 3>& before, Socket_Cluster_Auth_Failure reason) {
  return auth_counters()[static_cast<size_t>(reason)] - before[static_cast<size_t>(reason)];
}

// No captured line holds the secret, raw or as hexadecimal in either case.
void expect_secret_absent(const std::vector<std::string>& lines, const Secret& secret) {
  std::string raw(reinterpret_cast<const char*>(secret.data()), secret.size());
  char hex[Secret{}.size() * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, secret.data(), secret.size());
  std::string lower(hex);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string prefix = lower.substr(0, 16);  // any piece long enough to matter
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(raw), std::string::npos) << line;
    EXPECT_EQ(line.find(prefix), std::string::npos) << line;
    EXPECT_EQ(line.find(upper.substr(0, 16)), std::string::npos) << line;
  }
}

Socket_Host* secret_server(const Secret* secret, u16* port) {
  Socket_Host* host = make_server(4, 2, port);
  if (host && secret) {
    EXPECT_TRUE(socket_host_set_cluster_secret(host, secret->data(), secret->size()));
  }
  return host;
}

Socket_Host* secret_client(const Secret* secret) {
  Socket_Host* host = socket_host_create_client(1, 2, 0, 0);
  if (host && secret) {
    EXPECT_TRUE(socket_host_set_cluster_secret(host, secret->data(), secret->size()));
  }
  return host;
}

TEST_F(Socket_Test, HostsSharingTheSecretConnectAndExchangeMessages) {
  auto before = auth_counters();
  u16 port = 0;
  Socket_Host* server = secret_server(&SECRET_A, &port);
  Socket_Host* client = secret_client(&SECRET_A);
  ASSERT_TRUE(server && client);
  // Too short a secret is refused and leaves the host as it was.
  EXPECT_FALSE(socket_host_set_cluster_secret(client, SECRET_A.data(), SOCKET_CLUSTER_SECRET_MIN_BYTES - 1));
  Socket_Peer* to_server = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
  ASSERT_NE(to_server, nullptr);
  Pump pump;
  ASSERT_TRUE(pump.run({client, server}, [&] {
    return pump.count(client, Socket_Event_Type::CONNECT) == 1 && pump.count(server, Socket_Event_Type::CONNECT) == 1;
  }));
  Socket_Peer* to_client = pump.first(server, Socket_Event_Type::CONNECT)->event.peer;
  const std::string ping = "tick complete 42";
  const std::string pong = "tick complete 43";
  ASSERT_TRUE(socket_peer_send(to_server, 1, ping.data(), static_cast<s64>(ping.size()), Socket_Delivery::RELIABLE));
  ASSERT_TRUE(socket_peer_send(to_client, 0, pong.data(), static_cast<s64>(pong.size()), Socket_Delivery::RELIABLE));
  ASSERT_TRUE(pump.run({client, server}, [&] {
    return pump.count(client, Socket_Event_Type::RECEIVE) == 1 && pump.count(server, Socket_Event_Type::RECEIVE) == 1;
  }));
  for (size_t i = 0; i < pump.events.size(); ++i) {
    if (pump.events[i].event.type != Socket_Event_Type::RECEIVE) continue;
    bool at_server = pump.events[i].host == server;
    EXPECT_EQ(pump.payloads[i], at_server ? ping : pong);
    EXPECT_EQ(pump.events[i].event.channel_id, at_server ? 1 : 0);
  }
  EXPECT_EQ(auth_counters(), before);
  EXPECT_EQ(log_count("node.auth failed"), 0);
  expect_secret_absent(log_.texts(), SECRET_A);
  socket_host_destroy(client);
  socket_host_destroy(server);
}

TEST_F(Socket_Test, PeersThatDoNotProveTheSecretAreRefusedByReason) {
  struct Row {
    const char* name;
    const Secret* server_secret;
    const Secret* client_secret;
    Socket_Cluster_Auth_Failure reason;
    bool client_refuses;  // which side finds the fault
  };
  const Row rows[] = {
      {"another secret", &SECRET_A, &SECRET_B, Socket_Cluster_Auth_Failure::BAD_PROOF, true},
      {"none on the connecting side", &SECRET_A, nullptr, Socket_Cluster_Auth_Failure::MISSING_PROOF, false},
      {"none on the accepting side", nullptr, &SECRET_A, Socket_Cluster_Auth_Failure::TIMEOUT, true},
  };
  for (const Row& row : rows) {
    log_.clear();
    auto before = auth_counters();
    u16 port = 0;
    Socket_Host* server = secret_server(row.server_secret, &port);
    Socket_Host* client = secret_client(row.client_secret);
    ASSERT_TRUE(server && client);
    // A server without the secret never answers a node hello: the connecting side gives up.
    socket_host_set_key_exchange_timeout_ms(client, 150);
    ASSERT_NE(socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0), nullptr);
    Pump pump;
    bool refused = pump.run({client, server}, [&] { return counter_delta(before, row.reason) == 1; }, 2000);
    EXPECT_TRUE(refused) << row.name;
    pump.run({client, server}, [] { return false; }, 30);  // anything late would show here
    EXPECT_EQ(pump.count(server, Socket_Event_Type::CONNECT), 0) << row.name;
    EXPECT_EQ(pump.count(client, Socket_Event_Type::CONNECT), 0) << row.name;
    // The refusing side reports, with the far side's address.
    std::string reason = tprint(" reason=%.", socket_cluster_auth_failure_name(row.reason));
    EXPECT_EQ(log_count(reason), 1) << row.name;
    std::string peer = row.client_refuses ? tprint("node.auth failed peer=(127.0.0.1:%)", port)
                                          : std::string("node.auth failed peer=(127.0.0.1:");
    EXPECT_EQ(log_count(peer), 1) << row.name;
    for (auto other : {Socket_Cluster_Auth_Failure::MISSING_PROOF, Socket_Cluster_Auth_Failure::BAD_PROOF,
                       Socket_Cluster_Auth_Failure::TIMEOUT}) {
      if (other != row.reason) {
        EXPECT_EQ(counter_delta(before, other), 0u) << row.name;
      }
    }
    expect_secret_absent(log_.texts(), SECRET_A);
    expect_secret_absent(log_.texts(), SECRET_B);
    socket_host_destroy(client);
    socket_host_destroy(server);
  }
}

// A message-level relay of raw ENet hosts between a node client and a node server; it keeps
// what the client sent, so the exchange can be replayed to another server.
struct Recording_Relay {
  ENetHost* front = nullptr;  // the client connects here
  ENetHost* back = nullptr;   // towards the server
  ENetPeer* front_peer = nullptr;
  ENetPeer* back_peer = nullptr;
  bool back_up = false;
  std::vector<std::string> from_client;
  std::vector<std::pair<u8, std::string>> waiting;  // client messages before the server side is up

  void pump() {
    ENetEvent e;
    while (enet_host_service(front, &e, 0) > 0) {
      if (e.type == ENET_EVENT_TYPE_CONNECT) front_peer = e.peer;
      if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
      std::string bytes(reinterpret_cast<const char*>(e.packet->data), e.packet->dataLength);
      from_client.push_back(bytes);
      waiting.emplace_back(e.channelID, bytes);
      enet_packet_destroy(e.packet);
    }
    while (enet_host_service(back, &e, 0) > 0) {
      if (e.type == ENET_EVENT_TYPE_CONNECT) back_up = true;
      if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
      if (front_peer) {
        enet_peer_send(front_peer, e.channelID,
                       enet_packet_create(e.packet->data, e.packet->dataLength, ENET_PACKET_FLAG_RELIABLE));
      }
      enet_packet_destroy(e.packet);
    }
    if (!back_up) return;
    for (auto& [channel, bytes] : waiting) {
      enet_peer_send(back_peer, channel, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    waiting.clear();
  }
};

TEST_F(Socket_Test, AReplayedNodeExchangeAndAForgedFinishAreRefused) {
  u16 port = 0;
  Socket_Host* server = secret_server(&SECRET_A, &port);
  Socket_Host* client = secret_client(&SECRET_A);
  ASSERT_TRUE(server && client);
  Recording_Relay relay;
  ENetAddress front_address{};
  enet_address_set_host_ip(&front_address, "127.0.0.1");
  for (int attempt = 0; attempt < 20 && !relay.front; ++attempt) {
    front_address.port = free_loopback_udp_port();
    relay.front = enet_host_create(&front_address, 1, 2, 0, 0);
  }
  relay.back = enet_host_create(nullptr, 1, 2, 0, 0);
  ASSERT_TRUE(relay.front && relay.back);
  ENetAddress server_address{};
  enet_address_set_host_ip(&server_address, "127.0.0.1");
  server_address.port = port;
  relay.back_peer = enet_host_connect(relay.back, &server_address, 2, 0);
  ASSERT_NE(socket_host_connect(client, Socket_Address{"127.0.0.1", front_address.port}, 2, 0), nullptr);
  Pump pump;
  ASSERT_TRUE(pump.run({client, server}, [&] {
    return pump.count(client, Socket_Event_Type::CONNECT) == 1 && pump.count(server, Socket_Event_Type::CONNECT) == 1;
  }, 2000, [&] { relay.pump(); }));
  ASSERT_EQ(relay.from_client.size(), 2u);  // the node hello, then the sealed FINISH with the proof
  EXPECT_EQ(relay.from_client[0].size(), static_cast<size_t>(SOCKET_NODE_CLIENT_HELLO_BYTES));

  // Replayed to a fresh server with the same secret: its answer carries a fresh key and nonce,
  // so the old FINISH opens under no key it holds. A FINISH of random bytes fares the same.
  std::string forged = relay.from_client[1];
  randombytes_buf(forged.data() + SOCKET_SEAL_HEADER_BYTES, forged.size() - SOCKET_SEAL_HEADER_BYTES);
  for (const std::string& finish : {relay.from_client[1], forged}) {
    log_.clear();
    auto before = auth_counters();
    u16 fresh_port = 0;
    Socket_Host* fresh = secret_server(&SECRET_A, &fresh_port);
    ASSERT_NE(fresh, nullptr);
    ENetHost* raw = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = fresh_port;
    ENetPeer* raw_peer = enet_host_connect(raw, &address, 2, 0);
    bool hello_sent = false;
    bool finish_sent = false;
    Pump replay;
    replay.run({fresh}, [&] { return counter_delta(before, Socket_Cluster_Auth_Failure::BAD_PROOF) == 1; }, 2000, [&] {
      ENetEvent e;
      while (enet_host_service(raw, &e, 0) > 0) {
        if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
        enet_packet_destroy(e.packet);
        if (!finish_sent) {
          enet_peer_send(raw_peer, 0, enet_packet_create(finish.data(), finish.size(), ENET_PACKET_FLAG_RELIABLE));
          finish_sent = true;
        }
      }
      if (!hello_sent && raw_peer->state == ENET_PEER_STATE_CONNECTED) {
        const std::string& hello = relay.from_client[0];
        enet_peer_send(raw_peer, 0, enet_packet_create(hello.data(), hello.size(), ENET_PACKET_FLAG_RELIABLE));
        hello_sent = true;
      }
    });
    EXPECT_TRUE(finish_sent);
    EXPECT_EQ(counter_delta(before, Socket_Cluster_Auth_Failure::BAD_PROOF), 1u);
    EXPECT_EQ(replay.count(fresh, Socket_Event_Type::CONNECT), 0);
    EXPECT_EQ(log_count("node.auth failed peer=(127.0.0.1:"), 1);
    EXPECT_EQ(log_count("reason=bad_proof."), 1);
    enet_host_destroy(raw);
    socket_host_destroy(fresh);
  }
  enet_host_destroy(relay.front);
  enet_host_destroy(relay.back);
  socket_host_destroy(client);
  socket_host_destroy(server);
}

// The proofs themselves: each binds the role, both keys, both nonces and the offer.
TEST(Socket_Node_Proof, AProofPassesOnlyForItsOwnSecretRoleAndTranscript) {
  ASSERT_GE(sodium_init(), 0);
  Socket_Node_Keys keys_a{};
  Socket_Node_Keys keys_b{};
  socket_node_keys_derive(SECRET_A.data(), SECRET_A.size(), &keys_a);
  socket_node_keys_derive(SECRET_B.data(), SECRET_B.size(), &keys_b);
  struct Row {
    const char* name;
    bool other_secret;
    bool alter_offer;       // the server's view of the offer differs from the client's
    bool reflect;           // the client's own FINISH proof returned as the server's proof
    Socket_Node_Hello_Result expected;
  };
  const Row rows[] = {
      {"same secret", false, false, false, Socket_Node_Hello_Result::OK},
      {"another secret", true, false, false, Socket_Node_Hello_Result::BAD_PROOF},
      {"offer altered on the way", false, true, false, Socket_Node_Hello_Result::BAD_PROOF},
      {"client's proof reflected", false, false, true, Socket_Node_Hello_Result::BAD_PROOF},
  };
  for (const Row& row : rows) {
    Socket_Session client;
    Socket_Session server;
    socket_session_begin(&client, SOCKET_CIPHERS_KNOWN);
    socket_session_begin(&server, SOCKET_CIPHER_CHACHA20_POLY1305);
    u8 client_hello[SOCKET_NODE_CLIENT_HELLO_BYTES];
    socket_node_client_hello_write(&client, client_hello);
    u8 client_public[32];
    u8 offer = 0;
    ASSERT_TRUE(socket_node_client_hello_read(client_hello, sizeof client_hello, client_public, &offer,
                                              server.client_nonce));
    if (row.alter_offer) offer = SOCKET_CIPHER_CHACHA20_POLY1305;
    ASSERT_TRUE(socket_session_derive_server(&server, client_public, SOCKET_CIPHER_CHACHA20_POLY1305));
    server.offer = offer;
    u8 server_hello[SOCKET_NODE_SERVER_HELLO_BYTES];
    socket_node_server_hello_write(&server, row.other_secret ? keys_b : keys_a, server_hello);
    if (row.reflect) {
      // A client proof over the same transcript, placed where the server's proof goes.
      Socket_Session seen = client;
      std::memcpy(seen.peer_ephemeral_public, server_hello + 2, 32);
      std::memcpy(seen.server_nonce, server_hello + 35, 32);
      seen.cipher = server_hello[34];
      u8 finish[SOCKET_NODE_FINISH_BYTES];
      socket_node_finish_write(seen, keys_a, finish);
      std::memcpy(server_hello + 67, finish + SOCKET_FINISH_BYTES, 32);
    }
    u8 server_public[32];
    u8 cipher = 0;
    EXPECT_EQ(socket_node_server_hello_read(server_hello, sizeof server_hello, &client, keys_a, server_public, &cipher),
              row.expected)
        << row.name;
    if (row.expected != Socket_Node_Hello_Result::OK) continue;
    // The client's FINISH proof passes at the server, and fails under another secret.
    ASSERT_TRUE(socket_session_derive_client(&client, server_public, cipher));
    u8 finish[SOCKET_NODE_FINISH_BYTES];
    socket_node_finish_write(client, keys_a, finish);
    EXPECT_TRUE(socket_node_finish_proof_valid(server, keys_a, finish, sizeof finish));
    EXPECT_FALSE(socket_node_finish_proof_valid(server, keys_b, finish, sizeof finish));
    EXPECT_FALSE(socket_node_finish_proof_valid(server, keys_a, finish, SOCKET_FINISH_BYTES));
    // Keys bound to the secret: both sides agree, and differ from the plain exchange's.
    u8 plain_transmit[32];
    std::memcpy(plain_transmit, client.transmit_key, 32);
    socket_session_mix_secret(&client, keys_a);
    socket_session_mix_secret(&server, keys_a);
    EXPECT_EQ(std::memcmp(client.transmit_key, server.receive_key, 32), 0);
    EXPECT_EQ(std::memcmp(client.receive_key, server.transmit_key, 32), 0);
    EXPECT_NE(std::memcmp(client.transmit_key, plain_transmit, 32), 0);
  }
}

}  // namespace socket_cluster_secret_test
