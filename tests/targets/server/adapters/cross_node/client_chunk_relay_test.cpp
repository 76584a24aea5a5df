// The chunk relay on both sides, in this process: this node is "a"; "b" and "c" are peer records
// whose sends are recorded, and relay messages from them are built here byte by byte from the
// wire layout. Chunks and units are real; the owner lookup and the client sends are recorded.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "game/simulation/simulation_fixture.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "support/fake_clock.h"
#include "support/node_peer_fixture.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cross_node/client_chunk_relay.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/runtime_state.h"

namespace client_chunk_relay_test {

using Bytes = std::vector<u8>;

// The client's connection: a record with no transport behind it (the sends are recorded).
Socket_Peer client_peer;
// The address is only compared and passed along: the session lookup returns it, the client-send
// recorders ignore it, and the disconnect recorder stores it for an equality check.
Socket_Peer* const PEER = &client_peer;
// A made-up address shared by b and c. No object lives there, so nothing may read through it;
// messages to either node are recorded by the send_to_node replacement, which identifies the node
// by its id.
Socket_Peer* const NODE_PEER = reinterpret_cast<Socket_Peer*>(std::uintptr_t{0x6200});
constexpr u64 PLAYER = 7;
constexpr u64 OTHER = 8;
// These four are the first byte of a relay message on the wire. deliver() picks the receiver by
// them, so they have to equal the type values the relay itself writes and the transport dispatches
// on.
constexpr u8 SUBSCRIBE = 5;
constexpr u8 UNSUBSCRIBE = 6;
constexpr u8 RELAYED = 7;
constexpr u8 INVALIDATE = 8;

// Holds copies of the node id and the bytes, because the packet handed to send_to_node is only
// borrowed for the call and the node records are discarded in TearDown.
struct Node_Send {
  std::string node;
  Bytes bytes;
};

// The recorders and switches sit at namespace scope because the port functions are captureless
// lambdas and can reach no fixture member. They outlive each test, so SetUp has to clear them.
std::vector<Node_Send> node_sends;
std::vector<Bytes> client_sends;  // what the client received, relayed or reset
std::vector<Socket_Peer*> disconnected;
// A key missing from the map and a key mapped to an empty string look the same to the relay:
// owner_id returns an empty id, which means the chunk has no owner.
std::map<std::pair<s64, s64>, std::string> owners;
bool sessions = true;
bool authority = true;
// When set, the client sends return false but still record their bytes first, so client_sends
// holds attempts and not deliveries.
bool client_send_fails = false;

// Appends eight bytes, lowest first: 41 becomes 29 00 00 00 00 00 00 00 in hex. Signed coordinates
// are cast to u64 by the callers, so -3 goes out as FD followed by seven FF.
void put(Bytes& out, u64 value) {
  for (int i = 0; i < 8; i++) out.push_back(u8(value >> (8 * i)));
}
// The header shared by all four messages, 33 bytes in all: type at 0, player at 1, x at 9, y at
// 17, token at 25. SUBSCRIBE, UNSUBSCRIBE and INVALIDATE consist of nothing else.
Bytes route(u8 type, u64 player, chunk_key key, u64 token) {
  Bytes out{type};
  put(out, player);
  put(out, u64(key.x));
  put(out, u64(key.y));
  put(out, token);
  return out;
}
// Adds the payload size at offset 33 and the payload at 41, which is where unwrapped() starts
// reading. The declared size is a separate argument so that a test can make it disagree with the
// bytes that follow.
Bytes relayed(u64 player, chunk_key key, u64 token, const Bytes& message, s64 declared) {
  Bytes out = route(RELAYED, player, key, token);
  put(out, u64(declared));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}
Bytes relayed(u64 player, chunk_key key, u64 token, const Bytes& message) {
  return relayed(player, key, token, message, s64(message.size()));
}
// The snapshot end names its chunk a second time inside the payload, in 17 bytes: type, x, y. The
// receiver can therefore find an end whose chunk differs from the one in the relay header.
Bytes end_message(chunk_key key) {
  Bytes out{u8(PACKET_TYPE::CHUNK_SNAPSHOT_END)};
  put(out, u64(key.x));
  put(out, u64(key.y));
  return out;
}
// Copies only up to writehead; the buffer's remaining capacity is not part of the message.
Bytes bytes_of(const Packet& packet) { return Bytes(packet.buffer, packet.buffer + packet.writehead); }
Bytes suspended_message(chunk_key key) { return bytes_of(pack_rpc_chunk_suspended(vec2l{key.x, key.y})); }

// The client message inside a recorded CLIENT_CHUNK_PACKET.
Bytes unwrapped(const Bytes& packet) { return Bytes(packet.begin() + 41, packet.end()); }
// The reverse of put() at offset 25, which is the type byte plus three eight-byte fields. Each
// byte is widened to u64 before the shift, because a u8 would be promoted to int and shifts of 32
// and more would be undefined.
u64 token_in(const Bytes& packet) {
  u64 token = 0;
  for (int i = 0; i < 8; i++) token |= u64(packet[25 + i]) << (8 * i);
  return token;
}

// Runs one node with both roles of the relay: as ingress it holds PLAYER's subscriptions, as
// authority it streams its chunks to b and c. Everything that would leave the process ends in
// node_sends or client_sends.
class Client_Chunk_Relay_Test : public Simulation_Test {
 protected:
  // Time moves only when a test advances it, so the one-second limits can be hit exactly. Starting
  // at 100 also makes a retry_at of 0.0 lie in the past, that is, due at the next check.
  Fake_Process_Clock clock{100.0};
  // These point into server_node_state.nodes, so a test changes a node's reachability by writing
  // its flags directly. They dangle once TearDown replaces that state.
  ServerNode* b = nullptr;
  ServerNode* c = nullptr;

