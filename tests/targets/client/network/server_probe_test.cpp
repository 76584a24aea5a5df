// The server probe: which bootstrap servers answer while the main menu is shown. Listening hosts
// on free loopback ports stand in for servers (serviced by the test, so they answer); a bound
// UDP socket that never replies and a port nobody listens on stay silent. The injectable clock
// times every probe; the transport's own timers run in real time, so waits for it are bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"

namespace server_probe_test {

namespace {

constexpr f64 START_SECONDS = 1000.0;
constexpr s64 WAIT_MS = 3000;  // real time for the transport to connect on loopback

using State = SERVER_PROBE_STATE;

// A listening host the test services: it answers connections and counts what reaches it.
struct Listening_Server {
  Socket_Host* host = nullptr;
  u16 port = 0;
  s64 connects = 0;
  s64 disconnects = 0;
  s64 receives = 0;
  Socket_Peer* connected = nullptr;  // the last connection that came up

  bool open() {
    for (int attempt = 0; attempt < 20 && !host; ++attempt) {
      const u16 candidate = free_loopback_udp_port();
      host = socket_host_create_server(candidate, 8, 2, 0, 0);
      if (host) port = candidate;
    }
    return host != nullptr;
  }
  void service() {
    Socket_Event event;
    for (int n = 0; n < 64 && host && socket_host_service(host, &event, 0) > 0; ++n) {
      if (event.type == Socket_Event_Type::CONNECT) {
        ++connects;
        connected = event.peer;
      } else if (event.type == Socket_Event_Type::DISCONNECT) {
        ++disconnects;
        if (event.peer == connected) connected = nullptr;
      } else if (event.type == Socket_Event_Type::RECEIVE) {
        ++receives;
        socket_packet_destroy(&event.packet);
      }
    }
  }
  void close() {
    if (host) socket_host_destroy(host);
    host = nullptr;
  }
};

// A bound UDP socket that reads what arrives and never answers.
struct Silent_Endpoint {
  int fd = -1;
  u16 port = 0;

