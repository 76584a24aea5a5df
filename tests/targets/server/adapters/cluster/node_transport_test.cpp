// The node transport and discovery against a fake node over 127.0.0.1: each malformed,
// unauthenticated or contradicting message gets its own line and the connection closes or stays
// as the protocol says; failed sends are logged sparsely; a lone node has no host.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "generated/rpc_node_send.h"
#include "game/object/server_config.h"
#include "game/simulation/simulation_tick.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/game_node_lease.h"

namespace node_transport_test {

constexpr u8 HELLO = 1;
constexpr u8 MEMBERSHIP = 2;

void node_step() { server_nodes_update_traffic(seconds_since_init()); }

class Node_Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_initialize());
    // The node host runs only with the cluster secret; the fake peers prove the same one.
    ASSERT_TRUE(node_under_test_start("m", &port_));
  }
  void TearDown() override {
    node_under_test_stop();
    socket_shutdown();
  }
  u16 port_ = 0;
};

size_t line_count(const Captured_Log& log, std::string_view needle) { return log.count_containing(needle); }

// The fake peer's table: an optional accepted HELLO first, then the message under test, its exact
// line, and whether the node closes the connection. Rows that keep the connection follow up with a
// valid message and see its effect, so the connection demonstrably still works.
TEST_F(Node_Transport, EachBadMessageFromAFakePeerGetsItsLineAndItsClosingRule) {
  struct Row {
    const char* name;
    bool hello_first;
    bool stale_before;  // the record is marked stale after its HELLO
    std::function<Node_Peer_Bytes(u16 fake_port)> message;
    std::string line;
    bool closes;
  };
  const std::vector<Row> rows = {
      {"hello cut short", false, false,
       [](u16 p) {
         Node_Peer_Bytes hello = node_peer_hello(NODE_PEER_VERSION, "p1", "127.0.0.1", p, 2);
         hello.resize(hello.size() - 3);
         return hello;
       },
       "Dropping malformed node packet type=HELLO from node=<unknown>.", false},
      {"membership of 4097", true, false, [](u16 p) { return node_peer_membership(4097, {{"q", u16(p + 50)}}); },
       "Dropping malformed node packet type=MEMBERSHIP from node=p2.", false},
      {"heartbeat before hello", false, false, [](u16) { return node_peer_heartbeat("p3"); },
       "node.discovery unauthenticated_packet type=HEARTBEAT.", true},
      {"worker count 0", false, false,
       [](u16 p) { return node_peer_hello(NODE_PEER_VERSION, "p4", "127.0.0.1", p, 0); },
       "node.discovery invalid_hello node=p4 endpoint=127.0.0.1:%.", true},
      {"game port 0", false, false,
       [](u16 p) { return node_peer_hello(NODE_PEER_VERSION, "p5", "127.0.0.1", p, 2, 0); },
       "node.discovery invalid_hello node=p5 endpoint=127.0.0.1:%.", true},
      {"an older node's hello, without its game port", false, false,
       [](u16 p) {
         Node_Peer_Bytes hello = node_peer_hello(2, "p6", "127.0.0.1", p, 2);
         hello.resize(hello.size() - sizeof(u16));
         return hello;
       },
       "Node discovery: rejecting node p6 with protocol version 2.", true},
      {"the receiver's own id", false, false,
       [](u16 p) { return node_peer_hello(NODE_PEER_VERSION, "m", "127.0.0.1", p, 2); },
       "Node discovery: rejecting duplicate/self node id m.", true},
      {"heartbeat naming another node", true, false, [](u16) { return node_peer_heartbeat("x"); },
       "node.discovery heartbeat_identity_mismatch expected_node=p8 received_node=x.", true},
      {"node call from a stale record", true, true, [](u16) { return node_peer_call(11, Node_Peer_Bytes(16, 0)); },
       "Node discovery: dropping node RPC from unknown/stale peer.", false},
  };
  u16 fake_port = u16(port_ + 100);
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string id = "p" + std::to_string(i + 1);
    const u16 own_port = u16(fake_port + i);
    Captured_Log log;
    Node_Peer_Fixture fake(node_step);
    ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
    ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(HELLO) == 1; })) << "the node greets every connection";
    if (row.hello_first) {
      ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, id, "127.0.0.1", own_port, 2)));
      ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
      ASSERT_NE(server_node_find_by_id(id), nullptr);
      if (row.stale_before) server_node_find_by_id(id)->stale = true;
    }
    std::string line = row.line;
    if (size_t at = line.find('%'); at != std::string::npos) line.replace(at, 1, std::to_string(own_port));
    ASSERT_TRUE(fake.send(row.message(own_port)));
    ASSERT_TRUE(fake.pump_until([&] { return line_count(log, line) == 1; })) << line;
    if (row.closes) {
      EXPECT_TRUE(fake.pump_until([&] { return fake.disconnected(); }));
    } else {
      // A valid HELLO (or, once greeted, a heartbeat with the wrong id) still reaches the node.
      if (!row.hello_first) {
        ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, id, "127.0.0.1", own_port, 2)));
        EXPECT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
      } else {
        ASSERT_TRUE(fake.send(node_peer_heartbeat("y")));
        EXPECT_TRUE(fake.pump_until([&] { return line_count(log, "received_node=y.") == 1; }));
      }
    }
    EXPECT_TRUE(fake.close());
  }
}