  void SetUp() override {
    Simulation_Test::SetUp();
    server_node_table_reset();
    set_server_node_id("a");
    server_node_state.configured = true;
    b = add_node("b");
    c = add_node("c");
    node_sends.clear();
    client_sends.clear();
    disconnected.clear();
    owners.clear();
    sessions = true;
    authority = true;
    client_send_fails = false;
    // Installed before the individual port functions are assigned below; the later assignments
    // win, so the recorders stay in place whatever the installation sets.
    install_client_chunk_relay();
    // PEER is returned for any player, so PLAYER and OTHER would share one connection on the
    // ingress side.
    chunk_subscription_port.session_peer = [](u64) -> Socket_Peer* { return sessions ? PEER : nullptr; };
    chunk_subscription_port.send_chunk_suspended = [](Socket_Peer*, chunk_key key) {
      client_sends.push_back(suspended_message(key));
      return !client_send_fails;
    };
    // Messages to this node's client leave through its session transport.
    session_transport.send = [](Socket_Peer*, const void* data, s64 size) {
      client_sends.emplace_back(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
      return !client_send_fails;
    };
    chunk_subscription_port.disconnect_client = [](Socket_Peer* peer) { disconnected.push_back(peer); };
    chunk_subscription_port.authority_live = [] { return authority; };
    // Reports success for every send, so failing node links are not simulated here; a test makes a
    // node unreachable through its record's flags.
    client_chunk_relay_port.send_to_node = [](ServerNode* node, const Packet& packet) {
      node_sends.push_back({node->id, bytes_of(packet)});
      return true;
    };
    client_chunk_relay_port.owner_id = [](chunk_key key) {
      auto found = owners.find({key.x, key.y});
      return found == owners.end() ? std::string() : found->second;
    };
    // Starts from the default senders and replaces three, so the order of a snapshot is still
    // decided by the real code while its contents stay small enough to compare.
    Chunk_Snapshot_Senders s = default_chunk_snapshot_senders();
    // A creature's upsert stands in as three bytes naming it; it travels as any message does.
    s.send_init_entity = [](const Entity& e, Socket_Peer* peer) {
      // Entity 5 becomes 42 05 00, the id being cut to its low 16 bits. The same bytes show up in
      // client_sends for a local subscriber and wrapped in node_sends for a remote one.
      Packet p;
      packet_write(p, u8(0x42));
      packet_write(p, u16(u64(e.id)));
      return server_send_packet(peer, &p, 0);
    };
    s.send_chunk_snapshot_end = [](const Chunk& chunk, Socket_Peer* peer) { return send_chunk_snapshot_end(&chunk, peer); };
    s.flush_client_host = [] {};
    chunk_snapshot_senders = s;
  }
  void TearDown() override {
    // Subscriptions and relay state go first, while the recorders are still installed and the node
    // records still exist: ending a remote route sends an UNSUBSCRIBE, and the subscription
    // records point at nodes.
    reset_client_chunk_subscriptions(false);
    reset_client_chunk_relay();
    chunk_subscription_port = default_chunk_subscription_port();
    session_transport = default_session_transport();
    client_chunk_relay_port = default_client_chunk_relay_port();
    node_relay_port = default_node_relay_port();
    replication_audience_port = default_replication_audience_port();
    chunk_snapshot_senders = default_chunk_snapshot_senders();
    chunk_generation_ready_listener = nullptr;
    server_node_state = Server_Node_State{};
    clear_server_node_id();
    Simulation_Test::TearDown();
  }

  // All flags are set so that the node can stream at once. Clearing a single one, as a test does
  // with database_live, is enough to make the relay treat it as unavailable.
  static ServerNode* add_node(const std::string& id) {
    ServerNode node;
    node.id = id;
    node.peer = NODE_PEER;
    node.connected = true;
    node.stale = false;
    node.database_live = true;
    server_node_state.nodes.push_back(node);
    return &server_node_state.nodes.back();
  }
  static chunk_key key(s64 x, s64 y) { return make_chunk_key(x, y); }
  static void own(chunk_key k, const std::string& node) { owners[{k.x, k.y}] = node; }
  // Plays the transport's part: it starts the read position behind the type byte, because the
  // receivers begin with the player field, and calls the receiver for that type. A type other than
  // the four is ignored.
  static void deliver(ServerNode* from, const Bytes& bytes) {
    Packet packet;
    init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
    packet.readhead = 1;
    switch (bytes[0]) {
      case SUBSCRIBE: client_chunk_relay_receive_subscribe(from, packet); break;
      case UNSUBSCRIBE: client_chunk_relay_receive_unsubscribe(from, packet); break;
      case RELAYED: client_chunk_relay_receive_packet(from, packet); break;
      case INVALIDATE: client_chunk_relay_receive_invalidate(from, packet); break;
      default: break;
    }
  }
  // Looks up PLAYER's record only. A missing one yields a default record, so an expectation fails
  // with a message instead of dereferencing null. Otherwise the reference is to the live record:
  // copy the token out before a call that may route again.
  static const Chunk_Subscription& record(chunk_key k) {
    const Chunk_Subscription* found = client_chunk_subscription(PLAYER, k);
    static const Chunk_Subscription none{};
    return found ? *found : none;
  }
  // Subscribes PLAYER to a chunk of b and lets b complete the snapshot; the record is ACTIVE.
  void stream_from_b(chunk_key k) {
    // The owner has to be set before the subscribe, which looks it up at once. The end message
    // must carry the token just handed out, or it would be dropped and the record would stay
    // pending.
    own(k, "b");
    server_subscribe_client_chunk(PLAYER, k);
    deliver(b, relayed(PLAYER, k, record(k).token, end_message(k)));
  }
};

// Ingress routing: a chunk served here, one of a peer, re-subscription and unsubscription.
TEST_F(Client_Chunk_Relay_Test, IngressRoutesEachChunkToItsAuthority) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  add_cow(unit, 5, v2(100, 100));
  own(key(0, 0), "a");
  Captured_Log log(VERBOSE);
  server_subscribe_client_chunk(PLAYER, key(0, 0));
  // The first reset belongs to a record that was never routed. The second opens the snapshot
  // itself, just as the authority's stream to another node opens with one.
  ASSERT_EQ(client_sends.size(), 4u) << "reset, reset, cow, end";
  EXPECT_EQ(client_sends[0], suspended_message(key(0, 0)));
  EXPECT_EQ(client_sends[1], suspended_message(key(0, 0)));
  EXPECT_EQ(client_sends[2][0], 0x42);
  EXPECT_EQ(client_sends[3][0], u8(PACKET_TYPE::CHUNK_SNAPSHOT_END));
  EXPECT_EQ(record(key(0, 0)).state, Chunk_Subscription_State::ACTIVE);
  EXPECT_EQ(log.count_containing("chunk.subscription active player=7 key=(0, 0) authority=a."), 1u);
  EXPECT_TRUE(node_sends.empty());

