// Two hosts in one process over real UDP on 127.0.0.1: connection, the three deliveries, message
// and lane bounds, send-failure counting, disconnect codes and the peer limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/socket/socket_enet.h"
#include "socket_test_support.h"
#include "support/free_port.h"

namespace {
// Each byte is seed + i * 31 cut to eight bits: seed 1 gives 1, 32, 63 and so on. As 31 is odd,
// the values repeat only after 256 bytes, so a shifted, cut or swapped payload compares unequal.
std::string pattern(s64 size, u8 seed) {
  std::string s(static_cast<size_t>(size), '\0');
  for (s64 i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>(seed + i * 31);
  return s;
}
}  // namespace

TEST_F(Socket_Test, ConnectRaisesOneConnectOnEachSide) {
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  EXPECT_EQ(pair.client_peer->state, Socket_Peer_State::CONNECTED);
  EXPECT_EQ(pair.server_peer->state, Socket_Peer_State::CONNECTED);
  EXPECT_EQ(pair.server->stats.connect_events, 1u);
  EXPECT_EQ(pair.client->stats.connect_events, 1u);
  EXPECT_EQ(socket_peer_ip(pair.client_peer), "127.0.0.1");
  EXPECT_EQ(socket_peer_port(pair.client_peer), pair.port);
  // The id belongs to one end's record. The two ends of a connection hold different values, so it
  // cannot be used to match them.
  EXPECT_NE(socket_peer_connect_id(pair.client_peer), socket_peer_connect_id(pair.server_peer));
  Pump pump;  // nothing more arrives: no second CONNECT
  // The condition is never true, so the run lasts its full 50 ms and a late event has time to
  // appear.
  pump.run({pair.client, pair.server}, [] { return false; }, 50);
  EXPECT_EQ(pump.events.size(), 0u);
}

TEST_F(Socket_Test, EveryDeliveryArrivesOnItsLaneWithItsBytes) {
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  struct Row {
    const char* name;
    Socket_Delivery delivery;
    u8 lane;
    s64 size;
  } rows[] = {
      {"reliable_lane0", Socket_Delivery::RELIABLE, 0, 1},
      {"reliable_lane1", Socket_Delivery::RELIABLE, 1, 300},
      {"sequenced_lane0", Socket_Delivery::UNRELIABLE_SEQUENCED, 0, 1000},
      {"sequenced_lane1", Socket_Delivery::UNRELIABLE_SEQUENCED, 1, 7},
      {"unsequenced_lane0", Socket_Delivery::UNSEQUENCED, 0, 64},
      {"unsequenced_lane1", Socket_Delivery::UNSEQUENCED, 1, 1200},
      {"largest_reliable", Socket_Delivery::RELIABLE, 1, SOCKET_MAX_MESSAGE_BYTES},
  };
  // The seed runs on across rows and directions, so the fourteen messages use seeds 1 to 14 and an
  // earlier payload cannot pass for the current one.
  u8 seed = 1;
  for (const Row& r : rows) {
    for (bool from_client : {true, false}) {
      Socket_Peer* sender = from_client ? pair.client_peer : pair.server_peer;
      Socket_Host* receiver = from_client ? pair.server : pair.client;
      std::string bytes = pattern(r.size, seed++);
      ASSERT_TRUE(socket_peer_send(sender, r.lane, bytes.data(), r.size, r.delivery)) << r.name;
      // A fresh Pump for each message, so the count of 1 below refers to this message alone.
      Pump pump;
      EXPECT_TRUE(pump.run({pair.client, pair.server}, [&] { return pump.count(receiver, Socket_Event_Type::RECEIVE) == 1; }))
          << r.name;
      const Host_Event* e = pump.first(receiver, Socket_Event_Type::RECEIVE);
      ASSERT_NE(e, nullptr) << r.name;
      EXPECT_EQ(e->event.channel_id, r.lane) << r.name;
      EXPECT_EQ(e->event.peer, from_client ? pair.server_peer : pair.client_peer) << r.name;
      // payloads runs parallel to events, so the event's offset from events.data() is also the
      // index of its bytes. Comparing inside EXPECT_TRUE keeps a mismatch from printing both
      // strings, which can be SOCKET_MAX_MESSAGE_BYTES long.
      EXPECT_TRUE(pump.payloads[static_cast<size_t>(e - pump.events.data())] == bytes) << r.name;
    }
  }
  // One message per row went each way. The handshake that ran before them does not enter these
  // counters.
  EXPECT_EQ(pair.client_peer->stats.packets_sent, std::size(rows));
  EXPECT_EQ(pair.server_peer->stats.packets_received, std::size(rows));
  EXPECT_EQ(pair.client->stats.traffic.send_failures, 0u);
}

TEST_F(Socket_Test, RefusedSendsCountOneFailureEachWithoutALogLine) {
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  // One byte over the limit, so the row that asks for SOCKET_MAX_MESSAGE_BYTES + 1 still points at
  // memory of that full size and only the length is wrong.
  std::string big(static_cast<size_t>(SOCKET_MAX_MESSAGE_BYTES + 1), 'x');
  struct Row {
    const char* name;
    u8 lane;
    const void* data;
    s64 size;
  } rows[] = {
      {"zero_bytes", 0, big.data(), 0},
      {"one_byte_too_many", 0, big.data(), SOCKET_MAX_MESSAGE_BYTES + 1},
      {"lane_equal_to_lane_count", 2, big.data(), 10},
      {"lane_far_above", 255, big.data(), 10},
      {"no_data", 0, nullptr, 10},
  };
  // Running total expected on the peer and on its host. The macro evaluates its arguments once, so
  // ++failures moves by one per row and the host is then compared with the same new value, ending
  // at 5.
  u64 failures = 0;
  for (const Row& r : rows) {
    EXPECT_FALSE(socket_peer_send(pair.client_peer, r.lane, r.data, r.size, Socket_Delivery::RELIABLE)) << r.name;
    EXPECT_EQ(pair.client_peer->stats.send_failures, ++failures) << r.name;
    EXPECT_EQ(pair.client->stats.traffic.send_failures, failures) << r.name;
  }
  // A peer still connecting refuses too.
  Socket_Host* other = socket_host_create_client(1, 2, 0, 0);
  // The host behind this peer is never serviced, so the handshake cannot advance and the peer
  // stays CONNECTING for the checks below.
  Socket_Peer* connecting = socket_host_connect(other, Socket_Address{"127.0.0.1", pair.port}, 2, 0);
  ASSERT_NE(connecting, nullptr);
  EXPECT_EQ(connecting->state, Socket_Peer_State::CONNECTING);
  EXPECT_FALSE(socket_peer_send(connecting, 0, "x", 1, Socket_Delivery::RELIABLE));
  EXPECT_EQ(connecting->stats.send_failures, 1u);
  // With no peer there is no record to charge the failure to; the call still has to return false
  // and stay out of the log.
  EXPECT_FALSE(socket_peer_send(nullptr, 0, "x", 1, Socket_Delivery::RELIABLE));
  EXPECT_EQ(log_count("send failed"), 0);
  EXPECT_EQ(pair.client_peer->stats.packets_sent, 0u);
}

// The client asks for 4 lanes but the server has 2: lanes 2 and 3 do not exist on the
// connection, so ENet itself refuses them and the layer logs, throttled.
TEST_F(Socket_Test, SendFailuresFourToSevenAreSilentAndTheEighthLogs) {
  Connected_Pair pair = connect_pair(/*server_lanes=*/2, /*client_lanes=*/4);
  ASSERT_NE(pair.server_peer, nullptr);
  // A length of zero is refused before ENet is asked, so these four raise the failure count to 4
  // without an ENet log line.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(socket_peer_send(pair.client_peer, 0, "x", 0, Socket_Delivery::RELIABLE));
  EXPECT_EQ(log_count("ENet send failed"), 0);
  // Here i is the peer's failure total after the send: lane 3 passes the client's own bound of 4
  // lanes and fails inside ENet, as failures 5, 6 and 7.
  for (int i = 5; i <= 7; ++i) {
    EXPECT_FALSE(socket_peer_send(pair.client_peer, 3, "x", 1, Socket_Delivery::RELIABLE));
    EXPECT_EQ(pair.client_peer->stats.send_failures, static_cast<u64>(i));
    EXPECT_EQ(log_count("ENet send failed"), 0) << "failure " << i;
  }
  // The total is shared by both kinds of refusal: four empty sends and four from ENet make the
  // failures=8 that the log line reports, though ENet itself has refused only four times.
  EXPECT_FALSE(socket_peer_send(pair.client_peer, 3, "x", 1, Socket_Delivery::RELIABLE));
  EXPECT_EQ(log_count("ENet send failed"), 1);
  EXPECT_EQ(log_count("channel=3 bytes=1 delivery=RELIABLE result=-1 failures=8."), 1);
  // The connection itself is unharmed: lane 1 still works.
  EXPECT_TRUE(socket_peer_send(pair.client_peer, 1, "ok", 2, Socket_Delivery::RELIABLE));
  Pump pump;
  EXPECT_TRUE(pump.run({pair.client, pair.server}, [&] { return pump.count(pair.server, Socket_Event_Type::RECEIVE) == 1; }));
}

TEST_F(Socket_Test, GracefulDisconnectCarriesItsCodeToBothSides) {
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  // A reliable message queued before the close still arrives first.
  ASSERT_TRUE(socket_peer_send(pair.client_peer, 1, "last words", 10, Socket_Delivery::RELIABLE));
  // The close waits for queued reliable data, so the state is DISCONNECTING and not yet
  // DISCONNECTED. The code travels to the far side and also comes back in the local event.
  socket_peer_disconnect(pair.client_peer, 0x1234ABCD);
  EXPECT_EQ(pair.client_peer->state, Socket_Peer_State::DISCONNECTING);
  Pump pump;
  ASSERT_TRUE(pump.run({pair.client, pair.server}, [&] {
    return pump.count(pair.server, Socket_Event_Type::DISCONNECT) == 1 &&
           pump.count(pair.client, Socket_Event_Type::DISCONNECT) == 1;
  }));
  // far and near point into pump.events. Another run could add events and move that storage, so
  // the hosts are serviced directly further down while these pointers are still in use.
  const Host_Event* far = pump.first(pair.server, Socket_Event_Type::DISCONNECT);
  const Host_Event* near = pump.first(pair.client, Socket_Event_Type::DISCONNECT);
  EXPECT_EQ(far->event.data, 0x1234ABCDu);
  EXPECT_EQ(near->event.data, 0x1234ABCDu);
  EXPECT_EQ(near->event.peer, pair.client_peer);
  // Both records were freed once their DISCONNECT had been seen and the host serviced again.
  Socket_Event e;
  socket_host_service(pair.client, &e, 0);
  socket_host_service(pair.server, &e, 0);
  EXPECT_EQ(pair.client->peers.size(), 0u);
  EXPECT_EQ(pair.server->peers.size(), 0u);
  ASSERT_EQ(pump.count(pair.server, Socket_Event_Type::RECEIVE), 1);
  // Events are stored in the order they were seen, so a lower address in the same array means an
  // earlier event: the message came before the close.
  EXPECT_LT(pump.first(pair.server, Socket_Event_Type::RECEIVE), far);
  // The far side was closed on purpose: an information line, not a warning.
  EXPECT_EQ(log_count("state=ClosedByPeer reason=1000"), 1);
  // The code is logged as lower-case hex, 0x1234ABCD becoming 1234abcd.
  EXPECT_EQ(log_count("debug='QRL:1234abcd'"), 1);
  EXPECT_EQ(log_count("[Warning]"), 0);
  EXPECT_EQ(pair.server->stats.disconnect_events, 1u);
  EXPECT_EQ(pair.client->stats.disconnect_events, 1u);
}

TEST_F(Socket_Test, DisconnectNowRaisesNoLocalEventAndTheFarSideGetsTheCode) {
  Connected_Pair pair = connect_pair();
  ASSERT_NE(pair.server_peer, nullptr);
  // Unlike the graceful close, this one does not wait for an answer: the state is DISCONNECTED on
  // return, and the caller is expected to know the peer is gone because no event will say so.
  socket_peer_disconnect_now(pair.client_peer, 77);
  EXPECT_EQ(pair.client_peer->state, Socket_Peer_State::DISCONNECTED);
  EXPECT_EQ(pair.client->peers.size(), 1u);  // kept until the next service call
  // The record can still be read here, but its state already refuses sends.
  EXPECT_FALSE(socket_peer_send(pair.client_peer, 0, "x", 1, Socket_Delivery::RELIABLE));
  Pump pump;
  ASSERT_TRUE(pump.run({pair.client, pair.server}, [&] { return pump.count(pair.server, Socket_Event_Type::DISCONNECT) == 1; }));
  // The far side has its event by now; 100 ms more give a wrong local one time to show, and these
  // service calls also free the client's record.
  pump.run({pair.client, pair.server}, [] { return false; }, 100);
  EXPECT_EQ(pump.count(pair.client, Socket_Event_Type::DISCONNECT), 0);
  // A Pump keeps its events from one run to the next, so the server's event from the first run is
  // still found here.
  EXPECT_EQ(pump.first(pair.server, Socket_Event_Type::DISCONNECT)->event.data, 77u);
  EXPECT_EQ(pair.client->peers.size(), 0u);
  EXPECT_EQ(pair.server->peers.size(), 0u);
}

TEST_F(Socket_Test, TheFarSideGoingSilentEndsThePeerAsAProblem) {
  u16 port = 0;
  Socket_Host* server = make_server(4, 2, &port);
  ASSERT_NE(server, nullptr);
  // The relay sits between the hosts so that the wire can be cut while both of them stay open.
  // Nothing crosses unless relay.pump() is called, which is why it is handed to each run as the
  // extra step.
  Udp_Relay relay(port);
  Connected_Pair pair = connect_pair(2, 2, relay.port(), server, [&] { relay.pump(); });
  ASSERT_NE(pair.server_peer, nullptr);
  // Shorten ENet's time-out so the test stays quick, then cut the wire.
  enet_peer_timeout(pair.client_peer->backend->enet, 2, 50, 200);
  relay.drop_all = true;
  // ENet's time-out runs on reliable data that has not been acknowledged, so this send starts the
  // clock at once.
  ASSERT_TRUE(socket_peer_send(pair.client_peer, 0, "x", 1, Socket_Delivery::RELIABLE));
  Pump pump;
  ASSERT_TRUE(pump.run({pair.client}, [&] { return pump.count(pair.client, Socket_Event_Type::DISCONNECT) == 1; }, 3000,
                       [&] { relay.pump(); }));
  // Nothing came from the far side, so there is no code to report and the event carries 0.
  EXPECT_EQ(pump.first(pair.client, Socket_Event_Type::DISCONNECT)->event.data, 0u);
  EXPECT_EQ(log_count("[Warning] [Network] ENet connection ended"), 1);
  EXPECT_EQ(log_count("state=ProblemDetectedLocally reason=0"), 1);
}

TEST_F(Socket_Test, TheThirtyThirdPeerOfAThirtyTwoPeerHostIsRefused) {
  u16 port = 0;
  Socket_Host* server = make_server(32, 2, &port);
  ASSERT_NE(server, nullptr);
  // One client host holds all 33 outgoing connections, so the server sees them coming from a
  // single address and its limit per address applies to them together.
  Socket_Host* clients = socket_host_create_client(33, 2, 0, 0);
  Pump pump;
  // In batches one address may have in its handshake at once.
  for (int connected = 0; connected < 33;) {
    // The last batch is cut to what remains, so exactly 33 attempts are made whatever the limit
    // per address is.
    int batch = static_cast<int>(std::min<s64>(ENET_UNAUTHENTICATED_PEERS_PER_ADDRESS, 33 - connected));
    for (int i = 0; i < batch; ++i) ASSERT_NE(socket_host_connect(clients, Socket_Address{"127.0.0.1", port}, 2, 0), nullptr);
    connected += batch;
    // Each attempt ends on the client as a CONNECT or a DISCONNECT. The Pump lives outside the
    // loop, so the sum covers all batches so far, and the next batch starts only when no handshake
    // is open. The final 33 is 32 accepted and 1 refused.
    ASSERT_TRUE(pump.run({clients, server}, [&] {
      return pump.count(clients, Socket_Event_Type::CONNECT) + pump.count(clients, Socket_Event_Type::DISCONNECT) == connected;
    }));
  }
  EXPECT_EQ(pump.count(clients, Socket_Event_Type::DISCONNECT), 1);
  pump.run({clients, server}, [] { return false; }, 50);
  EXPECT_EQ(pump.count(server, Socket_Event_Type::CONNECT), 32);
  // The refused attempt was never announced on the server, so it must not raise a DISCONNECT there
  // either.
  EXPECT_EQ(pump.count(server, Socket_Event_Type::DISCONNECT), 0);
  EXPECT_EQ(server->peers.size(), 32u);
  EXPECT_EQ(log_count("because the host peer limit 32 was reached;"), 1);
}

// The published peer limit is the one the host takes: one more is refused as a bad argument.
TEST_F(Socket_Test, AHostTakesExactlyThePublishedPeerLimit) {
  Socket_Host* largest = socket_host_create_client(SOCKET_HOST_MAX_PEERS, 2, 0, 0);
  EXPECT_NE(largest, nullptr);
  socket_host_destroy(largest);
  // A successful call need not clear errno, so it is zeroed first; EINVAL must then come from the
  // call below.
  errno = 0;
  EXPECT_EQ(socket_host_create_client(SOCKET_HOST_MAX_PEERS + 1, 2, 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Socket_Test, ClosingAConnectionThatNeverCameUpDeliversItsCodeLocally) {
  u16 port = 0;
  Socket_Host* server = make_server(4, 2, &port);  // listening, but never serviced: no answer
  ASSERT_NE(server, nullptr);
  Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
  Socket_Peer* peer = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
  ASSERT_NE(peer, nullptr);
  // No connection exists yet, so there is no far side to wait for: the peer skips DISCONNECTING,
  // and the event is left for the next service call.
  socket_peer_disconnect(peer, 0xABCD0001);
  EXPECT_EQ(peer->state, Socket_Peer_State::DISCONNECTED);
  Socket_Event e;
  ASSERT_EQ(socket_host_service(client, &e, 0), 1);
  EXPECT_EQ(e.type, Socket_Event_Type::DISCONNECT);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.data, 0xABCD0001u);
  // The event is delivered once. This second call frees the record, so neither peer nor e.peer may
  // be read after it.
  EXPECT_EQ(socket_host_service(client, &e, 0), 0);
  EXPECT_EQ(client->peers.size(), 0u);
}

// Clients may leave from any loopback address; the server sees each connection from its own.
TEST_F(Socket_Test, AClientBoundToALocalAddressConnectsFromIt) {
  u16 port = 0;
  Socket_Host* server = make_server(32, 2, &port);
  ASSERT_NE(server, nullptr);
  const struct {
    const char* local;
    bool created;
  } rows[] = {{"127.0.0.2", true}, {"127.0.0.3", true}, {"", false}, {"192.0.2.1", false} /* not this machine's */};
  // The server is shared by all rows while the client and the Pump are new in each, so a CONNECT
  // from an earlier row is not counted again.
  for (const auto& row : rows) {
    errno = 0;
    Socket_Host* client = socket_host_create_client_at(row.local, 1, 2);
    EXPECT_EQ(client != nullptr, row.created) << row.local;
    if (!client) {
      EXPECT_NE(errno, 0) << row.local;
      continue;
    }
    ASSERT_NE(socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0), nullptr);
    Pump pump;
    ASSERT_TRUE(pump.run({client, server}, [&] {
      return pump.count(client, Socket_Event_Type::CONNECT) == 1 && pump.count(server, Socket_Event_Type::CONNECT) == 1;
    })) << row.local;
    EXPECT_EQ(socket_peer_ip(pump.first(server, Socket_Event_Type::CONNECT)->event.peer), row.local);
    socket_host_destroy(client);
  }
  socket_host_destroy(server);
}

// Servers bound to their own loopback address share one port; each client reaches the one it
// names, and a second bind of a taken address reports the system's reason.
TEST_F(Socket_Test, ServersAtTheirOwnAddressesShareOnePort) {
  Socket_Host* first = nullptr;
  Socket_Host* second = nullptr;
  u16 port = 0;
  for (int attempt = 0; attempt < 20 && !second; ++attempt) {
    socket_host_destroy(first);
    port = free_loopback_udp_port();
    first = socket_host_create_server_at("127.0.0.1", port, 4, 2);
    second = first ? socket_host_create_server_at("127.0.0.2", port, 4, 2) : nullptr;
  }
  ASSERT_NE(second, nullptr) << "no port was free on both 127.0.0.1 and 127.0.0.2";

  errno = 0;
  // The arguments are valid here and only the bind fails, so errno is EADDRINUSE, kept apart from
  // the EINVAL of the malformed ones below.
  EXPECT_EQ(socket_host_create_server_at("127.0.0.2", port, 4, 2), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  // Only a full dotted IPv4 address is taken: a host name, three parts, a part above 255 and an
  // IPv6 address are each refused as bad arguments.
  for (const char* text : {"", "localhost", "127.0.0", "127.0.0.256", "::1"}) {
    errno = 0;
    EXPECT_EQ(socket_host_create_server_at(text, port, 4, 2), nullptr) << text;
    EXPECT_EQ(errno, EINVAL) << text;
  }
  errno = 0;
  // Port 0, which sockets commonly use to ask the system for a free port, is refused here: a
  // server has to name its port.
  EXPECT_EQ(socket_host_create_server_at("127.0.0.3", 0, 4, 2), nullptr);
  EXPECT_EQ(errno, EINVAL);

  for (Socket_Host* server : {first, second}) {
    const std::string address = server == first ? "127.0.0.1" : "127.0.0.2";
    Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
    ASSERT_NE(client, nullptr);
    Socket_Peer* peer = socket_host_connect(client, Socket_Address{address, port}, 2, 0);
    ASSERT_NE(peer, nullptr);
    const char hello[] = "which";
    Pump pump;
    bool sent = false;
    // All three hosts are serviced, so a message that reached the wrong server would be seen. The
    // send sits inside the condition because a peer refuses sends until its CONNECT, and sent
    // makes sure that only one goes out.
    ASSERT_TRUE(pump.run({client, first, second},
                         [&] {
                           if (!sent && pump.count(client, Socket_Event_Type::CONNECT) == 1)
                             sent = socket_peer_send(peer, 0, hello, sizeof hello, Socket_Delivery::RELIABLE);
                           return pump.count(server, Socket_Event_Type::RECEIVE) == 1;
                         }))
        << address;
    EXPECT_EQ(socket_peer_ip(peer), address);
    Socket_Host* other = server == first ? second : first;
    EXPECT_EQ(pump.count(other, Socket_Event_Type::CONNECT), 0) << address;
    EXPECT_EQ(pump.count(other, Socket_Event_Type::RECEIVE), 0) << address;
    socket_host_destroy(client);
  }
  socket_host_destroy(first);
  socket_host_destroy(second);
}
