// The network keeper against a real server host on a free loopback port, serviced by a thread of
// its own as a server is: frames that sleep over a second with the client's host lent to the
// keeper leave the connection up, its round trip as short as between quick frames, and every
// message the server sent arrives in order on the main thread afterwards.
#include "targets/client/network/network_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/socket/socket.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"

namespace network_keeper_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Slow frames as a software rasteriser draws them.
constexpr auto SLOW_FRAME = 1200ms;
constexpr s64 SLOW_FRAMES = 2;
// The server gives up on a connection whose acknowledgements stop for this long (ENet's bounds).
constexpr u32 SERVER_TIMEOUT_MIN_MS = 200;
constexpr u32 SERVER_TIMEOUT_MAX_MS = 600;
// Round trips on loopback are a few milliseconds; a frame-long wait would show as hundreds.
constexpr u32 HEALTHY_ROUND_TRIP_MS = 150;

// The server: accepts the client, sends it a numbered reliable message every 20 ms, and reads
// the connection's round trip as the transport measures it.
class Server {
 public:
  bool start() {
    for (int attempt = 0; attempt < 20 && !host_; attempt++) {
      port_ = free_loopback_udp_port();
      host_ = socket_host_create_server_at("127.0.0.1", port_, 4, 2);
    }
    if (!host_) return false;
    socket_host_set_peer_timeout_ms(host_, SERVER_TIMEOUT_MIN_MS, SERVER_TIMEOUT_MAX_MS);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (host_) socket_host_destroy(host_);
    host_ = nullptr;
  }
  u16 port() const { return port_; }

  std::atomic<s64> connects{0};
  std::atomic<s64> disconnects{0};
  std::atomic<s64> sent{0};
  std::atomic<u32> round_trip_ms{0};
  std::atomic<bool> sending{false};

 private:
  void run() {
    Socket_Peer* client = nullptr;
    auto next_send = Clock::now();
    while (!stop_) {
      Socket_Event event;
      while (socket_host_service(host_, &event, 0) > 0) {
        if (event.type == Socket_Event_Type::CONNECT) {
          client = event.peer;
          connects++;
        } else if (event.type == Socket_Event_Type::DISCONNECT) {
          client = nullptr;
          disconnects++;
        } else if (event.type == Socket_Event_Type::RECEIVE) {
          socket_packet_destroy(&event.packet);
        }
      }
      if (client && sending && Clock::now() >= next_send) {
        const std::string text = std::to_string(sent.load());
        if (socket_peer_send(client, 0, text.data(), s64(text.size()), Socket_Delivery::RELIABLE)) sent++;
        next_send = Clock::now() + 20ms;
      }
      if (client) round_trip_ms = socket_peer_metrics(client).round_trip_time_ms;
      socket_host_flush(host_);
      std::this_thread::sleep_for(1ms);
    }
  }

  Socket_Host* host_ = nullptr;
  u16 port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class Network_Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(server_.start());
    client_session.client_host = socket_host_create_client(1, 2, 0, 0);
    ASSERT_NE(client_session.client_host, nullptr);
    peer_ = socket_host_connect(client_session.client_host, {"127.0.0.1", server_.port()}, 2, 0);
    ASSERT_NE(peer_, nullptr);
  }
  void TearDown() override {
    network_keeper_stop();
    server_.stop();
    if (client_session.client_host) socket_host_destroy(client_session.client_host);
    client_session.client_host = nullptr;
    socket_shutdown();
  }

  // The quick part of a frame: the main thread's pump takes every event, in order.
  void pump() {
    Socket_Event event;
    while (socket_host_service(client_session.client_host, &event, 0) > 0) {
      if (event.type == Socket_Event_Type::CONNECT) connected_ = true;
      if (event.type == Socket_Event_Type::DISCONNECT) client_disconnects_++;
      if (event.type != Socket_Event_Type::RECEIVE) continue;
      const std::string text(reinterpret_cast<const char*>(event.packet.data), size_t(event.packet.size));
      if (text != std::to_string(received_)) out_of_order_++;
      received_++;
      socket_packet_destroy(&event.packet);
    }
    socket_host_flush(client_session.client_host);
  }
  // Quick frames until `done` holds or the time is up.
  template <typename Done>
  bool quick_frames_until(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      pump();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Server server_;
  Socket_Peer* peer_ = nullptr;
  bool connected_ = false;
  s64 client_disconnects_ = 0;
  s64 received_ = 0;
  s64 out_of_order_ = 0;
  Captured_Log log_;
};

TEST_F(Network_Keeper, SlowFramesWithTheHostLentKeepTheConnectionUpAndItsRoundTripShort) {
  ASSERT_TRUE(quick_frames_until([&] { return connected_ && server_.connects == 1; }, 3000ms));
  server_.sending = true;
  // The transport's round trip starts at its own guess and settles over the first exchanges.
  ASSERT_TRUE(quick_frames_until([&] { return server_.round_trip_ms < HEALTHY_ROUND_TRIP_MS / 3; }, 5000ms))
      << "round trip " << server_.round_trip_ms;

  u32 worst_round_trip = 0;
  for (s64 frame = 0; frame < SLOW_FRAMES; frame++) {
    pump();
    network_keeper_lend();
    const auto end = Clock::now() + SLOW_FRAME;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      worst_round_trip = std::max(worst_round_trip, server_.round_trip_ms.load());
    }
    network_keeper_take_back();
  }
  server_.sending = false;
  const s64 sent = server_.sent;
  EXPECT_TRUE(quick_frames_until([&] { return received_ >= sent; }, 3000ms)) << received_ << " of " << sent;

  EXPECT_EQ(server_.disconnects, 0) << "the server timed the connection out";
  EXPECT_EQ(client_disconnects_, 0);
  EXPECT_LT(worst_round_trip, HEALTHY_ROUND_TRIP_MS);
  EXPECT_EQ(received_, sent);
  EXPECT_EQ(out_of_order_, 0);
  // The slow frames held messages enough to tell: some 50 a second.
  EXPECT_GT(sent, s64(SLOW_FRAMES) * 40);
}

}  // namespace
}  // namespace network_keeper_test