  own(key(3, 0), "b");
  client_sends.clear();
  server_subscribe_client_chunk(PLAYER, key(3, 0));
  // Copied by value, since the re-subscription below replaces the token in the record and the old
  // one is needed to check the UNSUBSCRIBE.
  const u64 first = record(key(3, 0)).token;
  EXPECT_EQ(client_sends, std::vector<Bytes>{suspended_message(key(3, 0))}) << "never routed: the client is reset";
  EXPECT_EQ(record(key(3, 0)).authority_node, b);
  EXPECT_EQ(record(key(3, 0)).state, Chunk_Subscription_State::SNAPSHOT_PENDING);
  EXPECT_EQ(log.count_containing("chunk.subscription routed player=7 key=(3, 0) authority=b state=SNAPSHOT_PENDING."),
            1u);
  ASSERT_EQ(node_sends.size(), 1u);
  EXPECT_EQ(node_sends[0].node, "b");
  EXPECT_EQ(node_sends[0].bytes, route(SUBSCRIBE, PLAYER, key(3, 0), first));

  node_sends.clear();
  client_sends.clear();
  server_subscribe_client_chunk(PLAYER, key(3, 0));
  EXPECT_TRUE(node_sends.empty()) << "a subscribe within a second of the routing changes nothing";
  EXPECT_EQ(record(key(3, 0)).token, first);
  // Exactly 1000 ms is already enough: the limit is inclusive.
  clock.advance_ms(1000);
  server_subscribe_client_chunk(PLAYER, key(3, 0));
  const u64 second = record(key(3, 0)).token;
  EXPECT_NE(second, first);
  // Zero must not be handed out as a token, because the authority side ignores a SUBSCRIBE that
  // carries it.
  EXPECT_NE(second, 0u);
  // Chunks (0, 0) and (3, 0); routing again replaced the record's token and added no second
  // record.
  EXPECT_EQ(chunk_subscription_count(), 2);
  EXPECT_TRUE(client_sends.empty()) << "pending and routed before: no reset";
  ASSERT_EQ(node_sends.size(), 2u);
  // Both messages name the same player and chunk, so the token is what tells the authority which
  // route is ending and which begins.
  EXPECT_EQ(node_sends[0].bytes, route(UNSUBSCRIBE, PLAYER, key(3, 0), first)) << "the old route goes first";
  EXPECT_EQ(node_sends[1].bytes, route(SUBSCRIBE, PLAYER, key(3, 0), second));

  node_sends.clear();
  server_unsubscribe_client_chunk(PLAYER, key(3, 0));
  ASSERT_EQ(node_sends.size(), 1u);
  EXPECT_EQ(node_sends[0].bytes, route(UNSUBSCRIBE, PLAYER, key(3, 0), second));
  EXPECT_EQ(client_chunk_subscription(PLAYER, key(3, 0)), nullptr);