  bool open() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port = ntohs(address.sin_port);
    return true;
  }
  // Datagrams that arrived since the last call.
  s64 drain() {
    s64 count = 0;
    char buffer[2048];
    while (count < 1000 && ::recv(fd, buffer, sizeof buffer, 0) >= 0) ++count;
    return count;
  }
  ~Silent_Endpoint() {
    if (fd >= 0) ::close(fd);
  }
};

Socket_Address loopback(u16 port) { return {"127.0.0.1", port}; }

Client_Network_Config config_of(const Socket_Address& a, const Socket_Address& b, const Socket_Address& c,
                                const std::string& key_hex = "") {
  Client_Network_Config config;
  config.bootstrap_servers[0] = a;
  config.bootstrap_servers[1] = b;
  config.bootstrap_servers[2] = c;
  config.server_public_key_hex = key_hex;
  return config;
}

const ServerProbeResult& result(s64 index) { return server_probe.probe_results.at(size_t(index)); }

// Connections of the probe host still open or opening: every finished probe closes its own.
s64 open_probe_connections() {
  s64 open = 0;
  for (const Socket_Peer* peer : server_probe.probe_host->peers) open += peer->state != Socket_Peer_State::DISCONNECTED;
  return open;
}

void reset_session_globals() {
  client_session = Client_Session{};
  server_probe = Server_Probe{};
  client_session_port = Client_Session_Port{};
  game_state = GAME_STATE::LOADING;
}

class Server_Probe_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_session_globals();
    ASSERT_TRUE(socket_initialize());
  }
  void TearDown() override {
    // Before the transport shuts down: it would destroy these hosts itself.
    for (Listening_Server& server : servers_) server.close();
    if (session_started_) {
      shutdown_client_network();
    } else {
      server_probe_shutdown();
      socket_shutdown();
    }
    reset_session_globals();
    if (HasFailure()) {
      for (const std::string& line : log_.texts()) std::fprintf(stderr, "log: %s", line.c_str());
    }
  }

  // The probe alone, as init_client_network starts it, with no game connection.
  void start_probe(const Client_Network_Config& config) {
    client_network_configure(config);
    server_probe_init();
    ASSERT_NE(server_probe.probe_host, nullptr);
    ASSERT_EQ(server_probe.probe_results.size(), size_t(BOOTSTRAP_SERVER_COUNT));
  }

  // Frames at the frozen fake time, the servers serviced between them, until done holds; bounded
  // in passes and in real time.
  bool run_until(const std::function<void()>& frame, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (int pass = 0; pass < 100000; ++pass) {
      for (Listening_Server& server : servers_) server.service();
      frame();
      reset_temporary_storage();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

  Captured_Log log_;
  Fake_Process_Clock clock_{START_SECONDS};
  Listening_Server servers_[BOOTSTRAP_SERVER_COUNT];
  bool session_started_ = false;
};

TEST_F(Server_Probe_Test, SilentEntryIsOfflineAtThreeSecondsAndTheNextIsProbedInTheSameFrame) {
  Silent_Endpoint silent;
  ASSERT_TRUE(silent.open());
  ASSERT_TRUE(servers_[1].open());
  const u16 unbound = free_loopback_udp_port();  // nothing listens there
  start_probe(config_of(loopback(silent.port), loopback(servers_[1].port), loopback(unbound)));
  game_state = GAME_STATE::MAINMENU;

  server_probe_update();
  EXPECT_TRUE(server_probe.probe_cycle_running);
  EXPECT_EQ(result(0).state, State::CHECKING);
  EXPECT_EQ(server_probe.probe_current_index, 0);
  EXPECT_EQ(server_probe.probe_started_at, START_SECONDS);
  // The attempt really leaves: the silent socket sees the transport's connect.
  ASSERT_TRUE(run_until(server_probe_update, [&] { return silent.drain() > 0; }));
  EXPECT_EQ(result(0).state, State::CHECKING);

  clock_.set(START_SECONDS + 2.999);
  server_probe_update();
  EXPECT_EQ(result(0).state, State::CHECKING) << "not yet three seconds";
  EXPECT_EQ(result(1).state, State::UNKNOWN);

  clock_.set(START_SECONDS + 3.0);
  server_probe_update();
  EXPECT_EQ(result(0).state, State::OFFLINE);
  EXPECT_EQ(result(0).checked_at, START_SECONDS + 3.0);
  // Same frame: the next entry's probe is already in flight.
  EXPECT_EQ(result(1).state, State::CHECKING);
  EXPECT_EQ(server_probe.probe_current_index, 1);
  EXPECT_NE(server_probe.probe_peer, nullptr);
  EXPECT_EQ(server_probe.probe_started_at, START_SECONDS + 3.0);

  ASSERT_TRUE(run_until(server_probe_update, [&] { return result(1).state != State::CHECKING; }));
  EXPECT_EQ(result(1).state, State::ONLINE);
  EXPECT_EQ(result(1).round_trip_ms, 1);
  EXPECT_EQ(result(1).checked_at, START_SECONDS + 3.0);
  // The answer moves the cycle on at once, to a port nobody listens on.
  EXPECT_EQ(result(2).state, State::CHECKING);
  EXPECT_EQ(server_probe.probe_current_index, 2);

  clock_.set(START_SECONDS + 6.0);
  server_probe_update();
  EXPECT_EQ(result(2).state, State::OFFLINE);
  EXPECT_EQ(result(2).checked_at, START_SECONDS + 6.0);
  EXPECT_FALSE(server_probe.probe_cycle_running);
  EXPECT_EQ(server_probe.probe_peer, nullptr);
  EXPECT_EQ(server_probe.probe_current_index, -1);
  EXPECT_EQ(server_probe.probe_next_cycle_at, START_SECONDS + 36.0);
  EXPECT_EQ(open_probe_connections(), 0);

  // The next cycle starts 30 s after this one ended, not before; results stay meanwhile.
  clock_.set(START_SECONDS + 35.999);
  server_probe_update();
  EXPECT_FALSE(server_probe.probe_cycle_running);
  EXPECT_EQ(result(0).state, State::OFFLINE);
  EXPECT_EQ(result(1).state, State::ONLINE);
  clock_.set(START_SECONDS + 36.0);
  server_probe_update();
  EXPECT_TRUE(server_probe.probe_cycle_running);
  EXPECT_EQ(result(0).state, State::CHECKING);
  EXPECT_EQ(server_probe.probe_started_at, START_SECONDS + 36.0);
}

TEST_F(Server_Probe_Test, CompletedProbeReportsWholeMillisecondsAndAtLeastOne) {
  ASSERT_TRUE(servers_[0].open());
  start_probe(config_of(loopback(servers_[0].port), {}, {}));
  game_state = GAME_STATE::MAINMENU;
  struct Row {
    const char* name;
    f64 connect_after_ms;  // fake time between the probe's start and its CONNECT
    s32 round_trip_ms;
  } rows[] = {
      {"below_one_ms", 0.4, 1},
      {"same_instant", 0.0, 1},
      {"clock_went_back", -5.0, 1},
      {"fraction_dropped_not_rounded", 37.6, 37},
      {"just_under_the_timeout", 2999.5, 2999},
  };
  f64 start = START_SECONDS;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server_probe_restart();
    clock_.set(start);
    server_probe_update();
    ASSERT_EQ(result(0).state, State::CHECKING);
    ASSERT_EQ(server_probe.probe_started_at, start);
    const f64 connected_at = start + r.connect_after_ms / 1000.0;
    clock_.set(connected_at);
    ASSERT_TRUE(run_until(server_probe_update, [&] { return result(0).state != State::CHECKING; }));
    EXPECT_EQ(result(0).state, State::ONLINE);
    EXPECT_EQ(result(0).round_trip_ms, r.round_trip_ms);
    EXPECT_EQ(result(0).checked_at, connected_at);
    // The probe connection is closed at once and the empty entries end the cycle.
    EXPECT_EQ(server_probe.probe_peer, nullptr);
    EXPECT_EQ(open_probe_connections(), 0);
    EXPECT_FALSE(server_probe.probe_cycle_running);
    start += 100.0;
  }
}

