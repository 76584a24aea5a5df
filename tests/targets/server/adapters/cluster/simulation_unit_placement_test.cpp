// The placement exchange on node "a" against fake nodes over 127.0.0.1 and a real store: which
// PREPAREs open a cycle, the drained answer (also to a repeated PREPARE), the COMMITs that finish
// a cycle and those that do not, the timeout with its growing wait, a real move to a peer, a
// lone control node's cycle in consecutive frames and a drain that cannot write everything.
// Time is passed to the driver, never waited for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/entity/creatures.h"
#include "game/model/task_manager.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace simulation_unit_placement_test {

// The first byte of a message between nodes is its type.
constexpr u8 HELLO = 1;
constexpr u8 MEMBERSHIP = 2;
constexpr u8 NODE_RPC = 4;
// For NODE_RPC the call id follows the type in two bytes, low byte first, and the arguments start
// at byte 3: a DRAINED begins with the bytes 4, 13, 0.
constexpr u16 TICK_COMPLETE_CALL = 11;
constexpr u16 COMMIT_CALL = 12;
constexpr u16 DRAINED_CALL = 13;
constexpr u16 PREPARE_CALL = 14;
// The tick every test starts at, so a cycle opened by the controller agrees on TICK + 1.
constexpr u64 TICK = 100;

// Each value takes 8 bytes in this machine's byte order, without a count or separator: {revision,
// tick} becomes 16 bytes.
Node_Peer_Bytes placement_args(std::initializer_list<u64> values) {
  Node_Peer_Bytes out;
  for (u64 v : values) {
    u8 bytes[8];
    std::memcpy(bytes, &v, 8);
    out.insert(out.end(), bytes, bytes + 8);
  }
  return out;
}

// Copied instead of cast, because arguments start at offset 3 and are not aligned. The caller
// makes sure that 8 bytes are left at `at`.
u64 placement_u64(const Node_Peer_Bytes& in, size_t at) {
  u64 v = 0;
  std::memcpy(&v, in.data() + at, 8);
  return v;
}

// The placement calls (or another call) the fake received, as their u64 arguments.
std::vector<std::vector<u64>> placement_calls(const Node_Peer_Fixture& fake, u16 call) {
  std::vector<std::vector<u64>> out;
  for (const Node_Peer_Bytes& m : fake.received()) {
    // The size is tested first, since a shorter message has no call id to read.
    if (m.size() < 3 || m[0] != NODE_RPC || (m[1] | m[2] << 8) != call) continue;
    std::vector<u64> args;
    // Whole arguments only: a message of 19 bytes gives two, and a remainder shorter than 8 bytes
    // is ignored.
    for (size_t at = 3; at + 8 <= m.size(); at += 8) args.push_back(placement_u64(m, at));
    out.push_back(args);
  }
  return out;
}

// The planner as the tests set it: the dry run's answer, and the commit's, which may move unit 11
// to `move_to`.
Simulation_Unit_Plan placement_plan_of(bool planned, bool changed) {
  Simulation_Unit_Plan plan;
  plan.planned = planned;
  plan.changed = changed;
  return plan;
}

// The defaults let a requested cycle open, as the dry run reports a change, and then end without
// one, as the commit reports none. The counters tell how often each kind of planning ran.
struct Placement_Test_Planner {
  Simulation_Unit_Plan dry_run = placement_plan_of(true, true);
  Simulation_Unit_Plan commit = placement_plan_of(true, false);
  std::string move_to;
  s64 dry_runs = 0;
  s64 commits = 0;
};
// Global because the planner hook is called without any reference to the test; SetUp gives every
// test a fresh one.
Placement_Test_Planner placement_test_planner;
// A store row read from inside the commit's planner (between the drain and the finish).
std::function<std::string()> placement_test_row_reader;
std::string placement_test_row_at_commit;