  // An owner whose record cannot stream leaves the record pending, with no authority.
  c->database_live = false;
  // c is still connected and not stale; the missing database alone rules it out. The record is
  // kept, so that a later check can route it.
  own(key(4, 0), "c");
  node_sends.clear();
  server_subscribe_client_chunk(PLAYER, key(4, 0));
  EXPECT_EQ(log.count_containing("chunk.subscription authority unavailable player=7 key=(4, 0) owner=c."), 1u);
  EXPECT_EQ(record(key(4, 0)).authority_node, nullptr);
  EXPECT_TRUE(node_sends.empty());
}

// What arrives from the authority: only the current route's messages reach the client, byte for
// byte; malformed ones are reported; the snapshot's end activates the record.
TEST_F(Client_Chunk_Relay_Test, IngressHandsOnOnlyTheCurrentRoutesMessages) {
  const chunk_key k = key(3, 0);
  const Bytes update{0x11, 0x22, 0x33};
  // reaches_client and malformed are separate because there are two kinds of drop: a well-formed
  // message of another route vanishes silently, a malformed one is logged. No row sets both.
  struct Case {
    const char* name;
    bool from_c;
    s64 token_delta;  // added to the record's token
    Bytes message;
    s64 declared;     // -1: the message's size
    bool reaches_client;
    bool malformed;
  };
  // Each failing row differs from the first in one respect. For example, "fewer bytes than the
  // size" declares 4 but carries the 3 bytes of update, and the cut-short end has 3 bytes where 17
  // are needed.
  const std::vector<Case> cases = {
      {"the current route", false, 0, update, -1, true, false},
      {"another token", false, 1, update, -1, false, false},
      {"another node", true, 0, update, -1, false, false},
      {"size 0", false, 0, {}, 0, false, true},
      {"size above 1 MiB", false, 0, update, CLIENT_CHUNK_PACKET_MAX_BYTES + 1, false, true},
      {"fewer bytes than the size", false, 0, update, 4, false, true},
      {"the end of another chunk", false, 0, end_message(key(9, 9)), -1, false, true},
      {"an end cut short", false, 0, Bytes{u8(PACKET_TYPE::CHUNK_SNAPSHOT_END), 3, 0}, -1, false, true},
  };
  own(k, "b");
  for (const Case& row : cases) {
    // Gives each row a new record, so neither the token nor the state of the previous row can
    // influence it.
    reset_client_chunk_subscriptions(false);
    server_subscribe_client_chunk(PLAYER, k);
    // Removes the reset that the subscribe itself sent, leaving only what the relayed message
    // causes.
    client_sends.clear();
    Captured_Log log;
    // Only a negative value means "use the real size"; the "size 0" row needs its 0 to go out as
    // written.
    const s64 declared = row.declared < 0 ? s64(row.message.size()) : row.declared;
    deliver(row.from_c ? c : b, relayed(PLAYER, k, record(k).token + u64(row.token_delta), row.message, declared));
    EXPECT_EQ(client_sends.size(), row.reaches_client ? 1u : 0u) << row.name;
    if (row.reaches_client) {
      EXPECT_EQ(client_sends[0], row.message) << row.name;
    }
    EXPECT_EQ(log.count_containing("Dropping malformed node packet type=CLIENT_CHUNK_PACKET from node=b."),
              row.malformed ? 1u : 0u)
        << row.name;
    EXPECT_EQ(log.count_containing("Dropping"), row.malformed ? 1u : 0u) << row.name << ": silent otherwise";
    // No row carries a valid end for k, so even the accepted update must leave the record pending.
    EXPECT_EQ(record(k).state, Chunk_Subscription_State::SNAPSHOT_PENDING) << row.name;
  }

  // The snapshot end from the current route activates; later messages keep flowing.
  reset_client_chunk_subscriptions(false);
  server_subscribe_client_chunk(PLAYER, k);
  client_sends.clear();
  Captured_Log log(VERBOSE);
  deliver(b, relayed(PLAYER, k, record(k).token, end_message(k)));
  deliver(b, relayed(PLAYER, k, record(k).token, update));
  // The end is passed on to the client as well as being used to activate the record, and messages
  // keep their order of arrival.
  EXPECT_EQ(client_sends, (std::vector<Bytes>{end_message(k), update}));
  EXPECT_EQ(record(k).state, Chunk_Subscription_State::ACTIVE);
  EXPECT_EQ(log.count_containing("chunk.subscription active player=7 key=(3, 0) authority=b."), 1u);

  // A snapshot message the client cannot take while pending asks for a fresh snapshot.
  reset_client_chunk_subscriptions(false);
  server_subscribe_client_chunk(PLAYER, k);
  const u64 token = record(k).token;
  node_sends.clear();
  // Switched on only after the subscribe, so that the client's first reset succeeds and the
  // relayed snapshot message is the first send to fail.
  client_send_fails = true;
  deliver(b, relayed(PLAYER, k, token, update));
  // The new route is asked for within the call, although the clock has not moved: the one-second
  // limit on repeated subscribes does not hold this back.
  EXPECT_NE(record(k).token, token);
  ASSERT_EQ(node_sends.size(), 2u);
  EXPECT_EQ(node_sends[0].bytes, route(UNSUBSCRIBE, PLAYER, k, token));
  EXPECT_EQ(node_sends[1].bytes, route(SUBSCRIBE, PLAYER, k, record(k).token));
}

// The ways a route ends on the ingress side: invalidation, an owner that appears later, the
// authority's disconnect and this node's own lease.
TEST_F(Client_Chunk_Relay_Test, IngressRoutesAgainWhenTheRouteDies) {
  const chunk_key k = key(3, 0);
  Captured_Log log(VERBOSE);
  // No owner yet: pending, retried every second until one appears.
  server_subscribe_client_chunk(PLAYER, k);
  EXPECT_EQ(log.count_containing("chunk.subscription pending player=7 key=(3, 0) reason=unallocated_or_dormant."), 1u);
  update_chunk_subscriptions(clock.now());
  EXPECT_EQ(log.count_containing("reason=unallocated_or_dormant."), 1u) << "not before its retry time";
  clock.advance_ms(1000);
  update_chunk_subscriptions(clock.now());
  // The count is cumulative: one line from the subscribe and one from the first retry.
  EXPECT_EQ(log.count_containing("reason=unallocated_or_dormant."), 2u);
  own(k, "b");
  clock.advance_ms(1000);
  update_chunk_subscriptions(clock.now());
  EXPECT_EQ(record(k).authority_node, b);
  ASSERT_FALSE(node_sends.empty());
  EXPECT_EQ(node_sends.back().bytes, route(SUBSCRIBE, PLAYER, k, record(k).token));

  // An invalidation of another token is ignored; of the current one routes again (now to c).
  deliver(b, relayed(PLAYER, k, record(k).token, end_message(k)));
  ASSERT_EQ(record(k).state, Chunk_Subscription_State::ACTIVE);
  const u64 token = record(k).token;
  // The first message has the right node and a wrong token, the second the right token and a wrong
  // node. Both must match before a route may be ended.
  deliver(b, route(INVALIDATE, PLAYER, k, token + 1));
  deliver(c, route(INVALIDATE, PLAYER, k, token));
  EXPECT_EQ(record(k).token, token);
  // The new owner is set before the invalidation arrives, because the receiver looks the owner up
  // and routes again within the same call.
  own(k, "c");
  client_sends.clear();
  node_sends.clear();
  deliver(b, route(INVALIDATE, PLAYER, k, token));
  EXPECT_EQ(log.count_containing("chunk.subscription invalidated player=7 key=(3, 0) former_authority=b."), 1u);
  EXPECT_EQ(client_sends, std::vector<Bytes>{suspended_message(k)}) << "the client held the chunk";
  // b gets an UNSUBSCRIBE even though it ended the route itself, then c gets its SUBSCRIBE.
  ASSERT_EQ(node_sends.size(), 2u);
  EXPECT_EQ(node_sends[0].node, "b");
  EXPECT_EQ(node_sends[0].bytes, route(UNSUBSCRIBE, PLAYER, k, token));
  EXPECT_EQ(node_sends[1].node, "c");
  EXPECT_EQ(record(k).authority_node, c);
  client_sends.clear();
  deliver(b, relayed(PLAYER, k, token, Bytes{0x11}));
  deliver(b, relayed(PLAYER, k, token, end_message(k)));
  EXPECT_TRUE(client_sends.empty()) << "nothing of the old route reaches the client";
  EXPECT_EQ(record(k).state, Chunk_Subscription_State::SNAPSHOT_PENDING);

  // c goes away: its ACTIVE watcher is reset at once and routed again by the next check (b).
  deliver(c, relayed(PLAYER, k, record(k).token, end_message(k)));
  // Gives c one ACTIVE and one pending record, so that the disconnect shows the difference: only a
  // client that holds a finished snapshot has something to reset.
  own(key(4, 0), "c");
  server_subscribe_client_chunk(PLAYER, key(4, 0));  // pending on c
  client_sends.clear();
  node_sends.clear();
  c->connected = false;
  c->stale = true;
  client_chunk_relay_node_disconnected(c);
  EXPECT_EQ(client_sends, std::vector<Bytes>{suspended_message(k)}) << "only the ACTIVE record resets";
  // The disconnect only detaches the records and sets retry_at to 0.0; the new route is left to
  // the next update.
  EXPECT_TRUE(node_sends.empty());
  for (chunk_key held : {k, key(4, 0)}) {
    EXPECT_EQ(record(held).authority_node, nullptr);
    EXPECT_EQ(record(held).state, Chunk_Subscription_State::SNAPSHOT_PENDING);
    EXPECT_EQ(record(held).retry_at, 0.0);
  }
  own(k, "b");
  // Passes a later time without moving the clock. Chunk (4, 0) still belongs to the disconnected c
  // and cannot be routed; only k has a new owner.
  update_chunk_subscriptions(clock.now() + 1.0);
  EXPECT_EQ(record(k).authority_node, b) << "routed again within the second";

  // A client that cannot even take the reset is disconnected.
  deliver(b, relayed(PLAYER, k, record(k).token, end_message(k)));
  client_send_fails = true;
  b->connected = false;
  client_chunk_relay_node_disconnected(b);
  // PEER appears once: k is the single ACTIVE record on b, so only one reset was tried and failed.
  EXPECT_EQ(disconnected, std::vector<Socket_Peer*>{PEER});
}

TEST_F(Client_Chunk_Relay_Test, IngressServingHereRoutesAgainOnceTheLeaseLapses) {
  make_unit_with_chunks({0, 0}, 2);
  own(key(0, 0), "a");
  server_subscribe_client_chunk(PLAYER, key(0, 0));
  ASSERT_EQ(record(key(0, 0)).state, Chunk_Subscription_State::ACTIVE);
  update_chunk_subscriptions(clock.now());
  EXPECT_EQ(record(key(0, 0)).state, Chunk_Subscription_State::ACTIVE) << "live: left alone";
  // Both sources have to change. If the owner lookup still named this node, the next routing would
  // have an owner to turn to again.
  authority = false;
  owners.clear();  // the owner lookup stops vouching for this node too
  client_sends.clear();
  update_chunk_subscriptions(clock.now() + 1.0);
  EXPECT_EQ(client_sends, std::vector<Bytes>{suspended_message(key(0, 0))});
  EXPECT_EQ(record(key(0, 0)).state, Chunk_Subscription_State::SNAPSHOT_PENDING);

  // The world reset unsubscribes every remote route.
  stream_from_b(key(3, 0));
  const u64 token = record(key(3, 0)).token;
  node_sends.clear();
  // The record for (0, 0) has no remote route by now, so the only message is the UNSUBSCRIBE for
  // b's chunk.
  reset_chunk_subscriptions();
  ASSERT_EQ(node_sends.size(), 1u);
  EXPECT_EQ(node_sends[0].bytes, route(UNSUBSCRIBE, PLAYER, key(3, 0), token));
  EXPECT_EQ(chunk_subscription_count(), 0);
}

// The authority side: SUBSCRIBE from b for the chunks of this node.
TEST_F(Client_Chunk_Relay_Test, AuthorityStreamsItsChunksToTheIngress) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  add_cow(unit, 5, v2(100, 100));
  own(key(0, 0), "a");
  own(key(1, 0), "a");
  Captured_Log log(VERBOSE);
  deliver(b, route(SUBSCRIBE, PLAYER, key(0, 0), 41));
  ASSERT_GE(node_sends.size(), 3u);
  // The first 33 bytes are the route header; every message of the stream must repeat the token of
  // the SUBSCRIBE, here 41, or the ingress would drop it.
  for (const Node_Send& send : node_sends) {
    EXPECT_EQ(send.node, "b");
    EXPECT_EQ(Bytes(send.bytes.begin(), send.bytes.begin() + 33), route(RELAYED, PLAYER, key(0, 0), 41));
  }
  EXPECT_EQ(unwrapped(node_sends.front().bytes), suspended_message(key(0, 0)));
  EXPECT_EQ(unwrapped(node_sends[1].bytes), (Bytes{0x42, 5, 0}));
  EXPECT_EQ(unwrapped(node_sends.back().bytes)[0], u8(PACKET_TYPE::CHUNK_SNAPSHOT_END));
  EXPECT_EQ(log.count_containing("chunk.subscription remote_active player=7 key=(0, 0) ingress=b."), 1u);
  ASSERT_NE(client_chunk_relay_remote(b, PLAYER, key(0, 0)), nullptr);
  EXPECT_EQ(client_chunk_relay_remote(b, PLAYER, key(0, 0))->state, Chunk_Subscription_State::ACTIVE);