// Type 9 and above from an authenticated node: released with no line; the next message is served.
TEST_F(Node_Transport, AnUnknownTypeFromAGreetedNodeIsIgnoredWithoutALine) {
  Node_Peer_Fixture fake(node_step);
  ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
  ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 2)));
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
  Captured_Log log;
  ASSERT_TRUE(fake.send(Node_Peer_Bytes{9, 1, 2, 3}));
  ASSERT_TRUE(fake.send(Node_Peer_Bytes{200}));
  ASSERT_TRUE(fake.send(Node_Peer_Bytes{3}));  // a heartbeat without its id: malformed, kept open
  ASSERT_TRUE(fake.pump_until([&] { return line_count(log, "Dropping malformed node packet") == 1; }));
  std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 1u) << "the unknown types left no line";
  EXPECT_NE(texts[0].find("Dropping malformed node packet type=HEARTBEAT from node=p."), std::string::npos);
  EXPECT_FALSE(fake.disconnected());
  ServerNode* node = server_node_find_by_id("p");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->connected);
  EXPECT_EQ(node->simulation_workers, 2);
}

// The HELLO the node sends on every connection, byte for byte, and the MEMBERSHIP that answers an
// accepted HELLO: the node itself first, then its named live peers.
TEST_F(Node_Transport, TheNodeGreetsWithItsHelloAndAnswersWithItsMembers) {
  Node_Peer_Fixture fake(node_step);
  ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(HELLO) == 1; }));
  EXPECT_EQ(fake.received()[0], node_peer_hello(NODE_PEER_VERSION, "m", "127.0.0.1", port_,
                                                server_node_simulation_worker_count(), NODE_UNDER_TEST_GAME_PORT));
  ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 3, 40123)));
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
  // Its game endpoint, where a client handed to it goes: the advertised host and the HELLO's port.
  ASSERT_NE(server_node_find_by_id("p"), nullptr);
  EXPECT_EQ(server_node_find_by_id("p")->game_port, 40123);
  const Node_Peer_Bytes* membership = nullptr;
  for (const Node_Peer_Bytes& message : fake.received())
    if (message[0] == MEMBERSHIP) membership = &message;
  Node_Peer_Bytes expected = node_peer_membership(2, {{"m", port_}, {"p", u16(port_ + 1)}});
  EXPECT_EQ(*membership, expected);
}