// Splits at each single space, so two spaces in a row give an empty word; empty text gives no
// words and a trailing space adds none.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Takes the server planner's place. The blocking-split flag is what tells the dry run from the
// commit, and only the commit touches the placements.
Simulation_Unit_Plan placement_test_plan(std::span<SimulationUnitPlacement> placements, std::span<const std::string>,
                                         bool request_blocking_split) {
  Placement_Test_Planner& p = placement_test_planner;
  if (request_blocking_split) {
    p.dry_runs++;
    return p.dry_run;
  }
  p.commits++;
  // Only the owner is changed, in place. The new epoch and the lost readiness that a move shows in
  // the store are therefore the commit's work and not the planner's.
  for (SimulationUnitPlacement& placement : placements)
    if (placement.id == 11 && !p.move_to.empty()) placement.owner_node_id = p.move_to;
  return p.commit;
}

// The node's own turn. Each fake gets it as its step, because both ends of the connection run on
// this one thread and a fake waiting for an answer would otherwise wait for a node that never
// runs.
void placement_node_step() { server_nodes_update_traffic(seconds_since_init()); }

// Node "a" is live and simulation-ready in its store and owns unit 10 (ready, in memory too).
class Placement_Protocol : public Database_Test {
 protected:
  // The order matters: the transport comes before the node host, starting the node loads the
  // cluster secret the fakes use later, and the store is migrated before the lease and the rows go
  // in.
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("a", &port_));
    // The procedure table is global to the process, so the old one is kept here and put back in
    // TearDown.
    saved_procedures_ = rpc_node_procedures;
    install_node_call_procedures();
    init_task_manager(&task_manager);
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("a");
    reset_units();
    ASSERT_TRUE(db_initialize_persistent_id_allocator(server_database, "a",
                                                      game_simulation.runtime.persistent_id_allocator)
                    .ok);
    ASSERT_TRUE(server_begin_game_node_lease());
    // The store's fenced writes name this node and its lease, as the server's ports install them.
    saved_authority_ = db_node_authority;
    // Both functions read the current value each time they are called, so a token from a later
    // lease is picked up without installing them again.
    db_node_authority.local_node_id = [] { return std::string_view(server_node_id()); };
    db_node_authority.game_node_lease_token = [] { return server_game_node_lease_token; };
    sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'a'");
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (10, -1, -1, 2, 'a', 1, true)");
    // The same values as the row just inserted. Unit and row have to agree on the epoch, or they
    // would not count as the same unit.
    ASSERT_NE(server_ensure_runtime_simulation_unit(SimulationUnitPlacement{10, "a", 1, true, -1, -1, 2, 0}), nullptr);
    self_database_live = true;
    server_control_node_cached = true;
    // The revision is read from the store instead of assumed, and memory is set to match it: a
    // PREPARE for any other revision is refused.
    revision_ = stored_revision();
    simulation_topology_revision = revision_;
    game_simulation.simulation_tick = TICK;
    reset_server_simulation_unit_placement_state();
    placement_test_planner = {};
    server_simulation_unit_planner = placement_test_plan;
    // The base for the times passed to the driver; tests add to it, so a timeout costs no real
    // waiting.
    now_ = seconds_since_init();
  }
  // The fakes go first, while the node and the transport they are connected to still exist; then
  // the node stops, and only then the transport.
  void TearDown() override {
    fakes_.clear();
    rpc_node_procedures = saved_procedures_;
    server_simulation_unit_planner = server_plan_simulation_unit_placement;
    placement_test_row_reader = nullptr;
    placement_test_row_at_commit.clear();
    reset_server_simulation_unit_placement_state();
    node_under_test_stop();
    socket_shutdown();
    reset_units();
    reset_server_simulation_unit_authority_state();
    server_topology_failed_closed = false;
    self_database_live = false;
    server_control_node_cached = false;
    server_game_node_lease_token = 0;
    db_node_authority = saved_authority_;
    // A node that failed closed sets the exit code when its next tick is asked for. Both values
    // are put back so that later tests, and this process, do not inherit that.
    process_exit_code = 0;
    running = true;
    db_disconnect(server_database);
    deinit_task_manager(&task_manager);
    // Done here and not in the test that arms a fault, so that it also happens when that test
    // stops half way.
    server_faults_shutdown();
    unsetenv("QUORLS_FAULT_FILE");
    Database_Test::TearDown();
  }
  static void reset_units() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    game_simulation.simulation_tick = 0;
  }
  u64 stored_revision() { return std::stoull(sql("SELECT topology_revision FROM world_topology")); }
  // Ids are ordered by their prefix, the order their rows came in: "0" goes before "a".
  void add_live_row(const std::string& id) {
    // Raising a's prefix leaves "0" with the lower one although its row comes later, which is what
    // makes "0" the control node instead of "a".
    if (id == "0") sql("UPDATE game_nodes SET id_prefix = 4000 WHERE node_id = 'a'");
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) VALUES ('" + id +
        "', 77, true, clock_timestamp() + interval '1 hour')");
  }

  // A fake node that said HELLO, is live in the store and in its record, and completed `TICK`.
  Node_Peer_Fixture& add_fake(const std::string& id) {
    // The row is in the store before the fake connects. Failures are EXPECTs throughout, because
    // an ASSERT cannot return from a function that hands back a reference.
    add_live_row(id);
    fakes_.push_back(std::make_unique<Node_Peer_Fixture>(placement_node_step));
    Node_Peer_Fixture& fake = *fakes_.back();
    EXPECT_TRUE(fake.connect(port_, server_cluster_secret()));
    // Each side waits for the other: the node's HELLO is awaited before the fake's own goes out,
    // and the MEMBERSHIP that follows shows that the node took it.
    EXPECT_TRUE(fake.pump_until([&] { return fake.received_of_type(HELLO) == 1; }));
    EXPECT_TRUE(fake.send(node_peer_hello(NODE_PEER_VERSION, id, "127.0.0.1", u16(port_ + 10 + fakes_.size()), 2)));
    EXPECT_TRUE(fake.pump_until([&] { return fake.received_of_type(MEMBERSHIP) == 1; }));
    ServerNode* node = record(id);
    EXPECT_NE(node, nullptr) << id;
    // Set by hand: this fixture runs no ownership reconcile, which is what otherwise marks the
    // store's live peers in the node table.
    if (node) node->database_live = true;
    complete(fake, id, TICK);
    return fake;
  }
  static ServerNode* record(const std::string& id) { return server_node_find_by_id(id); }
  // The fake completed `tick`; as the last message on its connection, it also shows that every
  // earlier one arrived.
  void complete(Node_Peer_Fixture& fake, const std::string& id, u64 tick) {
    // Sent over the wire and awaited in the node's record, so on return the node has handled it
    // and does not merely have it on the way.
    ASSERT_TRUE(fake.send(node_peer_call(TICK_COMPLETE_CALL, placement_args({tick, 0}))));
    ASSERT_TRUE(pump([&] { return record(id)->completed_simulation_tick >= tick; }));
  }
  // Gives every fake a turn with a condition that is already true, so none waits for itself, then
  // tests the caller's. The condition is tested before the deadline, so a result from the last
  // turn still counts. 20000 rounds of at least 200 microseconds are 4 s or more, so with the
  // default of 2 s the deadline normally ends the loop.
  bool pump(const std::function<bool()>& done, f64 timeout_seconds = 2.0) {
    f64 deadline = seconds_since_init() + timeout_seconds;
    for (s64 round = 0; round < 20000; round++) {
      for (auto& fake : fakes_) fake->pump_until([] { return true; });
      if (done()) return true;
      if (seconds_since_init() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // Revision 0 stands for no cycle, which is why a PREPARE naming revision 0 has to be refused.
  static bool cycle_open() { return server_simulation_unit_placement_revision != 0; }

  u16 port_ = 0;
  u64 revision_ = 0;
  f64 now_ = 0;
  Rpc_Node_Procedures saved_procedures_;
  Db_Node_Authority saved_authority_{};
  // Held by pointer, so the references add_fake returns stay valid when a further fake makes the
  // vector grow.
  std::vector<std::unique_ptr<Node_Peer_Fixture>> fakes_;
};

// The store names "0" the control node.
TEST_F(Placement_Protocol, OnlyAPrepareOfTheControlNodeForTheCurrentOrNextTickAndRevisionOpensACycle) {
  add_fake("0");
  add_live_row("c");
  // Built locally rather than connected: its flags match those of a good peer, so being a
  // different node than the control node is the only ground for refusal.
  ServerNode other;  // known and live, but not the control node
  other.id = "c";
  other.connected = true;
  other.stale = false;
  other.database_live = true;
  ServerNode* control = record("0");
  struct Row {
    const char* name;
    ServerNode* from;
    u64 revision_offset;  // added to the stored revision; ~0: revision 0
    u64 tick;
    bool opens;
  };
  // Refused rows differ from the accepted ones in one respect each. Around TICK the accepted ticks
  // are exactly TICK and TICK + 1, with the refused neighbours TICK - 1 and TICK + 2.
  const Row rows[] = {
      {"a past tick", control, 0, TICK - 1, false},
      {"two ticks ahead", control, 0, TICK + 2, false},
      {"revision 0", control, ~0ull, TICK + 1, false},
      {"another revision", control, 1, TICK + 1, false},
      {"not the control node", &other, 0, TICK + 1, false},
      {"no sender", nullptr, 0, TICK + 1, false},
      {"the next tick", control, 0, TICK + 1, true},
      {"the current tick", control, 0, TICK, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without a cycle, so one that opened for an earlier row cannot decide the
    // next.
    reset_server_simulation_unit_placement_state();
    const u64 revision = row.revision_offset == ~0ull ? 0 : revision_ + row.revision_offset;
    // Called directly instead of over the wire, so that a null sender and the local record can be
    // passed too.
    server_receive_simulation_unit_placement_prepare(row.from, revision, row.tick, now_);
    ASSERT_EQ(cycle_open(), row.opens);
    EXPECT_FALSE(server_simulation_unit_placement_paused);
    if (!row.opens) continue;
    EXPECT_EQ(server_simulation_unit_placement_revision, revision_);
    EXPECT_EQ(server_simulation_unit_placement_tick, row.tick);
    EXPECT_EQ(server_simulation_unit_placement_controller_id, "0");
    EXPECT_FALSE(server_simulation_unit_placement_control);
    // Exact equality is possible because the deadline is counted from the time passed in and not
    // from the clock.
    EXPECT_EQ(server_simulation_unit_placement_deadline, now_ + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS);
  }
  EXPECT_FALSE(server_topology_failed_closed);
}

// Over the wire: the drain at the agreed tick answers DRAINED, a repeated PREPARE gets it again, a
// COMMIT from another node changes nothing and the controller's COMMIT finishes the cycle.
TEST_F(Placement_Protocol, AParticipantDrainsAnswersAgainAndFinishesOnlyOnItsControllersCommit) {
  Node_Peer_Fixture& control = add_fake("0");
  Node_Peer_Fixture& other = add_fake("c");
  ASSERT_TRUE(control.send(node_peer_call(PREPARE_CALL, placement_args({revision_, TICK + 1}))));
  ASSERT_TRUE(pump([] { return cycle_open(); }));

  // The PREPARE agreed on TICK + 1 while the node is at TICK: the cycle is open, but the drain
  // waits.
  server_update_simulation_unit_placement(now_);
  EXPECT_FALSE(server_simulation_unit_placement_paused) << "the agreed tick has not run yet";
  // Stands for the agreed tick having run; the driver only compares this number.
  game_simulation.simulation_tick = TICK + 1;
  server_update_simulation_unit_placement(now_);
  EXPECT_TRUE(server_simulation_unit_placement_paused);
  EXPECT_FALSE(server_database.async_active);
  ASSERT_TRUE(pump([&] { return placement_calls(control, DRAINED_CALL).size() == 1; }));
  EXPECT_EQ(placement_calls(control, DRAINED_CALL)[0], (std::vector<u64>{revision_, TICK + 1}));
  EXPECT_TRUE(placement_calls(other, DRAINED_CALL).empty());

  // No driver update runs from here to the second DRAINED, so the answer comes from receiving the
  // PREPARE itself, while the node stays paused at its drained tick.
  ASSERT_TRUE(control.send(node_peer_call(PREPARE_CALL, placement_args({revision_, TICK + 1}))));
  ASSERT_TRUE(pump([&] { return placement_calls(control, DRAINED_CALL).size() == 2; }));
  EXPECT_EQ(placement_calls(control, DRAINED_CALL)[1], (std::vector<u64>{revision_, TICK + 1}));

  // A COMMIT carries the cycle's revision, its tick and the committed revision. All three are
  // right here, so the sender is the only reason to refuse it.
  ASSERT_TRUE(other.send(node_peer_call(COMMIT_CALL, placement_args({revision_, TICK + 1, revision_}))));
  // Sent after the COMMIT on the same connection. Without waiting for it, the checks below could
  // pass simply because the COMMIT had not arrived yet.
  complete(other, "c", TICK + 1);
  EXPECT_TRUE(cycle_open());
  EXPECT_TRUE(server_simulation_unit_placement_paused);

  // A committed revision equal to the cycle's own means that nothing changed, so the node resumes
  // with the units it has.
  ASSERT_TRUE(control.send(node_peer_call(COMMIT_CALL, placement_args({revision_, TICK + 1, revision_}))));
  ASSERT_TRUE(pump([] { return !cycle_open(); }));
  EXPECT_FALSE(server_simulation_unit_placement_paused);
  EXPECT_FALSE(server_topology_failed_closed);
  EXPECT_EQ(server_simulation_unit_structural_tick, 0u) << "the plan changed nothing";
  EXPECT_EQ(simulation_topology_revision, revision_);
  ASSERT_NE(get_simulation_unit(10), nullptr);
  EXPECT_TRUE(simulation_unit_runs(*get_simulation_unit(10)));
  EXPECT_TRUE(placement_calls(control, COMMIT_CALL).empty()) << "a participant commits nothing";
}

TEST_F(Placement_Protocol, ANonZeroCommitWithoutTheDrainIsRefusedAndFailsClosedWhereItReachesTheFinish) {
  add_fake("0");
  // Agreed for TICK + 1 while the node stays at TICK, so no drain can have happened when the
  // COMMIT comes.
  server_receive_simulation_unit_placement_prepare(record("0"), revision_, TICK + 1, now_);
  ASSERT_TRUE(cycle_open());
  Captured_Log log;
  server_receive_simulation_unit_placement_commit(record("0"), revision_, TICK + 1, revision_ + 1);
  EXPECT_TRUE(cycle_open()) << "refused by the receiver";
  EXPECT_FALSE(server_topology_failed_closed);

  // Goes past the receiver's check to reach the finish's own. A changed topology cannot be taken
  // over without a drain, so the node closes the cycle and stays paused as failed instead of
  // guessing.
  server_finish_simulation_unit_placement(revision_ + 1);
  EXPECT_TRUE(server_topology_failed_closed);
  EXPECT_EQ(log.count_containing("Simulation paused after ambiguous SimulationUnit placement commit: received a commit "
                                 "before the exact-tick drain. Restart this node to reload PostgreSQL topology."),
            1u);
  EXPECT_FALSE(cycle_open());
}

TEST_F(Placement_Protocol, AParticipantWhoseControllerFallsSilentResumesAtTheDeadline) {
  add_fake("0");
  // The agreed tick is the current one, so the very next update drains.
  server_receive_simulation_unit_placement_prepare(record("0"), revision_, TICK, now_);
  server_update_simulation_unit_placement(now_);
  ASSERT_TRUE(server_simulation_unit_placement_paused);
  server_update_simulation_unit_placement(now_ + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS - 0.01);
  EXPECT_TRUE(server_simulation_unit_placement_paused);
  Captured_Log log;
  // Reaching the deadline exactly is enough. Unlike a drain that fails, a silent controller leaves
  // the participant free to run on.
  server_update_simulation_unit_placement(now_ + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS);
  EXPECT_FALSE(cycle_open());
  EXPECT_FALSE(server_simulation_unit_placement_paused) << "the gate lets it tick again";
  EXPECT_FALSE(server_topology_failed_closed);
  EXPECT_EQ(log.count_containing("timed out"), 0u) << "only the controller waits longer";
}

// "b" never drains: each timeout cancels with COMMIT 0 and doubles the wait up to a minute; when
// "b" finally drains unit 11 moves to it (every live node keeps a unit) and the wait is forgotten.
TEST_F(Placement_Protocol, TheControllerBacksOffAfterEachTimeoutAndACommitMovesTheUnitAndResetsTheWait) {
  // Unit 11 begins at x = 1, right beside unit 10, which covers -1 and 0. It is put in the store
  // and in memory with the same values, as the fixture does for unit 10.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
      "VALUES (11, 1, -1, 2, 'a', 1, true)");
  ASSERT_NE(server_ensure_runtime_simulation_unit(SimulationUnitPlacement{11, "a", 1, true, 1, -1, 2, 0}), nullptr);
  Node_Peer_Fixture& b = add_fake("b");
  placement_test_planner.move_to = "b";
  placement_test_planner.commit = placement_plan_of(true, true);
  server_simulation_unit_placement_requested = true;
  // Captures the whole test. The timeout message for 60 s comes twice, but with different ticks,
  // so each full text is still expected exactly once.
  Captured_Log log;
  f64 now = now_;
  u64 tick = TICK;
  // Opens a cycle for tick + 1 at `now`, runs that tick and drains.
  auto open_and_drain = [&] {
    server_update_simulation_unit_placement(now);
    ASSERT_TRUE(cycle_open());
    ASSERT_EQ(server_simulation_unit_placement_tick, tick + 1);
    // The last PREPARE is compared, since those of earlier cycles stay in the fake's list.
    ASSERT_TRUE(pump([&] { return !placement_calls(b, PREPARE_CALL).empty() &&
                                  placement_calls(b, PREPARE_CALL).back() == std::vector<u64>{revision_, tick + 1}; }));
    tick++;
    game_simulation.simulation_tick = tick;
    server_update_simulation_unit_placement(now);
    ASSERT_TRUE(server_simulation_unit_placement_paused);
    // "b" reports the tick as completed but sends no DRAINED, so the only thing the controller
    // still lacks is that answer.
    complete(b, "b", tick);
  };
  struct Row {
    f64 wait_before;  // the wait a timeout doubles
    s64 next;         // the wait it logs
  };
  // The first wait is 2 s and then it doubles: 2 gives 4, 16 gives 32, and 32 would give 64 but is
  // held at 60, where it stays.
  const Row rows[] = {{0, 2}, {2, 4}, {4, 8}, {16, 32}, {32, 60}, {60, 60}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.next);
    // The wait is set for each row, so the table can leave out steps such as 8 to 16.
    server_simulation_unit_placement_retry_wait = row.wait_before;
    open_and_drain();
    // An ASSERT inside the lambda leaves only the lambda, so the test itself has to stop here.
    if (HasFatalFailure()) return;
    server_update_simulation_unit_placement(now + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS);
    EXPECT_FALSE(cycle_open());
    EXPECT_FALSE(server_simulation_unit_placement_paused);
    EXPECT_TRUE(server_simulation_unit_placement_requested) << "the request stays";
    EXPECT_EQ(log.count_containing(tprint("SimulationUnit placement timed out revision=% tick=%; next attempt in % s.",
                                          revision_, tick, row.next)),
              1u);
    // A committed revision of 0 is the cancel: it tells the participant to give up this cycle.
    ASSERT_TRUE(pump([&] { return !placement_calls(b, COMMIT_CALL).empty() &&
                                  placement_calls(b, COMMIT_CALL).back() == std::vector<u64>{revision_, tick, 0}; }));
    // The clock first moves to the timeout and then over the logged wait. One hundredth of a
    // second before its end no cycle opens; the next row opens one exactly at its end.
    now += SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS;
    server_update_simulation_unit_placement(now + f64(row.next) - 0.01);
    EXPECT_FALSE(cycle_open()) << "still waiting";
    now += f64(row.next);
  }
  EXPECT_EQ(sql("SELECT owner_node_id FROM simulation_units WHERE id = 11"), "a");

  open_and_drain();
  ASSERT_FALSE(HasFatalFailure());
  // The time has not moved since the cycle opened, so it neither times out nor commits: the
  // controller itself has drained, but one answer is missing.
  server_update_simulation_unit_placement(now);
  EXPECT_TRUE(cycle_open()) << "b has not drained";
  ASSERT_TRUE(b.send(node_peer_call(DRAINED_CALL, placement_args({revision_, tick}))));
  // Wait for the node's record and not just for the send, because the driver decides by the
  // drained tick noted there.
  ASSERT_TRUE(pump([&] { return record("b")->placement_drained_tick == tick; }));
  server_update_simulation_unit_placement(now);
  EXPECT_FALSE(cycle_open());
  const u64 committed = stored_revision();
  EXPECT_GT(committed, revision_);
  // The owner is "b", the epoch went from 1 to 2 and the unit is no longer ready: the new owner
  // has yet to make it so.
  EXPECT_EQ(sql("SELECT owner_node_id || ' ' || authority_epoch || ' ' || ready FROM simulation_units WHERE id = 11"),
            "b 2 false");
  EXPECT_EQ(simulation_topology_revision, committed);
  // A changed plan takes effect at the agreed tick, here TICK + 7 after six cancelled cycles and
  // this one.
  EXPECT_EQ(server_simulation_unit_structural_tick, tick);
  EXPECT_EQ(get_simulation_unit(11), nullptr) << "the unit left this node";
  ASSERT_NE(get_simulation_unit(10), nullptr);
  EXPECT_TRUE(simulation_unit_runs(*get_simulation_unit(10)));
  EXPECT_FALSE(server_simulation_unit_placement_requested);
  EXPECT_EQ(server_simulation_unit_placement_retry_wait, 0.0);
  EXPECT_EQ(log.count_containing(tprint("SimulationUnit placement committed revision=% tick=%", committed, tick)), 1u);
  // The first value is still the revision the cycle was opened for, by which the participant knows
  // the cycle; the new one comes last.
  ASSERT_TRUE(pump([&] { return placement_calls(b, COMMIT_CALL).back() == std::vector<u64>{revision_, tick, committed}; }));
  EXPECT_FALSE(server_topology_failed_closed);
}

// No peer: the cycle opens in one frame and drains, commits and finishes in the next, after the
// agreed tick ran; a plan equal to the placement commits the cycle's own revision.
TEST_F(Placement_Protocol, ALoneControlNodeCommitsAnUnchangedPlanInConsecutiveFrames) {
  // With no peer to wait for, only the agreed tick lies between opening the cycle and finishing
  // it.
  server_simulation_unit_placement_requested = true;
  server_update_simulation_unit_placement(now_);
  ASSERT_TRUE(cycle_open());
  EXPECT_TRUE(server_simulation_unit_placement_control);
  EXPECT_EQ(server_simulation_unit_placement_tick, TICK + 1);
  EXPECT_EQ(server_simulation_unit_placement_last_tick, TICK);

  game_simulation.simulation_tick = TICK + 1;
  Captured_Log log;
  // One call does the rest: it drains, finds no answer outstanding, plans for the commit and
  // finishes.
  server_update_simulation_unit_placement(now_);
  EXPECT_FALSE(cycle_open());
  EXPECT_FALSE(server_simulation_unit_placement_paused);
  EXPECT_FALSE(server_simulation_unit_placement_requested);
  EXPECT_EQ(placement_test_planner.dry_runs, 1);
  EXPECT_EQ(placement_test_planner.commits, 1);
  EXPECT_EQ(stored_revision(), revision_) << "nothing was written";
  EXPECT_EQ(simulation_topology_revision, revision_);
  // Still at its reset value, because an unchanged plan is no structural change; the log has no
  // commit line for the same reason.
  EXPECT_EQ(server_simulation_unit_structural_tick, 0u);
  EXPECT_EQ(log.count_containing("SimulationUnit placement committed"), 0u);
  EXPECT_FALSE(server_topology_failed_closed);
  ASSERT_NE(get_simulation_unit(10), nullptr);
  EXPECT_TRUE(simulation_unit_runs(*get_simulation_unit(10)));

  server_update_simulation_unit_placement(now_);
  EXPECT_FALSE(cycle_open()) << "the request was used up";
}

// The drain stores every creature with a fresh saved run state; the finish drops that state and
// stores the creature again, one revision on each time.
TEST_F(Placement_Protocol, TheDrainStoresEachCreaturesSavedStateAndTheFinishClearsIt) {
  ASSERT_TRUE(db_seed_entity_types(server_database).ok);
  const u64 id = PERSISTENT_ID_GENERATED_BIT | 901;
  Cow record{};
  init(record, id, 0, vec2{16.0f, 16.0f});
  ASSERT_TRUE(attach_entity_to_simulation_unit(get_simulation_unit(10), record).ok);
  Entity* cow = get_entity_raw(id);
  ASSERT_NE(cow, nullptr);
  // A starting revision that makes both writes visible: the drain takes it from 3 to 4, the finish
  // from 4 to 5.
  cow->revision = 3;
  // Yields the revision and the length of the saved state in bytes, with 0 for NULL. The id is
  // cast to signed because that is how the store's integer type holds it.
  const std::string row = tprint("SELECT revision || ' ' || coalesce(octet_length(execution_state), 0) FROM entities "
                                 "WHERE id = %",
                                 s64(id));

  ASSERT_TRUE(db_async_start(server_database));  // the running server's pipelined writer
  server_simulation_unit_placement_requested = true;
  server_update_simulation_unit_placement(now_);
  ASSERT_TRUE(cycle_open());
  game_simulation.simulation_tick = TICK + 1;
  // Installed only once the cycle is open, so the dry run that opened it did not come here. The
  // function captures nothing and reaches the test through the two globals.
  server_simulation_unit_planner = [](std::span<SimulationUnitPlacement>, std::span<const std::string>, bool) {
    placement_test_row_at_commit = placement_test_row_reader();
    return placement_plan_of(true, false);
  };
  // Reads over the fixture's own connection, which sees committed rows only: what it returns was
  // durably written by the drain before the plan was made.
  placement_test_row_reader = [&] { return sql(row); };
  server_update_simulation_unit_placement(now_);
  ASSERT_FALSE(cycle_open());
  ASSERT_FALSE(server_topology_failed_closed);
  const std::vector<std::string> drained = split_words(placement_test_row_at_commit);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0], "4") << "stored at the drain with its checkpoint";
  EXPECT_NE(drained[1], "0");
  // The creature in memory and its row end at the same revision, so its next write builds on what
  // the store holds.
  EXPECT_EQ(cow->revision, 5u);
  EXPECT_EQ(cow->execution_state.count, 0);
  EXPECT_EQ(sql(row), "5 0") << "stored again without it";
  EXPECT_TRUE(server_database.async_active) << "the writer runs again";
}

