// Lock-step between active nodes: the tick gate's cluster part against peer records (their ticks,
// finance marks, admission phases and liveness), the fail-closed stop of a desynchronised node, a
// reconnected fake peer over 127.0.0.1 that holds ticks until it announces again, the raised
// finance mark reaching the peer, the frame's short listen, and the gate's metric lines.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/object/server_config.h"
#include "game/simulation/simulation_gate.h"
#include "game/simulation/simulation_tick.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_lock_step.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/health.h"
#include "targets/server/prometheus.h"
#include "targets/server/runtime_state.h"
#include "targets/server/prometheus_text_parser.h"

namespace node_lock_step_test {

// In a received message the first byte is the type, and under NODE_RPC the next two bytes carry
// the procedure number, low byte first. SIMULATION_TICK_COMPLETE is such a procedure number, not a
// message type.
constexpr u8 MEMBERSHIP = 2;
constexpr u8 NODE_RPC = 4;
constexpr u16 SIMULATION_TICK_COMPLETE = 11;

// Each fake peer gets this function at construction, so the node's traffic advances on the test's
// own thread while the test pumps.
void node_step() { server_nodes_update_traffic(seconds_since_init()); }

// Appends eight bytes, lowest first, whatever the machine's byte order: 0x0102 goes out as 02 01
// and six zero bytes.
void put_u64(Node_Peer_Bytes& out, u64 value) {
  for (int i = 0; i < 8; i++) out.push_back(u8(value >> (8 * i)));
}

// The inverse of put_u64. It does no bounds check, so the caller must know that bytes at..at+7
// exist. The cast to u64 comes before the shift because a u8 would be promoted to int, which
// cannot be shifted by 32 or more.
u64 get_u64(const Node_Peer_Bytes& bytes, size_t at) {
  u64 value = 0;
  for (int i = 0; i < 8; i++) value |= u64(bytes[at + i]) << (8 * i);
  return value;
}

// The tick comes first and the finance mark second, the same order in which announcements() reads
// them back.
Node_Peer_Bytes tick_complete(u64 tick, u64 finance_high_water) {
  Node_Peer_Bytes arguments;
  put_u64(arguments, tick);
  put_u64(arguments, finance_high_water);
  return node_peer_call(SIMULATION_TICK_COMPLETE, arguments);
}

// The SIMULATION_TICK_COMPLETE announcements the fake peer received, as (tick, finance mark).
std::vector<std::pair<u64, u64>> announcements(const Node_Peer_Fixture& fake) {
  std::vector<std::pair<u64, u64>> out;
  for (const Node_Peer_Bytes& m : fake.received()) {
    // 19 bytes are 1 for the type, 2 for the procedure number and 8 for each of the two values,
    // which puts the values at offsets 3 and 11. The size is tested first, so the indexing after
    // it stays inside shorter messages too.
    if (m.size() == 19 && m[0] == NODE_RPC && (m[1] | m[2] << 8) == SIMULATION_TICK_COMPLETE) {
      out.emplace_back(get_u64(m, 3), get_u64(m, 11));
    }
  }
  return out;
}

// The gate reads and writes process-wide globals, so the fixture sets them before a test and puts
// them back after it. Cases that only need peer records fill server_node_state by hand; the others
// call start_node() and then greet().
class Node_Lock_Step : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is copied before the node's own procedures are installed over it, so TearDown can
    // put the earlier one back.
    saved_procedures_ = rpc_node_procedures;
    install_node_call_procedures();
    self_database_live = true;
    server_topology_failed_closed = false;
    server_reset_finance_marks();
    server_simulation_health = Server_Simulation_Health{};
    server_tick_gate_waits_on_peers = false;
  }
  void TearDown() override {
    // The node stops while sockets are still up and its procedures are still installed; only then
    // are those two taken away from under it.
    node_under_test_stop();
    if (socket_started_) socket_shutdown();
    rpc_node_procedures = saved_procedures_;
    self_database_live = false;
    server_topology_failed_closed = false;
    server_reset_finance_marks();
    server_simulation_health = Server_Simulation_Health{};
    server_tick_gate_waits_on_peers = false;
    server_simulation_unit_placement_requested = false;
    game_simulation.simulation_tick = 0;
    // The fail-closed case leaves exit code 1 and running false. Without this reset a later test
    // would start in a process that already looks stopped.
    process_exit_code = 0;
    running.store(true);
  }

  // Cluster mode with a node host on 127.0.0.1, for the cases a real connection shows.
  void start_node() {
    // The flag is set between the two steps: a failed socket start is not shut down in TearDown,
    // while a node that fails to start still gets its sockets closed.
    ASSERT_TRUE(socket_initialize());
    socket_started_ = true;
    ASSERT_TRUE(node_under_test_start("m", &port_));
  }

  // The fake peer "p" connects and is greeted; its record is then listed database live.
  ServerNode* greet(Node_Peer_Fixture& fake, s64 memberships_before = 0) {
    // These are EXPECT checks because ASSERT needs a function returning void. After a failure the
    // record may be null, so callers test the result before using it.
    EXPECT_TRUE(fake.connect(port_, server_cluster_secret()));
    EXPECT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, "p", "127.0.0.1", u16(port_ + 1), 2)));
    // The count belongs to this one fixture. A freshly built fake peer has received nothing, so
    // the default of 0 waits for its first MEMBERSHIP.
    EXPECT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == memberships_before + 1; }));
    ServerNode* node = server_node_find_by_id("p");
    // Set by hand because the gate holds ticks only for active peers; a connected record that is
    // not database live would be passed over.
    if (node) node->database_live = true;
    return node;
  }

  Rpc_Node_Procedures saved_procedures_;
  bool socket_started_ = false;
  u16 port_ = 0;
};