// Both ends dial each other: the node keeps the connection dialled by the node whose id sorts
// first and closes the other, whichever HELLO arrives second. Node m dials the fake, then the
// fake dials m; the fake's id sorts after m's ("z", m's dial wins) or before it ("a").
TEST_F(Node_Transport, OfTwoConnectionsToOneNodeTheSmallerIdsDialRemains) {
  for (const char* id : {"z", "a"}) {
    SCOPED_TRACE(id);
    const bool own_dial_wins = std::string_view("m") < std::string_view(id);
    const u16 fake_port = free_loopback_udp_port();
    Captured_Log log;
    ASSERT_TRUE(server_node_connect_endpoint({"127.0.0.1", fake_port}, seconds_since_init()));
    Node_Peer_Fixture dialled(node_step);
    ASSERT_TRUE(dialled.accept(fake_port, server_cluster_secret()));
    ASSERT_TRUE(dialled.send(node_peer_hello(NODE_PEER_VERSION, id, "127.0.0.1", fake_port, 2)));
    ASSERT_TRUE(dialled.pump_until([&] { return dialled.received_of_type(MEMBERSHIP) == 1; }));

    Node_Peer_Fixture dialling(node_step);
    ASSERT_TRUE(dialling.connect(port_, server_cluster_secret()));
    ASSERT_TRUE(dialling.send(node_peer_hello(NODE_PEER_VERSION, id, "127.0.0.1", fake_port, 2)));
    Node_Peer_Fixture& loser = own_dial_wins ? dialling : dialled;
    Node_Peer_Fixture& winner = own_dial_wins ? dialled : dialling;
    ASSERT_TRUE(loser.pump_until([&] { return loser.disconnected(); }));
    EXPECT_FALSE(winner.disconnected());
    if (!own_dial_wins) {
      EXPECT_TRUE(dialling.pump_until([&] { return dialling.received_of_type(MEMBERSHIP) == 1; }));
    }
    EXPECT_EQ(dialling.received_of_type(MEMBERSHIP), own_dial_wins ? 0 : 1) << "a dropped HELLO gets no answer";

    ServerNode* node = server_node_find_by_id(id);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->connected);
    EXPECT_EQ(node->peer_outgoing, own_dial_wins);
    EXPECT_EQ(line_count(log, std::string("Node discovery: node joined id=") + id + " endpoint="), 1u)
        << "one join, not two";
    EXPECT_EQ(line_count(log, "node disconnected"), 0u);
    // The remaining connection carries the node's traffic.
    const s64 heard = winner.received().size();
    broadcast_node_rpc_simulation_tick_complete(5, 0);
    socket_host_flush(server_node_state.host);
    EXPECT_TRUE(winner.pump_until([&] { return s64(winner.received().size()) > heard; }));
    node_under_test_stop();
    ASSERT_TRUE(node_under_test_start("m", &port_));
  }
}