#if defined(QUORLS_FAULT_INJECTION)
TEST_F(Placement_Protocol, ADrainThatCannotWriteATaskFailsTheNodeClosedAndItStopsAtItsNextTick) {
  const std::string faults = ::testing::TempDir() + "placement_drain_faults.txt";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the faults are started.
  std::ofstream(faults, std::ios::binary | std::ios::trunc) << "fail_placement_drain_task_write\n";
  ASSERT_EQ(setenv("QUORLS_FAULT_FILE", faults.c_str(), 1), 0);
  server_faults_start();
  server_faults_update(1e9);
  // Makes sure the fault is armed; otherwise the drain would succeed and the checks below would
  // fail for a reason that is hard to see.
  ASSERT_TRUE(server_faults_fail_placement_drain_task_write());

  server_simulation_unit_placement_requested = true;
  server_update_simulation_unit_placement(now_);
  ASSERT_TRUE(cycle_open());
  game_simulation.simulation_tick = TICK + 1;
  Captured_Log log;
  // The drain runs at the agreed tick and one of its writes fails. What reached the store is then
  // uncertain, so the node neither commits nor resumes.
  server_update_simulation_unit_placement(now_);
  EXPECT_TRUE(server_topology_failed_closed);
  EXPECT_EQ(log.count_containing("Simulation paused after ambiguous SimulationUnit placement commit: could not "
                                 "durably persist resident state. Restart this node to reload PostgreSQL topology."),
            1u);
  EXPECT_TRUE(server_simulation_unit_placement_paused);
  EXPECT_EQ(placement_test_planner.commits, 0) << "nothing is committed";

  // The same timeout that would cancel a healthy cycle and let the node run again changes nothing
  // here.
  server_update_simulation_unit_placement(now_ + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS);
  EXPECT_TRUE(server_simulation_unit_placement_paused) << "a failed node does nothing more";
  // Asking for the next tick is what ends the node: the tick is refused and the exit code becomes
  // 1, which TearDown sets back.
  EXPECT_FALSE(server_simulation_tick_can_start(TICK + 2));
  EXPECT_EQ(process_exit_code, 1);
  std::remove(faults.c_str());
}
#endif

}  // namespace simulation_unit_placement_test
