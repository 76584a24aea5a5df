// Encryption as seen from outside: a relay between client and server shows the datagrams, and
// alters them, to prove that payloads never cross in the clear and that altered ones are dropped.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/socket/socket_enet.h"
#include "socket_test_support.h"

namespace {

// The relay is held by pointer so that its address stays the same when the struct is returned or
// moved; callables that pump it keep that raw address. The hosts are plain pointers and are not
// destroyed with the struct.
struct Relayed_Pair {
  u16 port = 0;
  Socket_Host* server = nullptr;
  std::unique_ptr<Udp_Relay> relay;
  Connected_Pair pair;
};

// Works in two ways. Without a client it runs the whole handshake through the relay and returns a
// connected pair. With one it only starts connecting: server_peer is not filled in, and the caller
// must pump the hosts and the relay. A caller passing its own server must pass that server's port
// too, since the relay forwards to it.
Relayed_Pair relayed_pair(Socket_Host* server = nullptr, u16 port = 0, Socket_Host* client = nullptr) {
  Relayed_Pair r;
  r.port = port;
  // make_server writes the chosen port into r.port, so this has to come before the relay is built
  // from it.
  r.server = server ? server : make_server(4, 2, &r.port);
  r.relay = std::make_unique<Udp_Relay>(r.port);
  Udp_Relay* relay = r.relay.get();
  if (!client) {
    r.pair = connect_pair(2, 2, relay->port(), r.server, [relay] { relay->pump(); });
    return r;
  }
  r.pair.server = r.server;
  r.pair.client = client;
  r.pair.client_peer = socket_host_connect(client, Socket_Address{"127.0.0.1", relay->port()}, 2, 0);
  return r;
}

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

}  // namespace

TEST_F(Socket_Test, NoPayloadCrossesTheWireInTheClear) {
  Relayed_Pair r = relayed_pair();
  ASSERT_NE(r.pair.server_peer, nullptr);
  const std::string secret = "LOGIN password=correct-horse-battery-staple token=0123456789abcdef";
  struct Row {
    const char* name;
    Socket_Delivery delivery;
    u8 lane;
    s64 repeat;  // large messages travel in fragments: the secret repeated across them
  } rows[] = {
      {"reliable", Socket_Delivery::RELIABLE, 0, 1},
      {"sequenced", Socket_Delivery::UNRELIABLE_SEQUENCED, 1, 1},
      {"unsequenced", Socket_Delivery::UNSEQUENCED, 1, 1},
      {"fragmented_reliable", Socket_Delivery::RELIABLE, 1, 200},
  };
  for (const Row& row : rows) {
    std::string message;
    for (s64 i = 0; i < row.repeat; ++i) message += secret;
    // Drops the handshake and the earlier rows, so the size check below counts this row's
    // datagrams only.
    r.relay->captured.clear();
    ASSERT_TRUE(socket_peer_send(r.pair.client_peer, row.lane, message.data(), static_cast<s64>(message.size()), row.delivery));
    ASSERT_TRUE(socket_peer_send(r.pair.server_peer, row.lane, message.data(), static_cast<s64>(message.size()), row.delivery));
    Pump pump;
    ASSERT_TRUE(pump.run({r.pair.client, r.server},
                         [&] {
                           return pump.count(r.server, Socket_Event_Type::RECEIVE) == 1 &&
                                  pump.count(r.pair.client, Socket_Event_Type::RECEIVE) == 1;
                         },
                         2000, [&] { r.relay->pump(); }))
        << row.name;
    EXPECT_EQ(pump.payloads[static_cast<size_t>(pump.first(r.server, Socket_Event_Type::RECEIVE) - pump.events.data())], message);
    // The relay did see the traffic, in both directions ...
    s64 payload_bytes = 0;
    // Without this check the search below would also pass on an empty capture. Sealing and headers
    // only add bytes, so two directions of the 66-byte secret need at least 132, and of the
    // 200-fold message at least 26400.
    for (const std::string& d : r.relay->captured) payload_bytes += static_cast<s64>(d.size());
    EXPECT_GE(payload_bytes, 2 * static_cast<s64>(message.size())) << row.name;
    // ... but never a recognisable piece of it.
    for (const std::string& d : r.relay->captured) {
      // Short pieces are searched for instead of the whole secret, because a fragment boundary may
      // cut through any one copy of it.
      EXPECT_FALSE(contains(d, "password=")) << row.name;
      EXPECT_FALSE(contains(d, "battery")) << row.name;
      EXPECT_FALSE(contains(d, "0123456789abcdef")) << row.name;
    }
  }
}

