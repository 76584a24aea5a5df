#pragma once
// Shared pieces of the socket tests: a captured log, listening hosts on free loopback ports,
// bounded event pumps and a UDP relay that sees (and may alter) every datagram.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/socket/socket.h"
#include "support/log_capture.h"

// Initialises the layer and captures every log line for the length of a test.
class Socket_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Lines containing text.
  s64 log_count(std::string_view text) const { return static_cast<s64>(log_.count_containing(text)); }
  Captured_Log log_;
};

// A listening host on a free port (retried when another test took the port first).
Socket_Host* make_server(s64 peers, s64 lanes, u16* port);

struct Host_Event {
  Socket_Host* host = nullptr;
  Socket_Event event;
};

// Services each host (timeout 0) until done(events) holds or max_ms passed; received packets
// are copied into `payloads` (same index as the event) and released.
struct Pump {
  std::vector<Host_Event> events;
  std::vector<std::string> payloads;
  bool run(const std::vector<Socket_Host*>& hosts, const std::function<bool()>& done, s64 max_ms = 2000,
           const std::function<void()>& each_pass = {});
  s64 count(Socket_Host* host, Socket_Event_Type type) const;
  const Host_Event* first(Socket_Host* host, Socket_Event_Type type) const;
};

// Client and server connected (one CONNECT seen on each side).
struct Connected_Pair {
  Socket_Host* server = nullptr;
  Socket_Host* client = nullptr;
  Socket_Peer* client_peer = nullptr;  // the client's record of the server
  Socket_Peer* server_peer = nullptr;  // the server's record of the client
  u16 port = 0;
};
Connected_Pair connect_pair(s64 server_lanes = 2, s64 client_lanes = 2, u16 connect_to_port = 0,
                            Socket_Host* server = nullptr, const std::function<void()>& each_pass = {});

// Forwards datagrams between one client and a server port, keeping a copy of each payload.
class Udp_Relay {
 public:
  explicit Udp_Relay(u16 server_port);
  ~Udp_Relay();
  u16 port() const { return port_; }
  void pump();
  void replay_to_server(const std::string& datagram);
  std::vector<std::string> captured;  // every datagram, both directions
  // Applied to client-to-server datagrams; return false to drop one.
  std::function<bool(std::string&)> alter_to_server;
  bool drop_all = false;

 private:
  int fd_ = -1;
  u16 port_ = 0;
  u16 server_port_ = 0;
  sockaddr_in client_ = {};
  bool have_client_ = false;
};

// Counters the layer keeps below its interface.
u64 socket_host_service_sleeps(const Socket_Host* host);
u64 socket_peer_authentication_failures(const Socket_Peer* peer);