// A node killed and started again dials in from a fresh process while its old connection still
// stands here, silent, until the transport times it out (tens of seconds). Once that connection
// is stale the new one replaces it, whichever side dialled the old one ("a" sorts before m, so
// m keeps the connection "a" dialled; "z" after, so m keeps its own dial); while the old one is
// live a second connection is still refused.
TEST_F(Node_Transport, ANewConnectionFromANodeReplacesItsStaleOneButNotItsLiveOne) {
  const struct {
    const char* id;
    bool old_dialled_by_node;  // m dialled the old connection, else the fake did
    bool stale;
  } rows[] = {
      {"a", false, true},
      {"z", true, true},
      {"a", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + (row.stale ? " stale" : " live"));
    const u16 fake_port = free_loopback_udp_port();
    Captured_Log log;
    Node_Peer_Fixture old_run(node_step);
    if (row.old_dialled_by_node) {
      ASSERT_TRUE(server_node_connect_endpoint({"127.0.0.1", fake_port}, seconds_since_init()));
      ASSERT_TRUE(old_run.accept(fake_port, server_cluster_secret()));
    } else {
      ASSERT_TRUE(old_run.connect(port_, server_cluster_secret()));
    }
    ASSERT_TRUE(old_run.send(node_peer_hello(NODE_PEER_VERSION, row.id, "127.0.0.1", fake_port, 2)));
    ASSERT_TRUE(old_run.pump_until([&] { return old_run.received_of_type(MEMBERSHIP) == 1; }));
    ServerNode* node = server_node_find_by_id(row.id);
    ASSERT_NE(node, nullptr);
    if (row.stale) {
      server_nodes_update_traffic(node->last_seen + NODE_STALE_TIMEOUT_SECONDS + 0.5);
      ASSERT_TRUE(node->stale);
    }

    Node_Peer_Fixture new_run(node_step);
    ASSERT_TRUE(new_run.connect(port_, server_cluster_secret()));
    ASSERT_TRUE(new_run.send(node_peer_hello(NODE_PEER_VERSION, row.id, "127.0.0.1", fake_port, 2)));
    Node_Peer_Fixture& closed = row.stale ? old_run : new_run;
    Node_Peer_Fixture& kept = row.stale ? new_run : old_run;
    ASSERT_TRUE(closed.pump_until([&] { return closed.disconnected(); }));
    EXPECT_FALSE(kept.disconnected());
    if (row.stale) {
      EXPECT_TRUE(new_run.pump_until([&] { return new_run.received_of_type(MEMBERSHIP) == 1; }));
    }
    EXPECT_EQ(new_run.received_of_type(MEMBERSHIP), row.stale ? 1 : 0) << "a dropped HELLO gets no answer";
    ASSERT_EQ(server_node_find_by_id(row.id), node);
    EXPECT_TRUE(node->connected);
    EXPECT_FALSE(node->stale);
    EXPECT_EQ(node->peer_outgoing, !row.stale && row.old_dialled_by_node);
    EXPECT_EQ(line_count(log, std::string("Node discovery: node joined id=") + row.id + " endpoint="),
              row.stale ? 2u : 1u);
    EXPECT_EQ(line_count(log, "node disconnected"), 0u) << "the replaced connection is no departure";
    // The remaining connection carries the node's traffic.
    const s64 heard = kept.received().size();
    broadcast_node_rpc_simulation_tick_complete(5, 0);
    socket_host_flush(server_node_state.host);
    EXPECT_TRUE(kept.pump_until([&] { return s64(kept.received().size()) > heard; }));
    node_under_test_stop();
    ASSERT_TRUE(node_under_test_start("m", &port_));
  }
}

// A peer silent for 10 s turns stale once and keeps its connection; broadcasts pass it by until
// it is heard again, which makes it live without a second join.
TEST_F(Node_Transport, AStalePeerGetsNoBroadcastUntilItIsHeardAgain) {
  Captured_Log log;
  Node_Peer_Fixture fake(node_step);
  ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
  ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 2)));
  ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
  ServerNode* node = server_node_find_by_id("p");
  ASSERT_NE(node, nullptr);
  server_nodes_update_traffic(node->last_seen + NODE_STALE_TIMEOUT_SECONDS + 0.5);
  ASSERT_TRUE(node->stale);
  EXPECT_EQ(line_count(log, "Node discovery: node stale id=p."), 1u);

  const auto calls_heard = [&] { return fake.received_of_type(u8(NODE_PACKET_TYPE::NODE_RPC)); };
  const s64 before = calls_heard();
  broadcast_node_rpc_simulation_tick_complete(5, 0);
  socket_host_flush(server_node_state.host);
  fake.pump_until([] { return false; }, 0.2);  // time for a message that should not come
  EXPECT_EQ(calls_heard(), before);
  EXPECT_FALSE(fake.disconnected());
  EXPECT_EQ(line_count(log, "Node discovery: node stale id=p."), 1u) << "marked once";

  ASSERT_TRUE(fake.send(node_peer_heartbeat("p")));
  ASSERT_TRUE(fake.pump_until([&] { return !node->stale; }));
  broadcast_node_rpc_simulation_tick_complete(6, 0);
  socket_host_flush(server_node_state.host);
  // The announcement a peer heard again is sent at once, then the broadcast.
  EXPECT_TRUE(fake.pump_until([&] { return calls_heard() == before + 2; }));
  EXPECT_EQ(line_count(log, "Node discovery: node joined id=p endpoint="), 1u) << "back to live is no new join";
}

