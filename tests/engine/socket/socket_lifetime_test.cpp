// Peer records over many connections: ENet reuses its slots, the layer must not confuse two
// connections that share one, and finished records must be freed so a long-running server
// stays flat.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "socket_test_support.h"

namespace {

// One connect/disconnect cycle through a client host with one slot, so ENet hands the same slot
// to every connection. Odd cycles close gracefully, even ones at once.
bool connect_and_close(Socket_Host* server, Socket_Host* client, u16 port, int cycle) {
  Socket_Peer* peer = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
  if (!peer) return false;
  Pump up;
  if (!up.run({client, server}, [&] {
        return up.count(client, Socket_Event_Type::CONNECT) == 1 && up.count(server, Socket_Event_Type::CONNECT) == 1;
      })) {
    return false;
  }
  u32 code = static_cast<u32>(cycle);
  bool graceful = cycle % 2 == 1;
  if (graceful) socket_peer_disconnect(peer, code);
  else socket_peer_disconnect_now(peer, code);
  Pump down;
  bool ok = down.run({client, server}, [&] {
    return down.count(server, Socket_Event_Type::DISCONNECT) == 1 &&
           down.count(client, Socket_Event_Type::DISCONNECT) == (graceful ? 1 : 0);
  });
  return ok && down.first(server, Socket_Event_Type::DISCONNECT)->event.data == code;
}

}  // namespace

TEST_F(Socket_Test, AThousandConnectionsLeaveMemoryFlat) {
  u16 port = 0;
  Socket_Host* server = make_server(32, 2, &port);
  ASSERT_NE(server, nullptr);
  Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
  constexpr int warm_up = 50;
  constexpr int cycles = 1000;
  size_t heap_after_warm_up = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    ASSERT_TRUE(connect_and_close(server, client, port, cycle)) << "cycle " << cycle;
    // Every record is freed at the next service call after its DISCONNECT was seen.
    Socket_Event e;
    socket_host_service(server, &e, 0);
    socket_host_service(client, &e, 0);
    ASSERT_EQ(e.type, Socket_Event_Type::NONE);
    ASSERT_EQ(server->peers.size(), 0u) << "cycle " << cycle;
    ASSERT_EQ(client->peers.size(), 0u) << "cycle " << cycle;
    if (cycle == warm_up) heap_after_warm_up = mallinfo2().uordblks;
  }
  EXPECT_EQ(server->stats.connect_events, static_cast<u64>(cycles));
  EXPECT_EQ(server->stats.disconnect_events, static_cast<u64>(cycles));
  // The heap may wobble by a few buffers, but 950 leaked records (several KiB each) would not fit.
  size_t heap_now = mallinfo2().uordblks;
  EXPECT_LT(heap_now, heap_after_warm_up + 256 * 1024) << "before=" << heap_after_warm_up << " after=" << heap_now;
}

// The far side lives in another process: the same exchange, over a real process boundary.
TEST_F(Socket_Test, AClientInAnotherProcessExchangesMessagesAndItsCode) {
  u16 port = 0;
  Socket_Host* server = make_server(4, 2, &port);
  ASSERT_NE(server, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: connect, send, await the echo, close with a code. Its exit code is its verdict.
    Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
    Socket_Peer* peer = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
    if (!peer) _exit(2);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline) {
      Socket_Event e;
      if (socket_host_service(client, &e, 1) != 1) continue;
      if (e.type == Socket_Event_Type::CONNECT && !sent) {
        sent = socket_peer_send(peer, 1, "from the child", 14, Socket_Delivery::RELIABLE);
      } else if (e.type == Socket_Event_Type::RECEIVE) {
        bool echoed = e.channel_id == 1 && e.packet.size == 14 && std::memcmp(e.packet.data, "from the child", 14) == 0;
        socket_packet_destroy(&e.packet);
        if (!echoed) _exit(3);
        socket_peer_disconnect(peer, 0xC0FFEE01);
      } else if (e.type == Socket_Event_Type::DISCONNECT) {
        _exit(e.data == 0xC0FFEE01 ? 0 : 4);
      }
    }
    _exit(5);
  }
  Pump pump;
  bool echoed = false;
  bool done = pump.run({server}, [&] { return pump.count(server, Socket_Event_Type::DISCONNECT) == 1; }, 5000, [&] {
    const Host_Event* r = pump.first(server, Socket_Event_Type::RECEIVE);
    if (r && !echoed) {
      const std::string& text = pump.payloads[static_cast<size_t>(r - pump.events.data())];
      echoed = socket_peer_send(r->event.peer, r->event.channel_id, text.data(), static_cast<s64>(text.size()),
                                Socket_Delivery::RELIABLE);
    }
  });
  int status = 0;
  for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(echoed);
  EXPECT_EQ(pump.count(server, Socket_Event_Type::CONNECT), 1);
  EXPECT_EQ(pump.first(server, Socket_Event_Type::DISCONNECT)->event.data, 0xC0FFEE01u);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