TEST_F(Socket_Test, AlteredDatagramsAreDroppedAndCountedAndTooManyEndThePeer) {
  Relayed_Pair r = relayed_pair();
  ASSERT_NE(r.pair.server_peer, nullptr);
  const std::string message(200, 'm');
  // Flip the last byte (the authentication tag) of the next datagrams that carry a message.
  s64 to_alter = 0;
  // Runs on each datagram bound for the server; returning true sends it on, altered or not. Only
  // datagrams longer than the message can be carrying it, so acknowledgements and other small
  // traffic pass untouched and do not use up to_alter.
  r.relay->alter_to_server = [&](std::string& d) {
    if (to_alter > 0 && d.size() > message.size()) {
      --to_alter;
      d.back() = static_cast<char>(d.back() ^ 0x01);
    }
    return true;
  };
  // Sent UNSEQUENCED because such a message is not sent again: once altered it is lost, and the
  // count stays at 0. The altered case therefore uses up its whole ms, while an intact message
  // ends the run early.
  auto send_and_pump = [&](s64 ms) {
    EXPECT_TRUE(socket_peer_send(r.pair.client_peer, 0, message.data(), 200, Socket_Delivery::UNSEQUENCED));
    Pump pump;
    pump.run({r.pair.client, r.server}, [&] { return pump.count(r.server, Socket_Event_Type::RECEIVE) == 1; }, ms,
             [&] { r.relay->pump(); });
    return pump;
  };
  to_alter = 1;
  Pump altered = send_and_pump(150);
  EXPECT_EQ(altered.count(r.server, Socket_Event_Type::RECEIVE), 0);
  EXPECT_EQ(socket_peer_authentication_failures(r.pair.server_peer), 1u);
  EXPECT_EQ(log_count("ENet dropped a message that failed authentication"), 1);
  // One failure does not harm the connection: the next untouched message is still delivered.
  Pump intact = send_and_pump(2000);
  ASSERT_EQ(intact.count(r.server, Socket_Event_Type::RECEIVE), 1);
  EXPECT_EQ(intact.payloads[0], message);
  // Three more, one datagram each: the limit is reached and the server ends the connection.
  Pump ended;
  // Alterations are armed one at a time and each is waited for before the next. The first failure
  // was counted above, so the host's total goes to 2, 3 and 4 for i = 0, 1 and 2. The intact
  // message in between did not set the count back.
  for (int i = 0; i < 3; ++i) {
    to_alter = 1;
    EXPECT_TRUE(socket_peer_send(r.pair.client_peer, 0, message.data(), 200, Socket_Delivery::UNSEQUENCED));
    ended.run({r.pair.client, r.server}, [&] { return r.server->backend->authentication_failures == 2u + i; },
              500, [&] { r.relay->pump(); });
  }
  ASSERT_TRUE(ended.run({r.pair.client, r.server},
                        [&] {
                          return ended.count(r.server, Socket_Event_Type::DISCONNECT) == 1 &&
                                 ended.count(r.pair.client, Socket_Event_Type::DISCONNECT) == 1;
                        },
                        2000, [&] { r.relay->pump(); }));
  // ended collected all four runs since the last intact message, so this covers each of the three
  // altered ones.
  EXPECT_EQ(ended.count(r.server, Socket_Event_Type::RECEIVE), 0);
  EXPECT_EQ(log_count("after 4 messages failed authentication."), 1);
}