// A silent node that the store no longer lists as live has died: its stale connection is closed
// as a DISCONNECT would (its restart binds the same address, where the dead connection's traffic
// would break the new process's connections). A stale node the store still lists, or any stale
// node while this node has no current word from the store (its own id unlisted), keeps it.
TEST_F(Node_Transport, AStaleConnectionIsClosedOnlyWhenTheStoreNoLongerListsItsNode) {
  const struct {
    std::vector<std::string> live;  // the store's live list
    bool closed;
  } rows[] = {
      {{"m"}, true},
      {{"m", "p"}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.live));
    Captured_Log log;
    Node_Peer_Fixture fake(node_step);
    ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
    ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 2)));
    ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
    ServerNode* node = server_node_find_by_id("p");
    ASSERT_NE(node, nullptr);
    server_nodes_apply_database_membership(row.live);
    server_nodes_update_traffic(node->last_seen + NODE_STALE_TIMEOUT_SECONDS - 0.5);
    EXPECT_TRUE(node->connected) << "silent but not yet stale";
    server_nodes_update_traffic(node->last_seen + NODE_STALE_TIMEOUT_SECONDS + 0.5);
    EXPECT_TRUE(node->stale);
    EXPECT_EQ(node->connected, !row.closed);
    EXPECT_EQ(node->peer == nullptr, row.closed);
    EXPECT_EQ(line_count(log, "Node discovery: node disconnected id=p."), row.closed ? 1u : 0u);
    if (row.closed) {
      EXPECT_TRUE(fake.pump_until([&] { return fake.disconnected(); }));
    } else {
      fake.pump_until([] { return false; }, 0.2);  // time for a close that should not come
      EXPECT_FALSE(fake.disconnected());
    }
    server_nodes_apply_database_membership({});
    node_under_test_stop();
    ASSERT_TRUE(node_under_test_start("m", &port_));
  }
}

// A stale peer heard again (a HEARTBEAT or a MEMBERSHIP, no new HELLO) is told this node's tick
// and finance mark at once: it dropped the announcements that reached it while this node was
// stale in its table, and lock-step would wait for them for ever. A live peer's heartbeat gets none.
TEST_F(Node_Transport, AStalePeerHeardAgainIsToldTheCurrentTickAndFinanceMark) {
  struct Row {
    const char* name;
    bool stale;
    Node_Peer_Bytes message;
    s64 announcements;
  };
  const std::vector<Row> rows = {
      {"heartbeat from a stale peer", true, node_peer_heartbeat("p"), 1},
      {"membership from a stale peer", true, node_peer_membership(0, {}), 1},
      {"heartbeat from a live peer", false, node_peer_heartbeat("p"), 0},
  };
  constexpr u16 TICK_COMPLETE_CALL = 11;
  constexpr size_t TICK_COMPLETE_BYTES = 19;  // type, call id, tick, finance mark
  const u64 tick_before = game_simulation.simulation_tick;
  const u64 finance_before = server_finance_high_water_applied;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Node_Peer_Fixture fake(node_step);
    ASSERT_TRUE(fake.connect(port_, server_cluster_secret()));
    ASSERT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 2)));
    ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
    const auto announced = [&] {
      std::vector<std::pair<u64, u64>> out;
      for (const Node_Peer_Bytes& m : fake.received()) {
        u16 call = 0;
        if (m.size() != TICK_COMPLETE_BYTES || m[0] != u8(NODE_PACKET_TYPE::NODE_RPC)) continue;
        std::memcpy(&call, m.data() + 1, sizeof call);
        if (call != TICK_COMPLETE_CALL) continue;
        u64 tick = 0, finance = 0;
        std::memcpy(&tick, m.data() + 3, sizeof tick);
        std::memcpy(&finance, m.data() + 11, sizeof finance);
        out.push_back({tick, finance});
      }
      return out;
    };
    ASSERT_TRUE(fake.pump_until([&] { return announced().size() == 1; })) << "the HELLO's announcement";
    ServerNode* node = server_node_find_by_id("p");
    ASSERT_NE(node, nullptr);
    if (row.stale) {
      server_nodes_update_traffic(node->last_seen + NODE_STALE_TIMEOUT_SECONDS + 0.5);
      ASSERT_TRUE(node->stale);
    }
    game_simulation.simulation_tick = 4242;
    server_finance_high_water_applied = 17;
    ASSERT_TRUE(fake.send(row.message));
    if (row.announcements > 0) {
      ASSERT_TRUE(fake.pump_until([&] { return s64(announced().size()) == 1 + row.announcements; }));
      EXPECT_EQ(announced().back(), (std::pair<u64, u64>{4242, 17}));
    } else {
      fake.pump_until([] { return false; }, 0.2);  // time for a message that should not come
      EXPECT_EQ(announced().size(), 1u);
    }
    EXPECT_FALSE(node->stale);
    game_simulation.simulation_tick = tick_before;
    server_finance_high_water_applied = finance_before;
    EXPECT_TRUE(fake.close());
    node_under_test_stop();
    ASSERT_TRUE(node_under_test_start("m", &port_));
  }
}