TEST_F(Server_Probe_Test, ServerRefusedByThePinnedKeyIsOfflineWithoutWaitingForTheTimeout) {
  Socket_Identity pinned;
  Socket_Identity other;
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '1'), &pinned));
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '2'), &other));
  ASSERT_TRUE(servers_[0].open());
  ASSERT_TRUE(socket_host_set_identity(servers_[0].host, other));
  ASSERT_TRUE(servers_[1].open());
  ASSERT_TRUE(socket_host_set_identity(servers_[1].host, pinned));
  start_probe(config_of(loopback(servers_[0].port), loopback(servers_[1].port), {},
                        socket_public_key_hex(pinned.public_key)));
  game_state = GAME_STATE::MAINMENU;

  ASSERT_TRUE(run_until(server_probe_update,
                        [&] { return server_probe.probe_active && !server_probe.probe_cycle_running; }));
  // The fake clock never moved: the refusal, not the 3 s timeout, ended the first probe.
  EXPECT_EQ(result(0).state, State::OFFLINE);
  EXPECT_EQ(result(0).checked_at, START_SECONDS);
  EXPECT_EQ(result(1).state, State::ONLINE);
  EXPECT_EQ(result(2).state, State::OFFLINE);
  EXPECT_EQ(log_.count_containing("because its identity is not the pinned key"), 1u);
}

TEST_F(Server_Probe_Test, UnresolvableHostsEndTheCycleAtOnceAndTheNextStartsThirtySecondsLater) {
  start_probe(config_of({"", GAME_SERVER_PORT}, {"no-such-host.invalid", GAME_SERVER_PORT}, {"", GAME_SERVER_PORT}));
  game_state = GAME_STATE::MAINMENU;

  server_probe_update();
  for (s64 i = 0; i < BOOTSTRAP_SERVER_COUNT; i++) {
    EXPECT_EQ(result(i).state, State::OFFLINE) << "entry " << i;
    EXPECT_EQ(result(i).checked_at, START_SECONDS) << "entry " << i;
  }
  EXPECT_FALSE(server_probe.probe_cycle_running);
  EXPECT_EQ(server_probe.probe_peer, nullptr);
  EXPECT_TRUE(server_probe.probe_host->peers.empty()) << "no connection was attempted";
  EXPECT_EQ(server_probe.probe_next_cycle_at, START_SECONDS + 30.0);

  clock_.set(START_SECONDS + 29.999);
  server_probe_update();
  for (s64 i = 0; i < BOOTSTRAP_SERVER_COUNT; i++) EXPECT_EQ(result(i).checked_at, START_SECONDS) << "entry " << i;

  clock_.set(START_SECONDS + 30.0);
  server_probe_update();
  for (s64 i = 0; i < BOOTSTRAP_SERVER_COUNT; i++) {
    EXPECT_EQ(result(i).state, State::OFFLINE) << "entry " << i;
    EXPECT_EQ(result(i).checked_at, START_SECONDS + 30.0) << "entry " << i;
  }
  EXPECT_EQ(server_probe.probe_next_cycle_at, START_SECONDS + 60.0);
}