  // Loaded here but not READY: pending, then its snapshot once READY, without a new SUBSCRIBE.
  get_chunk(key(1, 0))->generation_state = ChunkGenerationState::GENERATING_TILES;
  node_sends.clear();
  deliver(b, route(SUBSCRIBE, OTHER, key(1, 0), 42));
  // Not even the opening reset is sent before the chunk is READY; the subscription is only
  // remembered.
  EXPECT_TRUE(node_sends.empty());
  EXPECT_EQ(client_chunk_relay_remote(b, OTHER, key(1, 0))->state, Chunk_Subscription_State::SNAPSHOT_PENDING);
  // Writing the field notifies nobody, so the listener is called by hand afterwards. The state has
  // to be READY first, as the listener is what starts the snapshot.
  get_chunk(key(1, 0))->generation_state = ChunkGenerationState::READY;
  ASSERT_NE(chunk_generation_ready_listener, nullptr);
  chunk_generation_ready_listener(key(1, 0));
  ASSERT_GE(node_sends.size(), 2u);
  EXPECT_EQ(unwrapped(node_sends.front().bytes), suspended_message(key(1, 0)));
  EXPECT_EQ(client_chunk_relay_remote(b, OTHER, key(1, 0))->state, Chunk_Subscription_State::ACTIVE);

