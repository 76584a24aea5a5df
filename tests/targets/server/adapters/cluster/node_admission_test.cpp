// Exact-tick admission against fake nodes over 127.0.0.1 and a real store: the warming node
// agreeing on a boundary with fake active peers (and every way that ends in a cancel), the first
// node aligning on itself, the active node's answers to a fake warming peer, the fence release
// and the sparse rejection line.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/object/server_config.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "support/database_fixture.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace node_admission_test {

// The first byte of a peer message is its type; after NODE_RPC comes a u16 call number. The values
// are written out here, so if the node numbered its messages differently, the fakes would not
// recognise them and the waits below would fail.
constexpr u8 HELLO = 1;
constexpr u8 MEMBERSHIP = 2;
constexpr u8 NODE_RPC = 4;
constexpr u16 SIMULATION_JOIN_CALL = 10;
constexpr u16 SIMULATION_TICK_COMPLETE_CALL = 11;
using Phase = SIMULATION_JOIN_PHASE;

// Appends the value's bytes in host order with no padding, so consecutive puts pack fields back to
// back.
template <typename T>
void admission_put(Node_Peer_Bytes& out, T value) {
  u8 bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Copies with memcpy because wire offsets are not aligned for T: the call number sits at byte 1
// and the f64 clock at byte 20. There is no bounds check, so callers test the message size first,
// as is_call does.
template <typename T>
T admission_get(const Node_Peer_Bytes& in, size_t at) {
  T value{};
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

// The join call as the wire lays it out: u8 phase, u64 token, u64 tick, f64 clock, f64 rate.
Node_Peer_Bytes join_call(Phase phase, u64 token, u64 tick, f64 elapsed = 5000.0, f64 rate = 1.0) {
  // The arguments take 1 + 8 + 8 + 8 + 8 = 33 bytes. With the type byte and the u16 call number in
  // front that makes 36, the size joins_seen asks for. The order of the puts is the wire order and
  // must match the offsets read there.
  Node_Peer_Bytes args;
  admission_put(args, u8(phase));
  admission_put(args, token);
  admission_put(args, tick);
  admission_put(args, elapsed);
  admission_put(args, rate);
  return node_peer_call(SIMULATION_JOIN_CALL, args);
}

// Two u64 arguments behind the 3 header bytes give 19 bytes, the size ticks_announced expects.
// These tests leave the second argument at zero.
Node_Peer_Bytes tick_complete_call(u64 tick) {
  Node_Peer_Bytes args;
  admission_put(args, tick);
  admission_put(args, u64(0));
  return node_peer_call(SIMULATION_TICK_COMPLETE_CALL, args);
}

struct Join_Seen {
  Phase phase = Phase::NONE;
  u64 token = 0;
  u64 tick = 0;
  f64 elapsed = 0;
  f64 rate = 0;
};

// The size is compared first, so a shorter message is turned down before byte 0 or the call number
// is read. A size below 3 must not be passed in.
bool is_call(const Node_Peer_Bytes& message, u16 call, size_t size) {
  return message.size() == size && message[0] == NODE_RPC && admission_get<u16>(message, 1) == call;
}

// Every join call the fake received, decoded from the wire bytes.
std::vector<Join_Seen> joins_seen(const Node_Peer_Fixture& fake) {
  std::vector<Join_Seen> out;
  for (const Node_Peer_Bytes& m : fake.received()) {
    if (!is_call(m, SIMULATION_JOIN_CALL, 36)) continue;
    // Byte 0 is the type and bytes 1 and 2 the call number, so the phase is at 3, the token at 4,
    // the tick at 12, the clock at 20 and the rate at 28, ending at byte 36.
    out.push_back({Phase(m[3]), admission_get<u64>(m, 4), admission_get<u64>(m, 12), admission_get<f64>(m, 20),
                   admission_get<f64>(m, 28)});
  }
  return out;
}

// Counts over everything the fake has received, not just since the last step. A test that reuses a
// fake for several admissions and expects exactly 1 therefore depends on each admission having its
// own token.
s64 joins_of(const Node_Peer_Fixture& fake, Phase phase, u64 token, u64 tick) {
  s64 count = 0;
  for (const Join_Seen& j : joins_seen(fake)) count += j.phase == phase && j.token == token && j.tick == tick;
  return count;
}

// The tick announcements the fake received, in order.
std::vector<u64> ticks_announced(const Node_Peer_Fixture& fake) {
  std::vector<u64> out;
  for (const Node_Peer_Bytes& m : fake.received()) {
    if (is_call(m, SIMULATION_TICK_COMPLETE_CALL, 19)) out.push_back(admission_get<u64>(m, 3));
  }
  return out;
}

// Each fake gets this as its step callback, so waiting on a fake also serves the node under test
// on the same thread. It handles traffic alone; the tests call server_nodes_update_admission
// themselves and can check the state between two admission steps.
void admission_node_step() { server_nodes_update_traffic(seconds_since_init()); }

// The node under test is "a" on 127.0.0.1 with its own store; fake nodes dial it.
class Node_Admission : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before sockets and the database are used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("a", &port_));
    // Saved before install_node_call_procedures changes the global table, so that TearDown can put
    // the earlier one back.
    saved_procedures_ = rpc_node_procedures;
    install_node_call_procedures();
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    // The migrations create the tables, so they run before the row for "a" is inserted below.
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("a");
    sql("INSERT INTO game_nodes(node_id) VALUES ('a')");
    reset_units();
    game_simulation.world_clock = WorldClock{};
  }
  void TearDown() override {
    // The fakes go first, while the node and the socket layer they are connected to still exist.
    fakes_.clear();
    rpc_node_procedures = saved_procedures_;
    node_under_test_stop();
    socket_shutdown();
    reset_units();
    reset_server_simulation_unit_authority_state();
    server_topology_failed_closed = false;
    self_database_live = false;
    server_control_node_cached = false;
    server_game_node_lease_token = 0;
    server_navigation_cache_loaded = false;
    game_simulation.world_clock = WorldClock{};
    // Several tests drive the node into its exit path. Resetting here covers a test that an ASSERT
    // ended before its own reset, so the next test does not start with a stopped server.
    process_exit_code = 0;
    running = true;
    db_disconnect(server_database);
    Database_Test::TearDown();
  }
  // Unit and chunk storage and the tick are process globals, so they are cleared both before and
  // after a test.
  static void reset_units() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    game_simulation.simulation_tick = 0;
    game_simulation.simulation_accumulator = 0;
  }

  // A fresh lease for "a", owning unit 10 ready in the store and in memory: a warming node the
  // store names first.
  void warm_up() {
    ASSERT_TRUE(server_begin_game_node_lease());
    // The upsert lets a test call this again after a cancelled admission, which leaves the row in
    // place without an owner. The unit covers chunks -1 and 0 on both axes, and the in-memory unit
    // below has to match that square.
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (10, -1, -1, 2, 'a', 1, true) ON CONFLICT (id) DO UPDATE SET owner_node_id = 'a', ready = true");
    ASSERT_NE(create_simulation_unit(10, 1, vec2l{-1, -1}, 2, true), nullptr);
  }

  // A fake node that said HELLO and is known by its id.
  Node_Peer_Fixture& add_fake(const std::string& id) {
    // The fixtures are held by pointer, so references returned for earlier fakes stay valid when
    // this vector grows.
    fakes_.push_back(std::make_unique<Node_Peer_Fixture>(admission_node_step));
    Node_Peer_Fixture& fake = *fakes_.back();
    EXPECT_TRUE(fake.connect(port_, server_cluster_secret()));
    EXPECT_TRUE(fake.pump_until([&] { return fake.received_of_type(HELLO) == 1; }));
    // The handshake has a fixed order: the node's HELLO arrives, the fake answers with its own,
    // and MEMBERSHIP shows that the node accepted it. The advertised port differs per fake, port_
    // + 11 for the first and port_ + 12 for the second.
    EXPECT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, id, "127.0.0.1", u16(port_ + 10 + fakes_.size()), 2)));
    EXPECT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
    EXPECT_NE(record(id), nullptr) << id;
    return fake;
  }
  static ServerNode* record(const std::string& id) { return server_node_find_by_id(id); }

  // Services the node and every fake until `done`; bounded in time.
  bool pump(const std::function<bool()>& done, f64 timeout_seconds = 2.0) {
    f64 deadline = seconds_since_init() + timeout_seconds;
    // Every round sleeps at least 200 microseconds, so 20000 rounds last 4 s or more and the
    // default 2 s deadline normally ends the wait first. The condition is tested after serving and
    // before the deadline, so success in the last round still counts.
    for (s64 round = 0; round < 20000; round++) {
      for (auto& fake : fakes_) fake->pump_until([] { return true; });
      if (done()) return true;
      if (seconds_since_init() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // An active peer: live and ready in the store and announcing `tick`. The warming node learns
  // that it is active from the store when it asks whether it may be admitted, not from its
  // last reconcile.
  void announce(Node_Peer_Fixture& fake, const std::string& id, u64 tick) {
    // The store row is written before the announcement is sent, so the peer is already live and
    // ready there when the test next runs an admission step. For a known peer the upsert renews
    // the lease and the ready flag and leaves the token as it was.
    sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES ('" + id +
        "', 77, true, clock_timestamp() + interval '1 hour') ON CONFLICT (node_id) DO UPDATE SET "
        "simulation_ready = true, lease_expires_at = clock_timestamp() + interval '1 hour'");
    ASSERT_TRUE(fake.send(tick_complete_call(tick)));
    // The seen flag is checked as well as the number, because a record that has heard no
    // announcement could already satisfy the comparison for a low tick.
    ASSERT_TRUE(pump([&] { return record(id)->completed_simulation_tick >= tick && record(id)->simulation_tick_seen; }));
  }
  static Phase own_phase() { return server_node_state.self_join_phase; }
  // A NULL owner reads as "-", which is how the tests recognise a unit that was given back.
  std::string unit_owner() { return sql("SELECT coalesce(owner_node_id, '-') FROM simulation_units WHERE id = 10"); }

  u16 port_ = 0;
  Rpc_Node_Procedures saved_procedures_;
  std::vector<std::unique_ptr<Node_Peer_Fixture>> fakes_;
};

// Paused at 100 and 101 the peers agree on 101; the peer at 100 must complete 101 before its
// ALIGNED counts; the clock taken is that of "b", which sorts before "c" although "c" came first.
TEST_F(Node_Admission, TwoActivePeersAgreeOnTheHigherTickAndTheNodeTakesTheFirstIdsClock) {
  warm_up();
  // The fake "c" connects before "b", so connection order and id order disagree and the test can
  // tell which one picks the clock.
  Node_Peer_Fixture& c = add_fake("c");
  Node_Peer_Fixture& b = add_fake("b");
  announce(c, "c", 101);
  announce(b, "b", 100);
  // Tick 7 and clock 1.0 at rate 3.0 match neither peer, so the checks at the end show that the
  // values were really taken over.
  game_simulation.simulation_tick = 7;
  game_simulation.world_clock = WorldClock{1.0, 3.0};
  // Read after warm_up, since beginning the lease is what sets the token that every join message
  // of this admission carries.
  const u64 token = server_game_node_lease_token;

  Captured_Log log;
  server_nodes_update_admission(seconds_since_init());
  ASSERT_EQ(own_phase(), Phase::PAUSE);
  EXPECT_EQ(log.count_containing("Game node admission requested a common tick boundary from 2 active nodes."), 1u);
  ASSERT_TRUE(pump([&] { return joins_of(b, Phase::PAUSE, token, 0) == 1 && joins_of(c, Phase::PAUSE, token, 0) == 1; }));

  ASSERT_TRUE(c.send(join_call(Phase::PAUSED, token, 101)));
  ASSERT_TRUE(b.send(join_call(Phase::PAUSED, token, 100)));
  ASSERT_TRUE(pump([&] {
    return record("b")->join_phase == Phase::PAUSED && record("c")->join_phase == Phase::PAUSED;
  }));
  // Receiving the PAUSED messages just stored them on the peer records; this step evaluates them.
  // With 101 and 100 the higher tick is chosen, so "c" stays where it is and "b" has one more tick
  // to run.
  server_nodes_update_admission(seconds_since_init());
  ASSERT_EQ(own_phase(), Phase::ALIGN);
  EXPECT_EQ(server_node_state.self_join_tick, 101u);
  ASSERT_TRUE(pump([&] { return joins_of(b, Phase::ALIGN, token, 101) == 1 && joins_of(c, Phase::ALIGN, token, 101) == 1; }));

  // The clock and rate of "c" are 4e-7 away from those of "b": close enough to be accepted, yet
  // different enough that the exact comparisons with 5000.0 and 1.0 below fail if the clock of "c"
  // is taken. A gap of 2e-6 is refused in the next test.
  ASSERT_TRUE(c.send(join_call(Phase::ALIGNED, token, 101, 5000.0000004, 1.0000004)));
  ASSERT_TRUE(b.send(join_call(Phase::ALIGNED, token, 101, 5000.0, 1.0)));
  ASSERT_TRUE(pump([&] {
    return record("b")->join_phase == Phase::ALIGNED && record("c")->join_phase == Phase::ALIGNED;
  }));
  server_nodes_update_admission(seconds_since_init());
  // Both peers have sent ALIGNED, but the last tick "b" announced is 100. Finishing now would
  // start this node at a boundary one of its peers has not reached.
  EXPECT_EQ(own_phase(), Phase::ALIGN) << "b has not announced tick 101 yet";
  EXPECT_EQ(game_simulation.simulation_tick, 7u);

  ASSERT_TRUE(b.send(tick_complete_call(101)));
  ASSERT_TRUE(pump([&] { return record("b")->completed_simulation_tick == 101; }));
  server_nodes_update_admission(seconds_since_init());
  EXPECT_EQ(own_phase(), Phase::NONE);
  EXPECT_TRUE(self_database_live);
  EXPECT_EQ(game_simulation.simulation_tick, 101u);
  EXPECT_EQ(game_simulation.world_clock.elapsed_game_seconds, 5000.0);
  EXPECT_EQ(game_simulation.world_clock.rate_multiplier, 1.0);
  EXPECT_EQ(log.count_containing("Game node admitted at exact simulation boundary tick=101."), 1u);
  // The admission tick plus 64: 101 + 64 = 165.
  EXPECT_EQ(get_simulation_unit(10)->topology_stable_after_tick, 165u);
  EXPECT_EQ(sql("SELECT simulation_ready::text FROM game_nodes WHERE node_id = 'a'"), "true");
  ASSERT_TRUE(pump([&] { return joins_of(b, Phase::COMMIT, token, 101) == 1 && joins_of(c, Phase::COMMIT, token, 101) == 1; }));
  EXPECT_EQ(ticks_announced(b).back(), 101u) << "the peers learn the boundary tick is done";
  // Once the admission is over the peer records hold no phase or token, so nothing of this
  // exchange is left for a later one to match.
  EXPECT_EQ(record("b")->join_phase, Phase::NONE);
  EXPECT_EQ(record("c")->join_token, 0u);
}

// Every way a running admission ends in a cancel: CANCEL to the peers, the units back in the
// store without an owner and the node failed closed, so its next tick attempt exits 1.
TEST_F(Node_Admission, AFailedAdmissionCancelsGivesTheUnitsBackAndStopsTheNode) {
  // The same two connections serve every row, so each row also shows that a new admission can
  // start after the previous one was cancelled.
  Node_Peer_Fixture& b = add_fake("b");
  Node_Peer_Fixture& c = add_fake("c");
  struct Row {
    const char* name;
    u64 paused_b, paused_c;  // 0: that peer never answers
    f64 clock_c;             // c's elapsed seconds at ALIGNED (b reports 5000)
    bool cancel_from_b;      // b refuses instead of answering
    const char* reason;
  };
  // The first row is two ticks apart, while the test above accepts a distance of one. The second
  // row agrees on its tick, so it gets as far as comparing clocks. The last two rows use 0 because
  // no PAUSED is sent.
  const Row rows[] = {
      {"ticks 100 and 102", 100, 102, 5000.0, false, "active nodes were outside the tick lead bound"},
      {"clocks 2e-6 apart", 201, 201, 5000.000002, false, "active nodes disagreed on the world clock"},
      {"a peer never answers", 0, 0, 5000.0, false, "the exact-tick join timed out"},
      {"an active node refuses", 0, 0, 5000.0, true, "an active node cancelled the join"},
  };
  // Starts above the highest tick a row pauses at, 201, so the wait for peers to complete the
  // agreed tick does not hold the clock check back. It rises with each row so that announce waits
  // for a new message, not the number left by the row before.
  u64 announced = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    warm_up();
    // An ASSERT inside warm_up returns from warm_up alone, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    announce(b, "b", announced);
    announce(c, "c", announced);
    announced++;
    const u64 token = server_game_node_lease_token;
    Captured_Log log;
    server_nodes_update_admission(seconds_since_init());
    ASSERT_EQ(own_phase(), Phase::PAUSE);
    ASSERT_TRUE(pump([&] { return joins_of(b, Phase::PAUSE, token, 0) == 1 && joins_of(c, Phase::PAUSE, token, 0) == 1; }));
    if (row.cancel_from_b) {
      ASSERT_TRUE(b.send(join_call(Phase::CANCEL, token, 0)));
      // The refusal takes effect while the message is handled: the phase drops to NONE without
      // another admission step.
      ASSERT_TRUE(pump([&] { return own_phase() == Phase::NONE; }));
    } else if (row.paused_b == 0) {
      // Passes a time just past the deadline, so the timeout is reached without waiting for it.
      server_nodes_update_admission(server_node_state.self_join_deadline + 0.1);
    } else {
      ASSERT_TRUE(b.send(join_call(Phase::PAUSED, token, row.paused_b)));
      ASSERT_TRUE(c.send(join_call(Phase::PAUSED, token, row.paused_c)));
      ASSERT_TRUE(pump([&] { return record("b")->join_phase == Phase::PAUSED && record("c")->join_phase == Phase::PAUSED; }));
      server_nodes_update_admission(seconds_since_init());
      // The row with ticks 100 and 102 was already cancelled by the step above and has no boundary
      // to align on; the clock row continues from here.
      if (own_phase() == Phase::ALIGN) {
        u64 agreed = server_node_state.self_join_tick;
        ASSERT_TRUE(b.send(join_call(Phase::ALIGNED, token, agreed, 5000.0, 1.0)));
        ASSERT_TRUE(c.send(join_call(Phase::ALIGNED, token, agreed, row.clock_c, 1.0)));
        ASSERT_TRUE(pump([&] { return record("c")->join_phase == Phase::ALIGNED && record("b")->join_phase == Phase::ALIGNED; }));
        server_nodes_update_admission(seconds_since_init());
      }
    }
    EXPECT_EQ(own_phase(), Phase::NONE);
    EXPECT_EQ(log.count_containing(std::string("Game node admission cancelled: ") + row.reason), 1u);
    EXPECT_FALSE(self_database_live);
    ASSERT_TRUE(pump([&] { return joins_of(c, Phase::CANCEL, token, 0) == 1; })) << "every peer in it hears the end";
    EXPECT_EQ(record("b")->join_phase, Phase::NONE);
    // The unit must be gone on both sides: ownerless in the store so that another node can claim
    // it, and absent from memory so that this node no longer simulates it.
    EXPECT_EQ(unit_owner(), "-");
    EXPECT_EQ(get_simulation_unit(10), nullptr);
    // This call matters for more than its result: asking to start a tick on a node that failed
    // closed is what leads to the exit code checked next, so the order of the two lines counts.
    EXPECT_FALSE(server_simulation_tick_can_start(game_simulation.simulation_tick + 1));
    EXPECT_EQ(process_exit_code, 1);
    process_exit_code = 0;
    running = true;
  }
}

// A warming node with its lease that no unit was placed on (none ready, none hydrating) waits a
// bounded time, then ends with code 1 for its supervisor; hydration under way restarts the wait.
TEST_F(Node_Admission, AWarmingNodeThatNothingAdmitsEndsWithCodeOne) {
  ASSERT_TRUE(server_begin_game_node_lease());
  Captured_Log log;
  // Time is passed in by hand, so the limit is crossed without sleeping. With the 30 s the log
  // line names, the calls come at 0, 29, 31, 32, 61 and 63 seconds after the start.
  const f64 start = seconds_since_init();
  server_node_update_self_admission(start);
  server_node_update_self_admission(start + NODE_UNADMITTED_EXIT_SECONDS - 1);
  EXPECT_EQ(process_exit_code, 0);
  EXPECT_EQ(own_phase(), Phase::NONE);
  // An empty placement is enough, because the test needs just a non-empty queue at the time of the
  // next call. It is removed right after, before anything tries to hydrate it.
  server_pending_simulation_unit_hydration.push_back(SimulationUnitPlacement{});
  server_node_update_self_admission(start + NODE_UNADMITTED_EXIT_SECONDS + 1);
  server_pending_simulation_unit_hydration.clear();
  EXPECT_EQ(process_exit_code, 0) << "a unit hydrating here is progress";
  // At 32 s the queue is empty again and a new wait runs. The call at 61 s would be far past the
  // first limit but is within the new one; the call at 63 s is 31 s after this point and ends the
  // node.
  const f64 restarted = start + NODE_UNADMITTED_EXIT_SECONDS + 2;
  server_node_update_self_admission(restarted);
  server_node_update_self_admission(restarted + NODE_UNADMITTED_EXIT_SECONDS - 1);
  EXPECT_EQ(process_exit_code, 0);
  server_node_update_self_admission(restarted + NODE_UNADMITTED_EXIT_SECONDS + 1);
  EXPECT_EQ(process_exit_code, 1);
  EXPECT_FALSE(running);
  EXPECT_EQ(log.count_containing("Game node not admitted after 30 s with no SimulationUnit hydrating here; exiting "
                                 "with code 1"),
            1u);
  // The exit was the expected result; without the reset the changed globals would outlast this
  // test.
  process_exit_code = 0;
  running = true;
}

// The first node of an empty cluster aligns on its own tick with no exchange; its ready units
// wait 64 ticks (saturating at the end of the tick range) before changing shape.
TEST_F(Node_Admission, TheFirstNodeAlignsOnItsOwnTickAndItsReadyUnitsWaitSixtyFourTicks) {
  warm_up();
  // Created not ready, on the chunk just right of unit 10, to show that finishing the admission
  // changes the waiting tick of ready units alone.
  SimulationUnit* waking = create_simulation_unit(11, 1, vec2l{1, -1}, 1, false);
  ASSERT_NE(waking, nullptr);
  const u64 waking_stable = waking->topology_stable_after_tick;
  game_simulation.simulation_tick = 500;
  Captured_Log log;
  server_nodes_update_admission(seconds_since_init());
  // With no active peer the PAUSE and ALIGN exchange is skipped and the first step goes straight
  // to ALIGNED at the node's own tick, 500. The second step finishes the admission.
  EXPECT_EQ(own_phase(), Phase::ALIGNED);
  EXPECT_EQ(server_node_state.self_join_tick, 500u);
  server_nodes_update_admission(seconds_since_init());
  EXPECT_TRUE(self_database_live);
  EXPECT_EQ(log.count_containing("Game node admitted at exact simulation boundary tick=500."), 1u);
  EXPECT_EQ(log.count_containing("requested a common tick boundary"), 0u);
  EXPECT_EQ(get_simulation_unit(10)->topology_stable_after_tick, 564u);
  EXPECT_EQ(waking->topology_stable_after_tick, waking_stable) << "a unit that does not run yet is left alone";
  EXPECT_EQ(sql("SELECT structural_tick::text FROM world_topology"), "500");

  server_node_state.self_join_phase = Phase::ALIGNED;
  // Sets the phase and tick by hand to reach the end of the range. Plain u64 addition of 64 to the
  // maximum minus 10 would wrap round to 53 and let the unit change shape at once; the result has
  // to stay at the maximum.
  server_node_state.self_join_tick = std::numeric_limits<u64>::max() - 10;
  server_node_finish_self_admission();
  EXPECT_EQ(get_simulation_unit(10)->topology_stable_after_tick, std::numeric_limits<u64>::max());
}

// The active node's answers to warming peers w1 and w2 (tokens 11 and 22), the store naming w1
// first: each row prepares w1's stored admission, sends one message and expects a line, a reply
// and what is stored afterwards.
TEST_F(Node_Admission, AnActiveNodeAnswersEachJoinMessageAsTheStoreAndItsTickAllow) {
  // Makes "a" an active node directly: a lease, the ready flag in the store and, below, the live
  // flag in memory. Its own admission is not run.
  ASSERT_TRUE(server_begin_game_node_lease());
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'a'");
  // Both peers have valid leases but are not yet marked ready, and each owns a ready unit, so both
  // count as warming.
  sql("INSERT INTO game_nodes(node_id, lease_token, lease_expires_at) VALUES "
      "('w1', 11, clock_timestamp() + interval '1 hour'), ('w2', 22, clock_timestamp() + interval '1 hour')");
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
      "VALUES (20, 0, -1, 1, 'w1', 1, true), (21, 1, -1, 1, 'w2', 1, true)");
  self_database_live = true;
  game_simulation.simulation_tick = 101;
  // Differs from the 5000.0 and 1.0 that join_call sends by default, so a reply that merely echoed
  // the request's clock would fail the check below.
  game_simulation.world_clock = WorldClock{7000.0, 2.0};
  std::vector<Node_Peer_Fixture*> fakes = {&add_fake("w1"), &add_fake("w2")};

  struct Reply {
    s32 to = -1;  // fake index; -1: no reply expected
    Phase phase = Phase::NONE;
    u64 token = 0;
    u64 tick = 0;
  };
  struct Row {
    const char* name;
    // Runs before the row's log capture starts and before its message is sent. Some rows also use
    // it to check what the previous row left behind, so the rows depend on their order.
    std::function<void(ServerNode* w1)> prepare;
    s32 from;
    Node_Peer_Bytes message;
    std::string line;  // "" when none
    Reply reply;
    Phase w1_after;
  };
  // Puts the record where an accepted PAUSE at this node's tick, 101, would have left it, so that
  // each ALIGN or CANCEL row can start without replaying the exchange.
  auto paused = [](ServerNode* w1) {
    w1->join_phase = Phase::PAUSED;
    w1->join_token = 11;
    w1->join_tick = 101;
  };
  auto aligned = [](ServerNode* w1) {
    w1->join_phase = Phase::ALIGNED;
    w1->join_token = 11;
    w1->join_tick = 101;
  };
  // The count is 1 in every rejecting row because each has a different reason from the rejection
  // before it on the same peer; two equal refusals in a row would raise it to 2.
  const std::string rejected = "node.admission rejected count=1 phase=";
  const std::vector<Row> rows = {
      {"PAUSE from a node the store does not name first", [](ServerNode*) {}, 1, join_call(Phase::PAUSE, 22, 0),
       rejected + "PAUSE reason=not_first_warming source_node=w2 request_token=" + game_node_lease_token_hash(22),
       {1, Phase::CANCEL, 22, 0}, Phase::NONE},
      {"PAUSE from the first warming node", [](ServerNode*) {}, 0, join_call(Phase::PAUSE, 11, 0), "",
       {0, Phase::PAUSED, 11, 101}, Phase::PAUSED},
      {"ALIGN two ticks ahead", paused, 0, join_call(Phase::ALIGN, 11, 103),
       rejected + "ALIGN reason=requested_tick_too_far_ahead", {0, Phase::CANCEL, 11, 0}, Phase::NONE},
      {"ALIGN behind", paused, 0, join_call(Phase::ALIGN, 11, 100), rejected + "ALIGN reason=requested_tick_behind",
       {0, Phase::CANCEL, 11, 0}, Phase::NONE},
      {"ALIGN under another token keeps the stored admission", paused, 0, join_call(Phase::ALIGN, 33, 101),
       rejected + "ALIGN reason=lease_token_mismatch", {0, Phase::CANCEL, 33, 0}, Phase::PAUSED},
      {"ALIGN with nothing stored", [](ServerNode* w1) { server_node_reset_join(w1); }, 0,
       join_call(Phase::ALIGN, 11, 101), rejected + "ALIGN reason=unexpected_stored_phase", {0, Phase::CANCEL, 11, 0},
       Phase::NONE},
      {"ALIGN while this node is not active",
       [&](ServerNode* w1) {
         // The live flag stays false after this row; the next row's prepare sets it back.
         paused(w1);
         self_database_live = false;
       },
       0, join_call(Phase::ALIGN, 11, 101), rejected + "ALIGN reason=active_node_not_ready", {0, Phase::CANCEL, 11, 0},
       Phase::NONE},
      {"ALIGN at this node's tick is answered at once",
       [&](ServerNode* w1) {
         self_database_live = true;
         paused(w1);
       },
       0, join_call(Phase::ALIGN, 11, 101), "", {0, Phase::ALIGNED, 11, 101}, Phase::ALIGNED},
      {"COMMIT while the store says not ready", aligned, 0, join_call(Phase::COMMIT, 11, 101),
       rejected + "COMMIT reason=database_fence_not_ready", {0, Phase::CANCEL, 11, 0}, Phase::NONE},
      {"COMMIT once the store lists it ready",
       [&](ServerNode* w1) {
         // The store is made to list w1 as ready, which the previous COMMIT lacked. The cache flag
         // is set to true so that the next row can see the COMMIT clear it.
         aligned(w1);
         sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'w1'");
         server_navigation_cache_loaded = true;
       },
       0, join_call(Phase::COMMIT, 11, 101), "Game node w1 joined the simulation at tick 101.", {}, Phase::NONE},
      {"CANCEL of the stored admission",
       [&](ServerNode* w1) {
         // These checks belong to the COMMIT of the row before. The lines after them undo it in
         // memory and in the store, so that w1 is a warming node again for the remaining rows.
         EXPECT_TRUE(w1->database_live);
         EXPECT_FALSE(server_navigation_cache_loaded) << "the new owner's chunks are read again";
         EXPECT_GE(w1->completed_simulation_tick, 101u);
         w1->database_live = false;
         sql("UPDATE game_nodes SET simulation_ready = false WHERE node_id = 'w1'");
         paused(w1);
       },
       0, join_call(Phase::CANCEL, 11, 0), "", {}, Phase::NONE},
      {"w2 is paused while w1's lease has lapsed",
       [&](ServerNode*) { sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() WHERE node_id = 'w1'"); }, 1,
       join_call(Phase::PAUSE, 22, 0), "", {1, Phase::PAUSED, 22, 101}, Phase::NONE},
      {"w1 back first supersedes w2's admission",
       [&](ServerNode*) {
         // The row before left w2 paused while w1's lease had lapsed. Renewing the lease puts w1
         // first again, so its PAUSE has to push w2 out: the message comes from w1, but the CANCEL
         // checked here goes to w2.
         EXPECT_EQ(record("w2")->join_phase, Phase::PAUSED);
         sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour' WHERE node_id = 'w1'");
       },
       0, join_call(Phase::PAUSE, 11, 0),
       "node.admission cancelled reason=superseded_by_warming node=w2 token=" + game_node_lease_token_hash(22) +
           " phase=PAUSED replacing_node=w1 replacing_token=" + game_node_lease_token_hash(11) + ".",
       {1, Phase::CANCEL, 22, 0}, Phase::PAUSED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerNode* w1 = record("w1");
    row.prepare(w1);
    Captured_Log log;
    // The fakes keep their messages from earlier rows, so a reply is recognised by the count
    // growing, and the newest entry is then the one to compare.
    const size_t before = row.reply.to >= 0 ? joins_seen(*fakes[size_t(row.reply.to)]).size() : 0;
    ASSERT_TRUE(fakes[size_t(row.from)]->send(row.message));
    if (row.reply.to >= 0) {
      Node_Peer_Fixture& to = *fakes[size_t(row.reply.to)];
      ASSERT_TRUE(pump([&] { return joins_seen(to).size() > before; }));
      const Join_Seen got = joins_seen(to).back();
      EXPECT_EQ(got.phase, row.reply.phase);
      EXPECT_EQ(got.token, row.reply.token);
      EXPECT_EQ(got.tick, row.reply.tick);
      EXPECT_EQ(got.elapsed, 7000.0) << "every join message carries the sender's clock";
      EXPECT_EQ(got.rate, 2.0);
    }
    // Waits for the line as well as the reply, since the COMMIT that succeeds writes a line and
    // sends no reply to wait for.
    if (!row.line.empty()) {
      EXPECT_TRUE(pump([&] { return log.count_containing(row.line) == 1; })) << row.line;
    }
    // The CANCEL row is the one that comes here. The result of the wait is not used; the phase
    // check below decides, and the 0.5 s limit keeps a failure short.
    if (row.line.empty() && row.reply.to < 0) {
      // Nothing to wait for: the node has handled the message once the fake's traffic is served.
      pump([&] { return w1->join_phase == row.w1_after && w1->admission_rejection_count == 0; }, 0.5);
    }
    EXPECT_EQ(w1->join_phase, row.w1_after);
    // Also catches a rejection line in a row that expects none, and a second one in a row that
    // expects one.
    EXPECT_EQ(log.count_containing("node.admission rejected"), row.line.find("rejected") != std::string::npos ? 1u : 0u);
  }
  EXPECT_EQ(record("w2")->join_phase, Phase::NONE);
  EXPECT_EQ(record("w1")->join_token, 11u);
}

// An ALIGN one tick ahead holds nothing back until this node completes that tick: the completion
// announces the tick and then sends ALIGNED, so the peer at 100 runs exactly one more tick.
TEST_F(Node_Admission, AnAlignOneTickAheadIsAnsweredWhenThatTickCompletes) {
  Node_Peer_Fixture& w = add_fake("w");
  ServerNode* record_w = record("w");
  self_database_live = true;
  game_simulation.simulation_tick = 100;
  // The record as an accepted PAUSE at tick 100 would leave it. Tick 101 is one ahead, which is
  // allowed; two ahead is refused in the table above.
  record_w->join_phase = Phase::PAUSED;
  record_w->join_token = 11;
  record_w->join_tick = 100;
  ASSERT_TRUE(w.send(join_call(Phase::ALIGN, 11, 101)));
  ASSERT_TRUE(pump([&] { return record_w->join_phase == Phase::ALIGN; }));
  // The request is kept as phase ALIGN with its tick, and that is what the completion of tick 101
  // looks up to know whom to answer.
  EXPECT_EQ(record_w->join_tick, 101u);
  EXPECT_EQ(joins_of(w, Phase::ALIGNED, 11, 101), 0);

  // The simulation tick is moved first, so that the node really stands at 101 when the completion
  // is handled and ALIGNED is sent.
  game_simulation.simulation_tick = 101;
  server_simulation_tick_completed(101);
  ASSERT_TRUE(pump([&] { return joins_of(w, Phase::ALIGNED, 11, 101) == 1; }));
  EXPECT_EQ(record_w->join_phase, Phase::ALIGNED);
  ASSERT_FALSE(ticks_announced(w).empty());
  EXPECT_EQ(ticks_announced(w).back(), 101u);
  // The announcement comes first: the warming node sees the tick done when ALIGNED arrives.
  const auto& received = w.received();
  // ALIGNED is the last message received, so the one before it must be the announcement. If they
  // were swapped, the warming node would hold an ALIGNED from a peer whose tick still looks
  // unfinished and would have to wait.
  EXPECT_TRUE(is_call(received[received.size() - 2], SIMULATION_TICK_COMPLETE_CALL, 19));
}

// The fence on an active node: released with a warning past its deadline or without its peer,
// dropped silently once the store lists the peer, kept otherwise; a warming node keeps its
// records alone.
TEST(Node_Admission_Fence, AFenceIsReleasedAfterItsDeadlineOrItsPeerAndOtherwiseKept) {
  struct Row {
    const char* name;
    bool active;
    Phase phase;
    bool live;
    bool database_live;
    // Added to a fixed time of 1000: -0.5 gives a deadline of 999.5, already past, and 5.0 gives
    // 1005, still to come.
    f64 deadline_from_now;
    bool released;
    bool warned;
  };
  const Row rows[] = {
      {"paused past its deadline", true, Phase::PAUSED, true, false, -0.5, true, true},
      {"align past its deadline", true, Phase::ALIGN, true, false, -0.5, true, true},
      {"aligned without its peer", true, Phase::ALIGNED, false, false, 5.0, true, true},
      {"aligned and listed by the store", true, Phase::ALIGNED, true, true, 5.0, true, false},
      {"paused in time", true, Phase::PAUSED, true, false, 5.0, false, false},
      {"on a node that is not active", false, Phase::PAUSED, true, false, -0.5, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty table, so no phase or deadline from the row before can affect
    // it.
    server_node_table_reset();
    ServerNode* node = server_node_get_or_add("w", Cluster_Endpoint{"127.0.0.1", 1});
    ASSERT_NE(node, nullptr);
    node->connected = row.live;
    node->stale = !row.live;
    node->database_live = row.database_live;
    node->join_phase = row.phase;
    node->join_token = 11;
    node->join_tick = 120;
    const f64 now = 1000.0;
    node->join_deadline = now + row.deadline_from_now;
    self_database_live = row.active;
    Captured_Log log;
    server_nodes_update_admission(now);
    EXPECT_EQ(node->join_phase == Phase::NONE, row.released);
    EXPECT_EQ(log.count_containing("Released simulation admission fence for node w."), row.warned ? 1u : 0u);
    // Being listed by the store means the peer was admitted at its join tick, so its completed
    // tick is raised to that tick, 120, when the fence is dropped.
    if (row.database_live) {
      EXPECT_EQ(node->completed_simulation_tick, 120u);
    }
  }
  // These tests run without the fixture, so no TearDown resets the globals they change.
  self_database_live = false;
  server_node_state = Server_Node_State{};
}

// The same refusal repeated is logged at counts 1, 2, 3, 4, 8 and 16; a new reason starts again.
TEST(Node_Admission_Rejections, ARepeatedRejectionIsLoggedSparselyAndANewReasonAgainAtOne) {
  server_node_table_reset();
  ServerNode* node = server_node_get_or_add("w", Cluster_Endpoint{"127.0.0.1", 1});
  ASSERT_NE(node, nullptr);
  Captured_Log log;
  std::vector<u64> logged;
  for (u64 i = 1; i <= 20; i++) {
    // Comparing the number of lines before and after each call shows which refusals were written.
    // The counter on the record rises every time, so refusals 5 to 7, 9 to 15 and 17 to 20 are
    // counted without a line.
    size_t before = log.count_containing("node.admission rejected");
    server_node_reject_admission(node, Phase::ALIGN, 11, 103, "requested_tick_too_far_ahead", false);
    if (log.count_containing("node.admission rejected") > before) logged.push_back(node->admission_rejection_count);
  }
  EXPECT_EQ(logged, (std::vector<u64>{1, 2, 3, 4, 8, 16}));
  EXPECT_EQ(log.count_containing("count=16 phase=ALIGN reason=requested_tick_too_far_ahead source_node=w"), 1u);
  server_node_reject_admission(node, Phase::ALIGN, 11, 100, "requested_tick_behind", false);
  EXPECT_EQ(log.count_containing("count=1 phase=ALIGN reason=requested_tick_behind"), 1u);
  // Same phase, tick and reason as the call before, with token 12 in place of 11. If the token
  // were not part of the comparison, the count would be 2 here.
  server_node_reject_admission(node, Phase::ALIGN, 12, 100, "requested_tick_behind", false);
  EXPECT_EQ(node->admission_rejection_count, 1u) << "another token starts again too";
  server_node_state = Server_Node_State{};
}

}  // namespace node_admission_test