// Failed sends are logged at failure counts 1, 2, 3, 4, 8 and 16, never 5 to 7 or 9 to 15.
TEST_F(Node_Transport, FailedSendsAreLoggedOnTheFirstFourAndThenAtPowersOfTwo) {
  Captured_Log log;
  // A dial nobody answers: the connection never comes up, so every send on it fails.
  ASSERT_TRUE(server_node_connect_endpoint({"127.0.0.1", free_loopback_udp_port()}, seconds_since_init()));
  ASSERT_EQ(server_node_state.nodes.size(), 1u);
  Socket_Peer* peer = server_node_state.nodes[0].peer;
  ASSERT_NE(peer, nullptr);
  Packet packet;
  init_packet_to_write(packet);
  packet_write(packet, NODE_PACKET_TYPE::HEARTBEAT);
  node_packet_write_string(packet, "m");
  for (s32 i = 0; i < 17; i++) EXPECT_FALSE(server_node_packet_send(peer, &packet));
  std::vector<std::string> failures;
  for (const std::string& text : log.texts()) {
    if (text.find("transport.node_send failed") == std::string::npos) continue;
    EXPECT_NE(text.find("bytes=10 packet=HEARTBEAT"), std::string::npos) << text;
    failures.push_back(text.substr(text.find("failures=")));
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"failures=1.\n", "failures=2.\n", "failures=3.\n", "failures=4.\n",
                                                "failures=8.\n", "failures=16.\n"}));
  EXPECT_FALSE(server_node_packet_send(nullptr, &packet));
  EXPECT_FALSE(server_node_send_packet(&server_node_state.nodes[0], packet)) << "not connected: nothing is sent";
}

// The store's live list: this node's own id sets its flag and makes no record; another id gets a
// named record without an endpoint; a node no longer listed loses its flag.
TEST_F(Node_Transport, TheStoresLiveListMarksRecordsAndNeverAddsThisNode) {
  server_nodes_apply_database_membership({"m", "q"});
  EXPECT_TRUE(self_database_live);
  EXPECT_EQ(server_node_find_by_id("m"), nullptr);
  ServerNode* q = server_node_find_by_id("q");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->database_live);
  EXPECT_TRUE(q->advertise.host.empty());
  server_nodes_apply_database_membership({});
  EXPECT_FALSE(self_database_live);
  EXPECT_FALSE(q->database_live);
  EXPECT_EQ(server_node_state.nodes.size(), 1u);
}