  // Not this node's chunk: INVALIDATE with the same route, nothing kept.
  for (const char* owner : {"", "c"}) {
    // The empty id stands for a chunk without an owner, "c" for one that runs elsewhere; the
    // answer to the ingress is the same.
    own(key(7, 7), owner);
    node_sends.clear();
    deliver(b, route(SUBSCRIBE, PLAYER, key(7, 7), 43));
    ASSERT_EQ(node_sends.size(), 1u) << owner;
    EXPECT_EQ(node_sends[0].bytes, route(INVALIDATE, PLAYER, key(7, 7), 43)) << owner;
    EXPECT_EQ(client_chunk_relay_remote(b, PLAYER, key(7, 7)), nullptr) << owner;
  }

  // Invalid headers are ignored.
  const s64 held = s64(remote_chunk_subscriptions().size());
  node_sends.clear();
  // In turn: player 0, token 0, and a header that stops after three of its 32 bytes. None of them
  // gets an INVALIDATE, and no subscription is added.
  deliver(b, route(SUBSCRIBE, 0, key(0, 0), 44));
  deliver(b, route(SUBSCRIBE, PLAYER, key(0, 0), 0));
  deliver(b, Bytes{SUBSCRIBE, 1, 2, 3});
  EXPECT_TRUE(node_sends.empty());
  EXPECT_EQ(s64(remote_chunk_subscriptions().size()), held);
}

// Replacement, unsubscription and forwarding of one chunk's messages.
TEST_F(Client_Chunk_Relay_Test, AuthorityForwardsToTheCurrentTokenOnly) {
  make_unit_with_chunks({0, 0}, 2);
  own(key(0, 0), "a");
  // A remote subscription is identified by node, player and chunk; the token only marks its
  // current generation. Hence 51 replaces 41 for b, while c's 61 stands beside it for the same
  // player.
  deliver(b, route(SUBSCRIBE, PLAYER, key(0, 0), 41));
  deliver(b, route(SUBSCRIBE, PLAYER, key(0, 0), 51));
  deliver(c, route(SUBSCRIBE, PLAYER, key(0, 0), 61));
  EXPECT_EQ(remote_chunk_subscriptions().size(), 2u) << "b's second SUBSCRIBE replaced its first";
  Packet message;
  packet_write(message, u8(0x33));
  node_sends.clear();
  // The result counts the subscriptions the message was forwarded to, one send for each.
  EXPECT_EQ(client_chunk_relay_forward_delta(message, key(0, 0)), 2);
  ASSERT_EQ(node_sends.size(), 2u);
  EXPECT_EQ(node_sends[0].node, "b");
  EXPECT_EQ(token_in(node_sends[0].bytes), 51u);
  EXPECT_EQ(unwrapped(node_sends[0].bytes), Bytes{0x33});
  EXPECT_EQ(node_sends[1].node, "c");

  // Through the chunk's audience as well.
  node_sends.clear();
  // There is no local subscriber to (0, 0) here, so both recipients come from the relay's part of
  // the audience.
  EXPECT_EQ(packet_send_to_chunk_subscribers(message, key(0, 0)), 2);
  EXPECT_EQ(node_sends.size(), 2u);

  deliver(b, route(UNSUBSCRIBE, PLAYER, key(0, 0), 41));
  EXPECT_NE(client_chunk_relay_remote(b, PLAYER, key(0, 0)), nullptr) << "another token changes nothing";
  deliver(b, route(UNSUBSCRIBE, PLAYER, key(0, 0), 51));
  EXPECT_EQ(client_chunk_relay_remote(b, PLAYER, key(0, 0)), nullptr);
  EXPECT_NE(client_chunk_relay_remote(c, PLAYER, key(0, 0)), nullptr);

  // A message beyond 1 MiB, or empty, is not forwarded.
  Packet huge;
  // One byte over the limit. Moving writehead is enough to make the packet count as full; its
  // contents do not matter.
  realloc_packet(huge, CLIENT_CHUNK_PACKET_MAX_BYTES + 1);
  huge.writehead = CLIENT_CHUNK_PACKET_MAX_BYTES + 1;
  node_sends.clear();
  // c is still subscribed at this point, so the 0 comes from the size check and not from a lack of
  // recipients.
  EXPECT_EQ(client_chunk_relay_forward_delta(huge, key(0, 0)), 0);
  EXPECT_EQ(client_chunk_relay_forward_delta(Packet{}, key(0, 0)), 0);
  EXPECT_TRUE(node_sends.empty());
}