TEST_F(Socket_Test, AReplayedDatagramIsNotDeliveredTwice) {
  Relayed_Pair r = relayed_pair();
  ASSERT_NE(r.pair.server_peer, nullptr);
  // The first message-carrying datagram is sent to the server a second time.
  Udp_Relay* relay = r.relay.get();
  s64 replays = 0;
  // relay->pump() appends what it forwards to captured, so only the entries from before onwards
  // are new. The size test of 100 separates the 150-byte message from small control datagrams, and
  // replays limits this to one copy.
  auto pump_with_replay = [&] {
    size_t before = relay->captured.size();
    relay->pump();
    for (size_t i = before; i < relay->captured.size(); ++i) {
      if (relay->captured[i].size() > 100 && replays == 0) {
        ++replays;
        relay->replay_to_server(relay->captured[i]);
      }
    }
  };
  const std::string message(150, 'u');
  ASSERT_TRUE(socket_peer_send(r.pair.client_peer, 1, message.data(), 150, Socket_Delivery::UNSEQUENCED));
  Pump pump;
  // Runs for the full 150 ms instead of stopping at the first RECEIVE, so that a second delivery
  // would have time to appear.
  pump.run({r.pair.client, r.server}, [] { return false; }, 150, pump_with_replay);
  EXPECT_EQ(replays, 1);
  EXPECT_EQ(pump.count(r.server, Socket_Event_Type::RECEIVE), 1);
}

TEST_F(Socket_Test, APinnedClientAcceptsOnlyThePinnedServer) {
  // A seed is 64 hex digits, or 32 bytes; the two different seeds give two different key pairs.
  Socket_Identity identity;
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '7'), &identity));
  Socket_Identity other;
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '8'), &other));
  EXPECT_FALSE(socket_identity_from_seed_hex("not hex", &other));
  u8 pinned[32];
  // The pin goes through its hex form and back, so this also checks that writing and reading a
  // public key agree.
  ASSERT_TRUE(socket_public_key_from_hex(socket_public_key_hex(identity.public_key), pinned));
  struct Row {
    const char* name;
    const Socket_Identity* server_identity;
    bool connects;
    const char* warning;
  } rows[] = {
      {"matching_identity", &identity, true, nullptr},
      {"other_identity", &other, false, "because its identity is not the pinned key."},
      {"no_identity", nullptr, false, "because it presented no identity."},
  };
  for (const Row& row : rows) {
    u16 port = 0;
    Socket_Host* server = make_server(4, 2, &port);
    ASSERT_NE(server, nullptr);
    if (row.server_identity) socket_host_set_identity(server, *row.server_identity);
    Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
    socket_host_pin_server_key(client, pinned);
    Socket_Peer* peer = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
    Pump pump;
    // The client's attempt ends in exactly one of the two events, whichever the row expects, so a
    // wrong outcome ends the wait at once and fails in the checks below.
    ASSERT_TRUE(pump.run({client, server}, [&] {
      return pump.count(client, Socket_Event_Type::CONNECT) + pump.count(client, Socket_Event_Type::DISCONNECT) == 1;
    })) << row.name;
    EXPECT_EQ(pump.count(client, Socket_Event_Type::CONNECT), row.connects ? 1 : 0) << row.name;
    const Host_Event* outcome = pump.first(client, row.connects ? Socket_Event_Type::CONNECT : Socket_Event_Type::DISCONNECT);
    ASSERT_NE(outcome, nullptr) << row.name;
    EXPECT_EQ(outcome->event.peer, peer) << row.name;
    if (row.warning) {
      // Each warning text belongs to a single row, so the count of 1 holds without clearing the
      // log between rows.
      EXPECT_EQ(log_count(row.warning), 1) << row.name;
    }
    // The server never announces a client that was refused.
    pump.run({client, server}, [] { return false; }, 30);
    // In the matching row the wait above watched only the client, so the extra 30 ms also let the
    // server finish its side and raise its CONNECT.
    EXPECT_EQ(pump.count(server, Socket_Event_Type::CONNECT), row.connects ? 1 : 0) << row.name;
    EXPECT_EQ(pump.count(server, Socket_Event_Type::DISCONNECT), 0) << row.name;
    socket_host_destroy(client);
    socket_host_destroy(server);
  }
}