TEST_F(Server_Probe_Test, LeavingTheMenuCancelsTheCheckAndReenteringStartsACycleAtOnce) {
  Silent_Endpoint silent;
  ASSERT_TRUE(silent.open());
  ASSERT_TRUE(servers_[1].open());
  start_probe(config_of(loopback(silent.port), loopback(servers_[1].port), {}));
  game_state = GAME_STATE::MAINMENU;
  // One whole cycle first, so that results exist to keep.
  server_probe_update();
  clock_.set(START_SECONDS + 3.0);
  server_probe_update();
  ASSERT_TRUE(run_until(server_probe_update, [&] { return !server_probe.probe_cycle_running; }));
  ASSERT_EQ(result(1).state, State::ONLINE);
  ASSERT_EQ(result(2).state, State::OFFLINE);
  ASSERT_EQ(server_probe.probe_next_cycle_at, START_SECONDS + 33.0);
  const ServerProbeResult online = result(1);
  const ServerProbeResult offline = result(2);

  // Back in the menu before the next cycle is due: a new one starts at once all the same.
  clock_.set(START_SECONDS + 4.0);
  game_state = GAME_STATE::PLAYING;
  server_probe_update();
  EXPECT_FALSE(server_probe.probe_active);
  clock_.set(START_SECONDS + 5.0);
  game_state = GAME_STATE::MAINMENU;
  server_probe_update();
  ASSERT_TRUE(server_probe.probe_cycle_running);
  ASSERT_EQ(result(0).state, State::CHECKING);
  EXPECT_EQ(server_probe.probe_started_at, START_SECONDS + 5.0);

  const GAME_STATE outside_the_menu[] = {GAME_STATE::LOADING, GAME_STATE::CONNECTING, GAME_STATE::PLAYING,
                                         GAME_STATE::GAMEMENU};
  f64 now = START_SECONDS + 5.0;
  for (GAME_STATE state : outside_the_menu) {
    SCOPED_TRACE(testing::Message() << "game_state " << int(state));
    ASSERT_EQ(result(0).state, State::CHECKING);
    game_state = state;
    server_probe_update();
    EXPECT_EQ(game_state, state);
    EXPECT_EQ(result(0).state, State::UNKNOWN);
    EXPECT_EQ(server_probe.probe_peer, nullptr);
    EXPECT_EQ(open_probe_connections(), 0);
    EXPECT_EQ(server_probe.probe_current_index, -1);
    EXPECT_FALSE(server_probe.probe_cycle_running);
    EXPECT_FALSE(server_probe.probe_active);
    // Finished results survive the visit.
    EXPECT_EQ(result(1).state, State::ONLINE);
    EXPECT_EQ(result(1).round_trip_ms, online.round_trip_ms);
    EXPECT_EQ(result(1).checked_at, online.checked_at);
    EXPECT_EQ(result(2).state, State::OFFLINE);
    EXPECT_EQ(result(2).checked_at, offline.checked_at);

    // Outside the menu nothing is scheduled, however long it lasts.
    now += 60.0;
    clock_.set(now);
    server_probe_update();
    EXPECT_EQ(game_state, state);
    EXPECT_EQ(result(0).state, State::UNKNOWN);
    EXPECT_FALSE(server_probe.probe_cycle_running);
    EXPECT_EQ(server_probe.probe_peer, nullptr);

    game_state = GAME_STATE::MAINMENU;
    server_probe_update();
    EXPECT_TRUE(server_probe.probe_cycle_running);
    EXPECT_EQ(server_probe.probe_started_at, now);
  }
}