// The authority's check and a disconnect end remote subscriptions.
TEST_F(Client_Chunk_Relay_Test, AuthorityDropsItsSubscriptionsWhenItsLeaseLapses) {
  make_unit_with_chunks({0, 0}, 2);
  own(key(0, 0), "a");
  own(key(1, 0), "a");
  deliver(b, route(SUBSCRIBE, PLAYER, key(0, 0), 41));
  deliver(b, route(SUBSCRIBE, PLAYER, key(1, 0), 42));
  deliver(c, route(SUBSCRIBE, OTHER, key(0, 0), 43));
  node_sends.clear();
  // The argument says whether this node's authority is live. While it is, the check leaves all
  // three subscriptions alone and sends nothing.
  client_chunk_relay_update_remote(true);
  EXPECT_EQ(remote_chunk_subscriptions().size(), 3u);
  EXPECT_TRUE(node_sends.empty());

  c->stale = true;  // unreachable: dropped without a word
  client_chunk_relay_update_remote(false);
  EXPECT_TRUE(remote_chunk_subscriptions().empty());
  // Two messages for three dropped subscriptions: both of b's are invalidated, the one of the
  // stale c is not.
  ASSERT_EQ(node_sends.size(), 2u);
  std::vector<Bytes> sent = {node_sends[0].bytes, node_sends[1].bytes};
  // Sorted because the order in which the subscriptions are dropped is not part of what is
  // checked.
  std::sort(sent.begin(), sent.end());
  std::vector<Bytes> expected = {route(INVALIDATE, PLAYER, key(0, 0), 41), route(INVALIDATE, PLAYER, key(1, 0), 42)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);

  // A disconnect drops the node's remote subscriptions, silently.
  c->stale = false;
  deliver(b, route(SUBSCRIBE, PLAYER, key(0, 0), 44));
  deliver(c, route(SUBSCRIBE, OTHER, key(0, 0), 45));
  node_sends.clear();
  client_chunk_relay_node_disconnected(b);
  EXPECT_TRUE(node_sends.empty());
  ASSERT_EQ(remote_chunk_subscriptions().size(), 1u);
  EXPECT_EQ(remote_chunk_subscriptions()[0].source, c);
}

// The indexes beside the array: after many subscriptions and removals a chunk's forward reaches
// the same subscriptions in the same order as a walk of the whole array.
TEST_F(Client_Chunk_Relay_Test, TheIndexesAgreeWithAWalkOfTheArray) {
  make_unit_with_chunks({0, 0}, 4);
  for (s64 x = 0; x < 4; x++) own(key(x, 0), "a");
  u64 token = 100;
  // Tokens run on from 100 with four per player, so player p and chunk x get 100 + (p - 1) * 4 +
  // x. Odd players come from b, even ones from c, 120 subscriptions in all.
  for (u64 player = 1; player <= 30; player++)
    for (s64 x = 0; x < 4; x++) deliver(player % 2 ? b : c, route(SUBSCRIBE, player, key(x, 0), token++));
  // Removals from the middle, the end and the start move records about.
  for (u64 player = 1; player <= 30; player += 3)
    client_chunk_relay_remove_remote(player % 2 ? b : c, player, key(u64(player) % 4, 0), 0);
  // The token follows from the formula above: player 29, chunk 3 gives 100 + 112 + 3 = 215. With
  // another value the UNSUBSCRIBE would be ignored.
  deliver(b, route(UNSUBSCRIBE, 29, key(3, 0), 100 + 28 * 4 + 3));
  client_chunk_relay_node_disconnected(c);
  Packet message;
  packet_write(message, u8(0x33));
  for (s64 x = 0; x < 4; x++) {
    node_sends.clear();
    const s64 indexed = client_chunk_relay_forward_delta(message, key(x, 0));
    // Copied, because the scan records into the same vector. The bytes include player and token,
    // so comparing them position by position also compares the order.
    const std::vector<Node_Send> by_index = node_sends;
    node_sends.clear();
    const s64 scanned = client_chunk_relay_forward_delta_by_scan(message, key(x, 0));
    EXPECT_EQ(indexed, scanned) << x;
    // Guards against an empty comparison: two paths that both found nothing would agree as well.
    EXPECT_GT(indexed, 0) << x;
    ASSERT_EQ(by_index.size(), node_sends.size()) << x;
    for (size_t i = 0; i < by_index.size(); i++) EXPECT_EQ(by_index[i].bytes, node_sends[i].bytes) << x;
  }
  for (const RemoteChunkSubscription& remote : remote_chunk_subscriptions()) {
    // Compares addresses, not contents: after the removals the index must lead to the very element
    // of the array and not to a place the record has left.
    EXPECT_EQ(client_chunk_relay_remote(remote.source, remote.player, remote.key), &remote);
    EXPECT_EQ(remote.source, b);
  }
}

}  // namespace client_chunk_relay_test