// A member count outside 0..4096 fails the read before any member is read or the list grows.
TEST(Node_Packet_Members, ACountAbove4096FailsBeforeAnyMemberIsRead) {
  for (s64 count : {s64(4097), s64(-1)}) {
    Node_Peer_Bytes bytes = node_peer_membership(count, {{"q", 1}});
    Packet packet;
    init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
    packet.readhead = 1;
    std::vector<ServerNodeInfo> members;
    EXPECT_FALSE(node_packet_read_members(packet, &members));
    EXPECT_TRUE(packet.failed);
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(packet.readhead, 9) << "nothing read past the count";
  }
  Node_Peer_Bytes bytes = node_peer_membership(1, {{"q", 7}});
  Packet packet;
  init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
  packet.readhead = 1;
  std::vector<ServerNodeInfo> members;
  ASSERT_TRUE(node_packet_read_members(packet, &members));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].id, "q");
  EXPECT_EQ(members[0].advertise.host, "127.0.0.1");
  EXPECT_EQ(members[0].advertise.port, 7);
}

// Node ids order byte-wise with bytes unsigned and a proper prefix first: the dial of the node
// whose id sorts first is the connection both ends keep.
TEST(Node_Discovery_Ids, TheSmallerIdByteWiseWinsTheDuplicateConnection) {
  struct Row {
    std::string a, b;
    bool before;
  };
  for (const Row& row : std::vector<Row>{{"a", "b", true},
                                         {"b", "a", false},
                                         {"node1", "node10", true},
                                         {"node10", "node1", false},
                                         {"node2", "node10", false},
                                         {"a", "a", false},
                                         {"z", "\xc3\xa9", true}}) {
    EXPECT_EQ(server_node_id_sorts_before(row.a, row.b), row.before) << row.a << " vs " << row.b;
  }
}

// Without an advertised endpoint: no host, the name "single-node" for an empty id, nothing sent,
// and the admission step still runs every frame (it schedules its next try each time).
TEST(Node_Discovery_Alone, ALoneNodeHasNoHostAndStillRunsItsAdmissionEveryFrame) {
  Captured_Log log;
  Server_Config config;
  ASSERT_TRUE(server_nodes_start(config));
  EXPECT_EQ(server_node_state.host, nullptr);
  EXPECT_FALSE(server_node_state.configured);
  EXPECT_EQ(server_node_state.self.id, "single-node");
  EXPECT_EQ(line_count(log, "Node discovery: single-node server (no node advertise endpoint configured)."), 1u);
  EXPECT_FALSE(server_node_connect_endpoint({"127.0.0.1", 1}, seconds_since_init()));
  EXPECT_TRUE(server_node_state.nodes.empty());

  u64 saved_token = server_game_node_lease_token;
  bool saved_live = self_database_live;
  server_game_node_lease_token = 1;
  self_database_live = false;
  for (s32 frame = 0; frame < 2; frame++) {
    server_node_clear_self_admission();
    server_nodes_update();
    EXPECT_GT(server_node_state.self_join_retry_at, 0.0) << "frame " << frame;
  }
  server_node_clear_self_admission();
  server_game_node_lease_token = saved_token;
  self_database_live = saved_live;
  Server_Node_Counts counts = server_node_counts();
  EXPECT_EQ(counts.known, 1);
  EXPECT_EQ(counts.connected, 1);
  EXPECT_EQ(counts.stale, 0);
  server_node_state = Server_Node_State{};
}

// A peer that cannot prove the secret never gets a message through: the node refuses it in the
// key exchange, before any HELLO.
TEST_F(Node_Transport, APeerWithoutTheSecretIsRefusedBeforeAnyMessage) {
  Captured_Log log;
  Node_Peer_Fixture fake(node_step);
  fake.connect(port_);
  fake.send(node_peer_hello(NODE_PROTOCOL_VERSION, "intruder", "127.0.0.1", 4100, 1));
  EXPECT_TRUE(fake.pump_until([&] { return log.count_containing("node.auth failed") > 0; }, 7.0));
  EXPECT_EQ(log.count_containing("reason=missing_proof"), 1u);
  EXPECT_EQ(server_node_find_by_id("intruder"), nullptr);
  EXPECT_EQ(log.count_containing("Node discovery: node joined"), 0u);
}

}  // namespace node_transport_test