// An active, live peer record as discovery leaves it after announcements up to `completed`.
ServerNode live_peer(std::string id, u64 completed) {
  // Every field that the gate checks on an active peer starts out favourable, so a row can spoil a
  // single one and know which check refused the tick.
  ServerNode node;
  node.id = std::move(id);
  node.connected = true;
  node.stale = false;
  node.database_live = true;
  node.completed_simulation_tick = completed;
  node.received_simulation_tick = completed;
  node.simulation_tick_seen = true;
  return node;
}

TEST_F(Node_Lock_Step, TheGateRunsTheTickOnlyWhenEveryActivePeerIsWithinOneTickAndNothingHoldsIt) {
  using Counter = u64 Server_Simulation_Health::*;
  // One row is the full input of a gate call and its expected outcome. The counter is a pointer to
  // member, so a row can name the field that must rise without a switch over reasons.
  struct Row {
    const char* name;
    bool cluster;
    bool self_live;
    std::vector<ServerNode> records;
    u64 required_finance;
    u64 tick;
    bool runs;
    Counter counter;         // the refusal's counter; null when the tick runs
    bool waits_on_peers;     // a message from a peer may let the tick start
  };
  // The record is taken by value, so the change touches only this row's copy.
  auto with = [](ServerNode node, auto change) {
    change(node);
    return node;
  };
  // The record has announced no tick and is not marked database live, so only its admission phase
  // can hold the gate. The row with PAUSE shows it: tick 100 runs although this record has
  // completed nothing.
  auto join = [&](SIMULATION_JOIN_PHASE phase, u64 join_tick) {
    ServerNode warming;
    warming.id = "w";
    warming.connected = true;
    warming.stale = false;
    warming.join_phase = phase;
    warming.join_tick = join_tick;
    return warming;
  };
  // To run tick 100 a peer must have completed 99 or 100; 98 makes the node wait. An admission in
  // ALIGN lets ticks run up to and including its join tick, so 120 runs and 121 does not.
  // waits_on_peers is true only where a message can clear the refusal; an unavailable peer or this
  // node's own warming does not count as such a wait.
  const std::vector<Row> rows = {
      {"peer at 99", true, true, {live_peer("b", 99)}, 0, 100, true, nullptr, false},
      {"peer at 100", true, true, {live_peer("b", 100)}, 0, 100, true, nullptr, false},
      {"peer at 98", true, true, {live_peer("b", 98)}, 0, 100, false, &Server_Simulation_Health::blocked_peer_tick, true},
      {"second peer at 98", true, true, {live_peer("b", 100), live_peer("c", 98)}, 0, 100, false,
       &Server_Simulation_Health::blocked_peer_tick, true},
      {"peer's finance mark below the required one", true, true,
       {with(live_peer("b", 99), [](ServerNode& n) { n.finance_high_water = 4; })}, 5, 100, false,
       &Server_Simulation_Health::blocked_peer_finance, true},
      {"peer's finance mark at the required one", true, true,
       {with(live_peer("b", 99), [](ServerNode& n) { n.finance_high_water = 5; })}, 5, 100, true, nullptr, false},
      {"admission aligning at 120, tick 120", true, true, {live_peer("b", 119), join(SIMULATION_JOIN_PHASE::ALIGN, 120)},
       0, 120, true, nullptr, false},
      {"admission aligning at 120, tick 121", true, true, {live_peer("b", 120), join(SIMULATION_JOIN_PHASE::ALIGN, 120)},
       0, 121, false, &Server_Simulation_Health::blocked_join, true},
      {"admission paused", true, true, {live_peer("b", 99), join(SIMULATION_JOIN_PHASE::PAUSED, 0)}, 0, 100, false,
       &Server_Simulation_Health::blocked_join, true},
      {"admission aligned", true, true, {live_peer("b", 99), join(SIMULATION_JOIN_PHASE::ALIGNED, 99)}, 0, 100, false,
       &Server_Simulation_Health::blocked_join, true},
      {"admission only asked to pause", true, true, {live_peer("b", 99), join(SIMULATION_JOIN_PHASE::PAUSE, 0)}, 0, 100,
       true, nullptr, false},
      {"active peer not connected", true, true,
       {with(live_peer("b", 99), [](ServerNode& n) { n.connected = false; })}, 0, 100, false,
       &Server_Simulation_Health::blocked_peer_unavailable, false},
      {"active peer stale", true, true, {with(live_peer("b", 99), [](ServerNode& n) { n.stale = true; })}, 0, 100, false,
       &Server_Simulation_Health::blocked_peer_unavailable, false},
      {"peer not active, far behind", true, true,
       {with(live_peer("b", 3), [](ServerNode& n) { n.database_live = false; })}, 0, 100, true, nullptr, false},
      {"this node warming", true, false, {live_peer("b", 99)}, 0, 100, false,
       &Server_Simulation_Health::blocked_self_database, false},
      {"cluster mode without records", true, true, {}, 0, 100, true, nullptr, false},
      {"a lone node with a record at 98", false, true, {live_peer("b", 98)}, 0, 100, true, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every input is written again for each row, so no row depends on what the one before it left
    // behind.
    server_node_state.configured = row.cluster;
    server_node_state.nodes = row.records;
    self_database_live = row.self_live;
    server_finance_high_water_required = row.required_finance;
    server_simulation_health = Server_Simulation_Health{};
    server_tick_gate_waits_on_peers = false;
    EXPECT_EQ(server_nodes_can_start_simulation_tick(row.tick), row.runs);
    // Exactly one counter is expected at 1, or none when the tick runs. Comparing the whole list
    // of reasons also catches a refusal that is counted under two of them.
    Server_Simulation_Health expected{};
    if (row.counter) expected.*row.counter = 1;
    for (const Tick_Gate_Reason& r : TICK_GATE_REASONS)
      EXPECT_EQ(server_simulation_health.*r.counter, expected.*r.counter) << r.reason;
    EXPECT_EQ(server_tick_gate_waits_on_peers, row.waits_on_peers);
    // A refusal in this table is a wait that may end; none of them may mark the topology as
    // failed.
    EXPECT_FALSE(server_topology_failed_closed);
  }
}

// A peer two ticks ahead: the node fails closed at once, and the next gate call stops it.
TEST_F(Node_Lock_Step, APeerTwoTicksAheadFailsTheNodeClosedAndTheNextGateCallStopsIt) {
  // With 100 as the next local tick this node has completed 99. A peer at 100 would be one ahead
  // and allowed; 101 can no longer be reached in step, so waiting would not help.
  server_node_state.configured = true;
  server_node_state.nodes = {live_peer("b", 101)};
  Captured_Log log;
  EXPECT_FALSE(server_nodes_can_start_simulation_tick(100));
  EXPECT_TRUE(server_topology_failed_closed);
  EXPECT_EQ(log.count_containing("Simulation tick desynchronized local_next=100 peer=b peer_tick=101."), 1u);
  EXPECT_EQ(process_exit_code, 0) << "the stop comes with the next gate call";
  EXPECT_TRUE(running.load());

  // This is the whole gate, not just its cluster part. It sees the failure flag left by the first
  // call and refuses under the lease reason before it stops the process.
  EXPECT_FALSE(server_simulation_tick_can_start(100));
  EXPECT_EQ(process_exit_code, 1);
  EXPECT_FALSE(running.load());
  EXPECT_EQ(server_simulation_health.blocked_lease, 1u);
  // The first call went straight to the cluster part, which does not count an attempt, so the
  // total is 1 and not 2.
  EXPECT_EQ(server_simulation_health.gate_attempts, 1u);
}

// HELLO resets a peer's marks: lock-step waits for its first announcement after each HELLO, and
// holds ticks while it is away.
TEST_F(Node_Lock_Step, AReconnectedPeerHoldsTicksUntilItsFirstAnnouncement) {
  start_node();
  {
    // The inner block ends this fake peer's life before the second one connects under the same id.
    Node_Peer_Fixture fake(node_step);
    ServerNode* node = greet(fake);
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(server_nodes_can_start_simulation_tick(100)) << "nothing announced since HELLO";
    EXPECT_EQ(server_simulation_health.blocked_peer_tick, 1u);
    ASSERT_TRUE(fake.send(tick_complete(99, 0)));
    ASSERT_TRUE(fake.pump_until([&] { return node->simulation_tick_seen; }));
    EXPECT_TRUE(server_nodes_can_start_simulation_tick(100));
    // Closing clears connected but leaves the record in the table and database live, so it still
    // counts as an active peer.
    ASSERT_TRUE(fake.close());
    ASSERT_TRUE(fake.pump_until([&] { return !node->connected; }));
    EXPECT_FALSE(server_nodes_can_start_simulation_tick(100)) << "an active peer away holds every tick";
    EXPECT_EQ(server_simulation_health.blocked_peer_unavailable, 1u);
  }
  Node_Peer_Fixture again(node_step);
  ServerNode* node = greet(again);
  ASSERT_NE(node, nullptr);
  // The first connection had announced 99. Had that mark survived the new HELLO, tick 100 would
  // run here on old knowledge.
  EXPECT_EQ(node->completed_simulation_tick, 0u);
  EXPECT_FALSE(node->simulation_tick_seen);
  EXPECT_FALSE(server_nodes_can_start_simulation_tick(100));
  // The second refusal for this reason; the one during the absence was counted as peer_unavailable
  // instead.
  EXPECT_EQ(server_simulation_health.blocked_peer_tick, 2u);
  ASSERT_TRUE(again.send(tick_complete(100, 0)));
  ASSERT_TRUE(again.pump_until([&] { return node->simulation_tick_seen; }));
  EXPECT_TRUE(server_nodes_can_start_simulation_tick(101));
}

// A raised applied mark goes out at once with the current tick; an unchanged mark and a lone
// node send nothing. Delivery is ordered, so an unwanted send would arrive before the wanted one.
TEST_F(Node_Lock_Step, ARaisedFinanceMarkIsAnnouncedToThePeers) {
  start_node();
  Node_Peer_Fixture fake(node_step);
  ASSERT_NE(greet(fake), nullptr);
  // Taking in the greeting's announcement first fixes its place at index 0, so the next one to
  // arrive is index 1.
  ASSERT_TRUE(fake.pump_until([&] { return announcements(fake).size() == 1; })) << "the greeting's announcement";

  game_simulation.simulation_tick = 76;
  server_finance_high_water_applied = 5;
  // The argument is the mark before the change. It equals the applied 5, so nothing was raised.
  server_nodes_announce_finance_mark(5);
  server_node_state.configured = false;
  server_nodes_announce_finance_mark(3);
  server_node_state.configured = true;
  // The tick moves on before the one call that must send. If either earlier call had sent, index 1
  // would hold (76, 5) instead of (77, 5).
  game_simulation.simulation_tick = 77;
  server_nodes_announce_finance_mark(3);
  ASSERT_TRUE(fake.pump_until([&] { return announcements(fake).size() == 2; }));
  EXPECT_EQ(announcements(fake)[1], (std::pair<u64, u64>{77, 5}));
}

// The frame's short listen returns as soon as a peer's message was handled, and at its deadline
// when none comes.
TEST_F(Node_Lock_Step, TheListenEndsWithThePeersMessageOrAtItsDeadline) {
  EXPECT_FALSE(server_nodes_await_peer_message(seconds_since_init() + 1.0)) << "no node host";
  start_node();
  Node_Peer_Fixture fake(node_step);
  ServerNode* node = greet(fake);
  ASSERT_NE(node, nullptr);
  // The greeting's traffic is finished before the clock starts, so the listen that follows meets
  // real silence.
  ASSERT_TRUE(fake.pump_until([&] { return announcements(fake).size() == 1; }));

  const f64 started = seconds_since_init();
  EXPECT_FALSE(server_nodes_await_peer_message(started + 0.005));
  const f64 waited = seconds_since_init() - started;
  // The lower bound proves that the listen lasted until its deadline. The upper bound is loose so
  // that a busy machine does not fail the test.
  EXPECT_GE(waited, 0.005);
  EXPECT_LT(waited, 1.0);

  ASSERT_TRUE(fake.send(tick_complete(42, 0)));
  bool heard = false;
  // A single listen may end before the announcement has been handled, so up to 20 listens of 0.1 s
  // are allowed, about two seconds in all. The listen stands left of the || because otherwise it
  // would be skipped once heard is true.
  for (int i = 0; i < 20 && node->completed_simulation_tick != 42; i++) {
    heard = server_nodes_await_peer_message(seconds_since_init() + 0.1) || heard;
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(node->completed_simulation_tick, 42u);
}

// Every gate counter is a metric series by reason; the totals outlive the health report, which
// zeroes its window.
TEST_F(Node_Lock_Step, EveryGateCounterIsAMetricByReasonThatNeverGoesDown) {
  auto page = [] {
    Prometheus_Page p = parse_prometheus_text(prometheus_metrics_document());
    EXPECT_EQ(p.error, "");
    return p;
  };
  // The page is not const because operator[] may insert. A missing series would then be an empty
  // string, on which stoull throws; the count checks below rule that out for the first page.
  auto value = [](Prometheus_Page& p, const std::string& series) { return std::stoull(p.samples[series]); };
  auto reason_series = [](std::string_view reason) {
    return std::string("torvane_server_tick_gate_blocked_total{reason=\"") + std::string(reason) + "\"}";
  };
  const std::string attempts = "torvane_server_tick_gate_attempts_total";
  // The totals belong to the process and may already be above zero, so the test compares
  // differences between two pages.
  Prometheus_Page before = page();
  ASSERT_EQ(before.samples.count(attempts), 1u);
  for (const Tick_Gate_Reason& r : TICK_GATE_REASONS) ASSERT_EQ(before.samples.count(reason_series(r.reason)), 1u);
  // The peer_tick reason is singled out by its text further down; this makes sure that a reason of
  // that name exists.
  EXPECT_EQ(before.samples.count(reason_series("peer_tick")), 1u);

  server_simulation_health.gate_attempts = 1000;
  u64 n = 1;
  // Each reason gets its own number, 1 to 10 in list order, so two swapped counters would show up
  // in the log line and in the metrics.
  for (const Tick_Gate_Reason& r : TICK_GATE_REASONS) server_simulation_health.*r.counter = n++;
  {
    Captured_Log log(VERBOSE);
    server_log_simulation_health();
    EXPECT_EQ(log.count_containing("gate_attempts=1000 "), 1u);
    EXPECT_EQ(log.count_containing("blocked={lease:1 placement_paused:2 placement_fence:3 hydration:4 finance:5 "
                                   "self_database:6 join:7 peer_unavailable:8 peer_finance:9 peer_tick:10}"),
              1u);
  }
  EXPECT_EQ(server_simulation_health.blocked_peer_tick, 0u) << "the report zeroes its window";
  // Counts made after the report form a new window. The metric must add them to what the report
  // has already cleared.
  server_simulation_health.blocked_peer_tick = 100;
  server_simulation_health.gate_attempts = 100;

  Prometheus_Page after = page();
  // 1000 from the reported window plus 100 from the open one.
  EXPECT_EQ(value(after, attempts) - value(before, attempts), 1100u);
  n = 1;
  for (const Tick_Gate_Reason& r : TICK_GATE_REASONS) {
    // peer_tick is tenth in the list, so it must have grown by 10 + 100 = 110; the other reasons
    // grew by their own number alone.
    const u64 expected = n++ + (r.reason == "peer_tick" ? 100 : 0);
    EXPECT_EQ(value(after, reason_series(r.reason)) - value(before, reason_series(r.reason)), expected) << r.reason;
  }
}

}  // namespace node_lock_step_test
