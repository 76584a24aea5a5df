// Ping-pong of a packed SIMULATION_TICK_COMPLETE call between two connected hosts on 127.0.0.1: a pair holding the cluster secret and a pair without one take turns in blocks of
// round trips, so both see the same machine load. `secret_vs_plain` is the secret pair's round
// trips per second as a share of the plain pair's (target: at least 0.9; the secret costs only
// the handshake, after which both seal alike).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "generated/rpc_node_send.h"
#include "support/free_port.h"

namespace {

constexpr int BLOCK = 64;  // round trips per turn

using Clock = std::chrono::steady_clock;

struct Ping_Pair {
  Socket_Host* server = nullptr;
  Socket_Host* client = nullptr;
  Socket_Peer* to_server = nullptr;
  Socket_Peer* to_client = nullptr;

  bool open(const u8* secret, s64 secret_size) {
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      u16 port = free_loopback_udp_port();
      server = socket_host_create_server(port, 4, 2, 0, 0);
      if (!server) continue;
      client = socket_host_create_client(1, 2, 0, 0);
      if (secret) {
        socket_host_set_cluster_secret(server, secret, secret_size);
        socket_host_set_cluster_secret(client, secret, secret_size);
      }
      to_server = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    bool client_up = false;
    while ((!client_up || !to_client) && Clock::now() < deadline) {
      Socket_Event e;
      if (socket_host_service(client, &e, 0) == 1 && e.type == Socket_Event_Type::CONNECT) client_up = true;
      if (socket_host_service(server, &e, 0) == 1 && e.type == Socket_Event_Type::CONNECT) to_client = e.peer;
    }
    return client_up && to_client;
  }

  void close() {
    socket_host_destroy(client);
    socket_host_destroy(server);
  }

  // One message each way; false when it did not come back within a second.
  bool round_trip(const std::vector<u8>& message) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    if (!socket_peer_send(to_server, 0, message.data(), s64(message.size()), Socket_Delivery::RELIABLE)) return false;
    socket_host_flush(client);
    for (bool answered = false; !answered;) {
      if (Clock::now() > deadline) return false;
      Socket_Event e;
      if (socket_host_service(server, &e, 0) == 1 && e.type == Socket_Event_Type::RECEIVE) {
        socket_peer_send(to_client, 0, e.packet.data, e.packet.size, Socket_Delivery::RELIABLE);
        socket_packet_destroy(&e.packet);
        socket_host_flush(server);
        answered = true;
      }
    }
    for (;;) {
      if (Clock::now() > deadline) return false;
      Socket_Event e;
      if (socket_host_service(client, &e, 0) == 1 && e.type == Socket_Event_Type::RECEIVE) {
        socket_packet_destroy(&e.packet);
        return true;
      }
    }
  }
};

void BM_NodeSecretPingPong(benchmark::State& state) {
  socket_initialize();
  std::array<u8, 32> secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<u8>(i * 13 + 5);
  Ping_Pair plain;
  Ping_Pair node;
  if (!plain.open(nullptr, 0) || !node.open(secret.data(), secret.size())) {
    state.SkipWithError("the hosts did not connect");
    return;
  }
  std::vector<u8> message;
  {
    Push_Allocator temporary{temporary_allocator()};
    const Packet packed = pack_node_rpc_simulation_tick_complete(9000, 31);
    message.assign(packed.buffer, packed.buffer + packed.writehead);
    reset_temporary_storage();
  }
  f64 plain_seconds = 0;
  f64 node_seconds = 0;
  s64 trips = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      Ping_Pair& pair = turn == 0 ? plain : node;
      auto start = Clock::now();
      for (int i = 0; i < BLOCK; ++i) {
        if (!pair.round_trip(message)) {
          state.SkipWithError("a round trip was lost");
          return;
        }
      }
      (turn == 0 ? plain_seconds : node_seconds) += std::chrono::duration<f64>(Clock::now() - start).count();
    }
    trips += BLOCK;
  }
  state.SetItemsProcessed(trips * 2);
  if (plain_seconds > 0 && node_seconds > 0) {
    state.counters["plain_trips_per_s"] = static_cast<f64>(trips) / plain_seconds;
    state.counters["secret_trips_per_s"] = static_cast<f64>(trips) / node_seconds;
    state.counters["secret_vs_plain"] = plain_seconds / node_seconds;
  }
  plain.close();
  node.close();
  socket_shutdown();
}
BENCHMARK(BM_NodeSecretPingPong)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