TEST_F(Server_Probe_Test, AtMostEightProbeEventsAreTakenPerFrame) {
  ASSERT_TRUE(servers_[0].open());
  start_probe(config_of({}, {}, {}));  // nothing to probe: a frame only takes events
  // A connection of the probe host's own, opened while the menu is not shown so the probe
  // leaves the host alone; its server then queues more messages than one frame may take.
  Socket_Host* probe_host = server_probe.probe_host;
  ASSERT_NE(socket_host_connect(probe_host, loopback(servers_[0].port), 2, 0), nullptr);
  bool probe_side_connected = false;
  ASSERT_TRUE(run_until(
      [&] {
        Socket_Event event;
        while (socket_host_service(probe_host, &event, 0) > 0) {
          if (event.type == Socket_Event_Type::CONNECT) probe_side_connected = true;
          if (event.type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event.packet);
        }
      },
      [&] { return probe_side_connected && servers_[0].connected; }));
  constexpr s64 QUEUED = 20;
  for (s64 i = 0; i < QUEUED; i++) {
    const u8 byte = u8(i);
    ASSERT_TRUE(socket_peer_send(servers_[0].connected, 0, &byte, 1, Socket_Delivery::RELIABLE));
  }
  socket_host_flush(servers_[0].host);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // loopback delivery

  game_state = GAME_STATE::MAINMENU;
  server_probe_update();

  s64 left = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (int pass = 0; pass < 100000 && std::chrono::steady_clock::now() < deadline; ++pass) {
    servers_[0].service();
    Socket_Event event;
    while (socket_host_service(probe_host, &event, 0) > 0) {
      if (event.type != Socket_Event_Type::RECEIVE) continue;
      ++left;
      socket_packet_destroy(&event.packet);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(left, QUEUED - 8);
}

TEST_F(Server_Probe_Test, GameConnectedEntryIsSkippedAndTheGameConnectionIsLeftAlone) {
  for (Listening_Server& server : servers_) ASSERT_TRUE(server.open());
  client_network_configure(
      config_of(loopback(servers_[0].port), loopback(servers_[1].port), loopback(servers_[2].port)));
  ASSERT_TRUE(init_client_network());
  session_started_ = true;
  ASSERT_EQ(client_session.selected_bootstrap_index, 0);
  game_state = GAME_STATE::MAINMENU;
  connect();
  Socket_Peer* game_peer = client_session.server_peer;
  ASSERT_NE(game_peer, nullptr);
  const ServerProbeResult stored{State::ONLINE, 42, 12.5};
  server_probe.probe_results[0] = stored;

  // The pump runs the probe at its end: the game connection comes up (HELLO reaches the server)
  // while a whole probe cycle runs beside it.
  ASSERT_TRUE(run_until(network_messages, [&] {
    return servers_[0].receives >= 1 && server_probe.probe_active && !server_probe.probe_cycle_running;
  }));
  EXPECT_EQ(result(0).state, stored.state);
  EXPECT_EQ(result(0).round_trip_ms, stored.round_trip_ms);
  EXPECT_EQ(result(0).checked_at, stored.checked_at);
  EXPECT_EQ(result(1).state, State::ONLINE);
  EXPECT_EQ(result(2).state, State::ONLINE);
  EXPECT_EQ(server_probe.probe_host->stats.connect_events, 2u) << "entries 1 and 2 only";
  EXPECT_EQ(open_probe_connections(), 0);

  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
  EXPECT_EQ(client_session.server_peer, game_peer);
  EXPECT_EQ(game_peer->state, Socket_Peer_State::CONNECTED);
  EXPECT_EQ(client_session.client_host->stats.connect_events, 1u);
  EXPECT_EQ(client_session.client_host->stats.disconnect_events, 0u);
  EXPECT_EQ(servers_[0].connects, 1);
  EXPECT_EQ(servers_[0].disconnects, 0);
}

}  // namespace

}  // namespace server_probe_test