TEST_F(Socket_Test, AClientWithoutTheLayerNeverBecomesAPeer) {
  u16 port = 0;
  Socket_Host* server = make_server(4, 2, &port);
  ASSERT_NE(server, nullptr);
  // A bare ENet host that knows nothing of the key exchange. At ENet's level its connection
  // succeeds; the layer above must still not announce it.
  ENetHost* raw = enet_host_create(nullptr, 1, 2, 0, 0);
  ENetAddress address;
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = port;
  ENetPeer* raw_peer = enet_host_connect(raw, &address, 2, 0);
  bool sent = false;
  Pump pump;
  // Pump services only Socket_Host objects, so the raw host is driven from the extra step on each
  // pass. The run always lasts 200 ms, because the point is that nothing happens.
  pump.run({server}, [] { return false; }, 200, [&] {
    ENetEvent e;
    while (enet_host_service(raw, &e, 0) > 0) {
      // ENet hands a received packet to the caller, who has to destroy it.
      if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
    }
    if (!sent && raw_peer->state == ENET_PEER_STATE_CONNECTED) {
      const char text[] = "plain text that claims to be a message";
      // Two messages, so the failure count below must be exactly 2. It is read from the host, as
      // no peer was ever announced to read it from.
      for (int i = 0; i < 2; ++i) enet_peer_send(raw_peer, 0, enet_packet_create(text, sizeof text, ENET_PACKET_FLAG_RELIABLE));
      sent = true;
    }
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(pump.events.size(), 0u);
  EXPECT_EQ(server->backend->authentication_failures, 2u);
  enet_host_destroy(raw);
}

TEST_F(Socket_Test, ConnectionsSealWithTheFastestCipherBothEndsOffer) {
  u8 available = socket_ciphers_available();
  struct Row {
    const char* name;
    u8 client;
    u8 server;
    u8 agreed;
  } rows[] = {
      {"both_offer_aes", SOCKET_CIPHERS_KNOWN, SOCKET_CIPHERS_KNOWN, SOCKET_CIPHER_AES256_GCM},
      {"client_without_aes", SOCKET_CIPHER_CHACHA20_POLY1305, SOCKET_CIPHERS_KNOWN, SOCKET_CIPHER_CHACHA20_POLY1305},
      {"server_without_aes", SOCKET_CIPHERS_KNOWN, SOCKET_CIPHER_CHACHA20_POLY1305, SOCKET_CIPHER_CHACHA20_POLY1305},
  };
  for (const Row& row : rows) {
    // Skips a row when either end would need a cipher this processor lacks. Each row gives
    // SOCKET_CIPHERS_KNOWN to at least one end, so without AES support none of them runs here.
    if ((row.client | row.server) & ~available) continue;  // this processor cannot play that end
    u16 port = 0;
    Socket_Host* server = make_server(4, 2, &port);
    ASSERT_NE(server, nullptr) << row.name;
    // Both overrides come before the connect and the first service call, as the offer and the
    // choice are made during the handshake.
    server->backend->ciphers = row.server;
    Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
    client->backend->ciphers = row.client;
    Socket_Peer* to_server = socket_host_connect(client, Socket_Address{"127.0.0.1", port}, 2, 0);
    Pump pump;
    ASSERT_TRUE(pump.run({client, server}, [&] {
      return pump.count(client, Socket_Event_Type::CONNECT) == 1 && pump.count(server, Socket_Event_Type::CONNECT) == 1;
    })) << row.name;
    // The server's record of the connection is created by the handshake, so its CONNECT event is
    // where the test gets hold of it.
    Socket_Peer* to_client = pump.first(server, Socket_Event_Type::CONNECT)->event.peer;
    EXPECT_EQ(to_server->backend->session.cipher, row.agreed) << row.name;
    EXPECT_EQ(to_client->backend->session.cipher, row.agreed) << row.name;
    // Both directions carry messages under it.
    const std::string up(900, 'u');
    const std::string down(700, 'd');
    ASSERT_TRUE(socket_peer_send(to_server, 1, up.data(), static_cast<s64>(up.size()), Socket_Delivery::RELIABLE));
    ASSERT_TRUE(socket_peer_send(to_client, 0, down.data(), static_cast<s64>(down.size()), Socket_Delivery::UNSEQUENCED));
    Pump traffic;
    ASSERT_TRUE(traffic.run({client, server}, [&] {
      return traffic.count(client, Socket_Event_Type::RECEIVE) == 1 && traffic.count(server, Socket_Event_Type::RECEIVE) == 1;
    })) << row.name;
    // The two messages may arrive in either order, so each payload is matched by the host that
    // received it: up at the server, down at the client.
    for (size_t i = 0; i < traffic.events.size(); ++i) {
      EXPECT_EQ(traffic.payloads[i], traffic.events[i].host == server ? up : down) << row.name;
    }
    EXPECT_EQ(to_client->backend->authentication_failures + to_server->backend->authentication_failures, 0u) << row.name;
    socket_host_destroy(client);
    socket_host_destroy(server);
  }
}

// A relay strikes AES-256-GCM from the client's offer. A server with an identity signed the offer
// it saw, so the client refuses its hello; one without is caught by the client's finish.
TEST_F(Socket_Test, AnOfferAlteredOnTheWayIsRefused) {
  if (socket_ciphers_available() != SOCKET_CIPHERS_KNOWN) GTEST_SKIP() << "only one cipher here: nothing to strike";
  Socket_Identity identity;
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '5'), &identity));
  struct Row {
    const char* name;
    bool server_identity;
    const char* warning;
  } rows[] = {
      {"signed", true, "because its key exchange signature is invalid."},
      {"unsigned", false, "because its cipher offer was altered on the way."},
  };
  for (const Row& row : rows) {
    u16 port = 0;
    Socket_Host* server = make_server(4, 2, &port);
    ASSERT_NE(server, nullptr) << row.name;
    if (row.server_identity) socket_host_set_identity(server, identity);
    Socket_Host* client = socket_host_create_client(1, 2, 0, 0);
    // The connection has only been started and the relay not yet pumped, so the hook below is in
    // place before any datagram can pass.
    Relayed_Pair r = relayed_pair(server, port, client);
    // The hello is the datagram carrying the client's key; the offer is the byte after it.
    const u8* key = r.pair.client_peer->backend->session.ephemeral_public;
    bool altered = false;
    r.relay->alter_to_server = [&](std::string& d) {
      // While the buffer holds only zeros there is no key to look for, and a run of zero bytes
      // could match in the wrong place. After one alteration everything passes unchanged.
      if (altered || std::all_of(key, key + 32, [](u8 b) { return b == 0; })) return true;
      size_t at = d.find(std::string(reinterpret_cast<const char*>(key), 32));
      // The offer is the byte at at + 32, so the datagram must reach beyond the key before that
      // byte may be read or written.
      if (at != std::string::npos && at + 32 < d.size()) {
        // Confirms that the byte found really is the full offer before it is replaced by
        // ChaCha20-Poly1305 alone.
        EXPECT_EQ(static_cast<u8>(d[at + 32]), SOCKET_CIPHERS_KNOWN) << row.name;
        d[at + 32] = static_cast<char>(SOCKET_CIPHER_CHACHA20_POLY1305);
        altered = true;
      }
      return true;
    };
    Pump pump;
    // Both rows end with a DISCONNECT on the client, though different ends notice: the client
    // itself when the hello is signed, the server through the client's finish when it is not. The
    // log text tells them apart.
    ASSERT_TRUE(pump.run({client, server}, [&] { return pump.count(client, Socket_Event_Type::DISCONNECT) == 1; }, 2000,
                         [&] { r.relay->pump(); }))
        << row.name;
    EXPECT_TRUE(altered) << row.name;
    EXPECT_EQ(log_count(row.warning), 1) << row.name;
    pump.run({client, server}, [] { return false; }, 30, [&] { r.relay->pump(); });
    // Even in the unsigned row, where the exchange gets as far as the finish, the server must not
    // have announced the client.
    EXPECT_EQ(pump.count(server, Socket_Event_Type::CONNECT), 0) << row.name;
    socket_host_destroy(client);
    socket_host_destroy(server);
  }
}
