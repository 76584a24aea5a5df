/*
 * Drives the socket tests over real loopback UDP. A test builds a server and client, then lets a
 * Pump service them in turn from a single thread, storing each event and payload so that
 * conditions can be checked against what has arrived so far. The pair builder runs such a pump
 * until both sides report their connection. A relay can sit between the two; it moves datagrams
 * only while its own pump is called, so a test passes that call as the per-pass hook.
 */
#include "socket_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/log/log.h"
#include "engine/socket/socket_enet.h"
#include "support/free_port.h"

void Socket_Test::SetUp() { ASSERT_TRUE(socket_initialize()); }

// Shutdown comes before the failure check, so that lines logged while closing down are printed
// too.
void Socket_Test::TearDown() {
  socket_shutdown();
  if (HasFailure()) {
    for (const std::string& line : log_.texts()) std::fprintf(stderr, "log: %s", line.c_str());
  }
}

// The port was free when probed but may be taken before the host binds it, so each of the 20
// attempts probes afresh. *port is written only on success.
Socket_Host* make_server(s64 peers, s64 lanes, u16* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    u16 candidate = free_loopback_udp_port();
    if (Socket_Host* host = socket_host_create_server(candidate, peers, lanes, 0, 0)) {
      *port = candidate;
      return host;
    }
  }
  return nullptr;
}

// The condition is tested before the deadline, so a result reached in the last pass still counts.
// Returns false only on timeout.
bool Pump::run(const std::vector<Socket_Host*>& hosts, const std::function<bool()>& done, s64 max_ms,
               const std::function<void()>& each_pass) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (each_pass) each_pass();
    bool any = false;
    for (Socket_Host* host : hosts) {
      Socket_Event e;
      // Drains one host completely before moving to the next, so events are stored in service
      // order per host, not in the order they were sent.
      while (socket_host_service(host, &e, 0) == 1) {
        any = true;
        std::string payload;
        if (e.type == Socket_Event_Type::RECEIVE) {
          payload.assign(reinterpret_cast<const char*>(e.packet.data), static_cast<size_t>(e.packet.size));
          // The stored event keeps its packet field after this release, so read the bytes from
          // payloads instead.
          socket_packet_destroy(&e.packet);
        }
        events.push_back({host, e});
        // Pushed for every event, empty unless it is a RECEIVE, which keeps both vectors on the
        // same index.
        payloads.push_back(std::move(payload));
      }
    }
    if (!any) std::this_thread::yield();
  }
  return true;
}

s64 Pump::count(Socket_Host* host, Socket_Event_Type type) const {
  s64 n = 0;
  for (const auto& e : events) n += e.host == host && e.event.type == type;
  return n;
}

// The pointer leads into events and is invalidated when a later run appends to it.
const Host_Event* Pump::first(Socket_Host* host, Socket_Event_Type type) const {
  for (const auto& e : events) {
    if (e.host == host && e.event.type == type) return &e;
  }
  return nullptr;
}

// A caller that passes its own server must also pass connect_to_port, because pair.port is filled
// only when the server is made here. A null server_peer in the result tells that the connection
// was not completed.
Connected_Pair connect_pair(s64 server_lanes, s64 client_lanes, u16 connect_to_port, Socket_Host* server,
                            const std::function<void()>& each_pass) {
  Connected_Pair pair;
  pair.server = server ? server : make_server(32, server_lanes, &pair.port);
  if (!pair.server) return pair;
  pair.client = socket_host_create_client(1, client_lanes, 0, 0);
  Socket_Address address{"127.0.0.1", connect_to_port ? connect_to_port : pair.port};
  pair.client_peer = socket_host_connect(pair.client, address, client_lanes, 0);
  if (!pair.client_peer) return pair;
  Pump pump;
  pump.run({pair.client, pair.server},
           [&] {
             return pump.count(pair.client, Socket_Event_Type::CONNECT) == 1 &&
                    pump.count(pair.server, Socket_Event_Type::CONNECT) == 1;
           },
           2000, each_pass);
  if (const Host_Event* e = pump.first(pair.server, Socket_Event_Type::CONNECT)) pair.server_peer = e->event.peer;
  return pair;
}

Udp_Relay::Udp_Relay(u16 server_port) : server_port_(server_port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  // Non-blocking mode is what lets pump() end once no datagram is waiting.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Binding to port 0 let the system choose, so the chosen port has to be read back.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Udp_Relay::~Udp_Relay() {
  if (fd_ >= 0) close(fd_);
}

void Udp_Relay::pump() {
  std::string buffer(1 << 16, '\0');
  for (;;) {
    sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    std::string datagram(buffer.data(), static_cast<size_t>(n));
    // Copied before dropping or altering, so captured holds the datagram as it was sent.
    captured.push_back(datagram);
    if (drop_all) continue;
    // Direction is judged by source port alone: with server_port_ 4000, a datagram from 4000 goes
    // to the last client seen, and one from any other port is taken as the client's.
    bool from_server = ntohs(from.sin_port) == server_port_;
    sockaddr_in to = {};
    if (from_server) {
      if (!have_client_) continue;
      to = client_;
    } else {
      client_ = from;
      have_client_ = true;
      if (alter_to_server && !alter_to_server(datagram)) continue;
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(server_port_);
    }
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

u64 socket_host_service_sleeps(const Socket_Host* host) { return host->backend->service_sleeps; }
u64 socket_peer_authentication_failures(const Socket_Peer* peer) { return peer->backend->authentication_failures; }

// Leaves through the same socket as forwarded traffic, so the server sees the address it knows for
// the client. It bypasses captured, drop_all and alter_to_server.
void Udp_Relay::replay_to_server(const std::string& datagram) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_port_);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