namespace client_chunk_relay_test {

// Runs one round of this node's traffic. The peer fixture gets it as its step function, so that
// both ends of the connection can advance in one thread. It uses the real process time, not the
// fake clock.
void wire_step() { server_nodes_update_traffic(seconds_since_init()); }

// The same receivers behind the node transport: a fake node "p" over 127.0.0.1 sends and gets
// the relay's messages as bytes on the wire.
class Client_Chunk_Relay_Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sockets come up before the node that listens on them; TearDown undoes the two in the
    // opposite order.
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("m", &port_));
    set_server_node_id("m");
    owners.clear();
    client_sends.clear();
    install_client_chunk_relay();
    // Only the owner lookup is replaced. send_to_node is left as it is, so messages for p really
    // leave through the node transport.
    client_chunk_relay_port.owner_id = [](chunk_key key) {
      auto found = owners.find({key.x, key.y});
      return found == owners.end() ? std::string() : found->second;
    };
    chunk_subscription_port.session_peer = [](u64) -> Socket_Peer* { return PEER; };
    chunk_subscription_port.send_chunk_suspended = [](Socket_Peer*, chunk_key key) {
      client_sends.push_back(suspended_message(key));
      return true;
    };
    session_transport.send = [](Socket_Peer*, const void* data, s64 size) {
      client_sends.emplace_back(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
      return true;
    };
  }
  void TearDown() override {
    // The relay is reset while the node is still running, because the subscriptions refer to node
    // records that belong to it.
    reset_client_chunk_subscriptions(false);
    reset_client_chunk_relay();
    chunk_subscription_port = default_chunk_subscription_port();
    session_transport = default_session_transport();
    client_chunk_relay_port = default_client_chunk_relay_port();
    node_relay_port = default_node_relay_port();
    replication_audience_port = default_replication_audience_port();
    chunk_generation_ready_listener = nullptr;
    clear_server_node_id();
    node_under_test_stop();
    socket_shutdown();
  }
  // Filled in by node_under_test_start; the fake node connects to it.
  u16 port_ = 0;
};

TEST_F(Client_Chunk_Relay_Wire, RelayMessagesTravelBetweenNodesAsBytes) {
  Node_Peer_Fixture fake(wire_step);
  ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
  ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 2)));
  // The node record for p can be looked up only after the hello has been answered, so the test
  // waits for that reply first.
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(2) == 1; }));  // MEMBERSHIP
  ServerNode* p = server_node_find_by_id("p");
  ASSERT_NE(p, nullptr);
  // Set by hand so that p can be chosen as an authority: an owner without a live database is
  // treated as unavailable.
  p->database_live = true;

  // Authority side: a SUBSCRIBE for a chunk this node does not run comes back as INVALIDATE.
  ASSERT_TRUE(fake.send(route(SUBSCRIBE, PLAYER, make_chunk_key(-3, 4), 77)));
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(INVALIDATE) == 1; }));
  for (const Node_Peer_Bytes& message : fake.received()) {
    if (message[0] == INVALIDATE) {
      EXPECT_EQ(message, route(INVALIDATE, PLAYER, make_chunk_key(-3, 4), 77));
    }
  }

  // Ingress side: a chunk of p is asked for, and p's reset and snapshot end reach the client.
  const chunk_key k = make_chunk_key(5, -6);
  owners[{k.x, k.y}] = "p";
  server_subscribe_client_chunk(PLAYER, k);
  // The token is drawn by this node, so the fake has to learn it from the record before it can
  // answer on the current route.
  const u64 token = client_chunk_subscription(PLAYER, k)->token;
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(SUBSCRIBE) == 1; }));
  for (const Node_Peer_Bytes& message : fake.received()) {
    if (message[0] == SUBSCRIBE) {
      EXPECT_EQ(message, route(SUBSCRIBE, PLAYER, k, token));
    }
  }
  Captured_Log log;
  ASSERT_TRUE(fake.send(relayed(PLAYER, k, token, Bytes{}, 0)));  // malformed: the connection stays
  ASSERT_TRUE(fake.send(relayed(PLAYER, k, token, suspended_message(k))));
  ASSERT_TRUE(fake.send(relayed(PLAYER, k, token, end_message(k))));
  // The end is the last message sent and the connection keeps order, so once the record is ACTIVE
  // the two messages before it have been handled too.
  ASSERT_TRUE(fake.pump_until([&] {
    const Chunk_Subscription* record = client_chunk_subscription(PLAYER, k);
    return record && record->state == Chunk_Subscription_State::ACTIVE;
  }));
  EXPECT_EQ(log.count_containing("Dropping malformed node packet type=CLIENT_CHUNK_PACKET from node=p."), 1u);
  // The first reset is this node's own, sent when the record was first routed; the second is p's,
  // relayed. The message of size 0 left no trace here.
  EXPECT_EQ(client_sends, (std::vector<Bytes>{suspended_message(k), suspended_message(k), end_message(k)}));
  EXPECT_FALSE(fake.disconnected());
}

}  // namespace client_chunk_relay_test
