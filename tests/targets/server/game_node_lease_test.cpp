// The lease renewal's periodic work against a real store: which unit costs it publishes, that a
// moved authority epoch only costs a warning, the slow-maintenance warning, who may do control
// work, the control node's placement check over the published costs, the give-back of a
// ground stack's reservation that no task holds, and the renewal on its own connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/format.h"
#include "engine/timing.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/cluster/simulation_unit_planner.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

constexpr u64 LEASE_TEST_TICK = 100;

// Node "node-a" holds its lease, is live and simulation-ready, and runs three units at epoch 3:
// 11 and 12 settled, 13 split off so recently that its costs are not yet meaningful.
class Lease_Renewal_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_units();
    init_task_manager(&task_manager);
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("node-a");
    ASSERT_TRUE(db_initialize_persistent_id_allocator(server_database, "node-a",
                                                      game_simulation.runtime.persistent_id_allocator)
                    .ok);
    ASSERT_TRUE(server_begin_game_node_lease());
    sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'node-a'");
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
        "(11, -1, -1, 1, 'node-a', 3, true), (12, 0, -1, 1, 'node-a', 3, true), "
        "(13, -1, 0, 1, 'node-a', 3, true)");
    game_simulation.simulation_tick = LEASE_TEST_TICK;
    ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
    ASSERT_TRUE(self_database_live);
    ASSERT_TRUE(server_control_node_cached);
    set_unit(11, 12.7, LEASE_TEST_TICK);
    set_unit(12, 34.0, 0);
    set_unit(13, 56.0, LEASE_TEST_TICK + 1);
  }
  void TearDown() override {
    server_close_game_node_lease_connection();
    if (holder_) PQfinish(holder_);
    server_faults_shutdown();
    unsetenv("QUORLS_FAULT_FILE");
    if (!fault_dir_.empty()) std::filesystem::remove_all(fault_dir_);
    reset_units();
    reset_server_simulation_unit_authority_state();
    // The reconcile names the store's live peers in the node table.
    server_node_state = Server_Node_State{};
    clear_server_node_id();
    server_topology_failed_closed = false;
    self_database_live = false;
    server_game_node_lease_token = 0;
    server_game_node_lease_deadline = 0;
    server_game_node_lease_renew_at = 0;
    db_disconnect(server_database);
    deinit_task_manager(&task_manager);
    Database_Test::TearDown();
  }
  static void reset_units() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    game_simulation.simulation_tick = 0;
  }
  static void set_unit(u64 id, f64 cost_us, u64 stable_after_tick) {
    SimulationUnit* unit = get_simulation_unit(id);
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(simulation_unit_runs(*unit));
    unit->tick_cost_ema_us = cost_us;
    unit->topology_stable_after_tick = stable_after_tick;
  }
  // A renewal that is due now.
  static bool renew_now() {
    server_game_node_lease_renew_at = 0;
    return server_renew_game_node_lease();
  }
  // Another session takes this node's lease row and keeps it until release_row(): a renewal
  // statement waits behind it as behind any slow store.
  void hold_row() {
    if (!holder_) holder_ = PQconnectdb(database_url().c_str());
    ASSERT_EQ(PQstatus(holder_), CONNECTION_OK);
    PQclear(PQexec(holder_, "BEGIN"));
    PGresult* r = PQexec(holder_, "SELECT 1 FROM game_nodes WHERE node_id = 'node-a' FOR UPDATE");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
  }
  void release_row() { PQclear(PQexec(holder_, "COMMIT")); }
  // Calls the renewal as the tick gate does until the lease connection answered (at most 5 s);
  // the answer's result.
  static bool renewal_answer() {
    bool result = true;
    for (int i = 0; i < 5000 && server_game_node_lease_renewal_in_flight(); i++) {
      result = server_renew_game_node_lease();
      if (server_game_node_lease_renewal_in_flight()) usleep(1000);
    }
    EXPECT_FALSE(server_game_node_lease_renewal_in_flight()) << "the lease connection never answered";
    return result;
  }
  std::string stored_costs() {
    return sql("SELECT string_agg(id || ':' || tick_cost_us, ' ' ORDER BY id) FROM simulation_units");
  }
  // Turns the slow-maintenance fault on through a fault file; false in a build without faults.
  bool slow_maintenance_fault(u32 ms) {
    fault_dir_ = std::filesystem::temp_directory_path() / tprint("quorls_lease_faults_%", getpid());
    std::filesystem::create_directories(fault_dir_);
    std::filesystem::path file = fault_dir_ / "faults.txt";
    std::ofstream(file) << "slow_lease_maintenance " << ms << "\n";
    setenv("QUORLS_FAULT_FILE", file.c_str(), 1);
    server_faults_shutdown();  // reads the file again at once
    server_faults_start();
    server_faults_update(seconds_since_init());
    return server_faults_lease_maintenance_delay_ms() == ms;
  }

 private:
  std::filesystem::path fault_dir_;
  PGconn* holder_ = nullptr;
};

TEST_F(Lease_Renewal_Test, CostsOfSettledUnitsArePublishedAndAMovedEpochOnlyWarns) {
  struct Case {
    const char* name;
    const char* before;  // SQL run before the renewal
    const char* costs;   // stored afterwards
    size_t warnings;
  };
  const Case cases[] = {
      {"settled units", "SELECT 1", "11:12 12:34 13:0", 0},
      {"unit 12 moved to another epoch", "UPDATE simulation_units SET authority_epoch = 4 WHERE id = 12",
       "11:12 12:0 13:0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("UPDATE simulation_units SET tick_cost_us = 0");
    sql(c.before);
    Captured_Log log;
    f64 before = seconds_since_init();
    EXPECT_TRUE(renew_now()) << "cost publication problems never fail the renewal";
    EXPECT_GE(server_game_node_lease_deadline, before + GAME_NODE_LEASE_TRUST_SECONDS);
    EXPECT_EQ(stored_costs(), c.costs) << "unit 13 is not past its stable-after tick";
    EXPECT_EQ(log.count_containing("Could not persist SimulationUnit costs rows=1/2: authority fence changed"),
              c.warnings);
    EXPECT_EQ(log.count_containing("Game node lease renewal failed"), 0u);
  }
}

TEST_F(Lease_Renewal_Test, AWarmingNodePublishesNoCosts) {
  sql("UPDATE game_nodes SET simulation_ready = false WHERE node_id = 'node-a'");
  self_database_live = false;
  renew_now();
  EXPECT_EQ(stored_costs(), "11:0 12:0 13:0");
}

TEST_F(Lease_Renewal_Test, ASlowCostPublicationIsReportedWithItsRowsAndTime) {
  if (!slow_maintenance_fault(1000)) GTEST_SKIP() << "this build reads no fault file";
  Captured_Log log;
  ASSERT_TRUE(renew_now());
  std::string line;
  for (const std::string& text : log.texts()) {
    if (text.find("Slow game node lease maintenance node=node-a elapsed_ms=") != std::string::npos) line = text;
  }
  ASSERT_FALSE(line.empty());
  long elapsed_ms = -1, cost_rows = -1, cost_ms = -1;
  const char* at = line.c_str() + line.find("elapsed_ms=");
  ASSERT_EQ(std::sscanf(at, "elapsed_ms=%ld cost_rows=%ld cost_ms=%ld", &elapsed_ms, &cost_rows, &cost_ms), 3) << line;
  EXPECT_EQ(cost_rows, 2);
  EXPECT_GE(cost_ms, 1000);
  EXPECT_GE(elapsed_ms, cost_ms);
  EXPECT_EQ(stored_costs(), "11:12 12:34 13:0") << "a slow publication still publishes";

  // A fast renewal says nothing.
  ASSERT_TRUE(slow_maintenance_fault(0));
  log.clear();
  ASSERT_TRUE(renew_now());
  EXPECT_EQ(log.count_containing("Slow game node lease maintenance"), 0u);
}

TEST_F(Lease_Renewal_Test, ControlWorkIsAllowedOnTheControlNodeOnly) {
  struct Case {
    const char* name;
    const char* store;  // SQL that changes what the reconcile sees
    bool lease_expired;
    bool allowed;
  };
  const Case cases[] = {
      {"the only live node", "SELECT 1", false, true},
      {"the local lease trust has run out", "SELECT 1", true, false},
      {"a live peer sorts first",
       "UPDATE game_nodes SET id_prefix = 50 WHERE node_id = 'node-a'; "
       "INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) "
       "VALUES ('node-b', 2, 77, true, clock_timestamp() + interval '1 hour')",
       false, false},
      {"this node is warming", "UPDATE game_nodes SET simulation_ready = false WHERE node_id = 'node-a'", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM game_nodes WHERE node_id = 'node-b'");
    sql("UPDATE game_nodes SET id_prefix = 1, simulation_ready = true WHERE node_id = 'node-a'");
    sql(c.store);
    Captured_Log log;
    server_reconcile_simulation_unit_ownership();
    server_game_node_lease_deadline = c.lease_expired ? 0 : seconds_since_init() + GAME_NODE_LEASE_TRUST_SECONDS;
    EXPECT_EQ(authoritative_control_work_allowed(LEASE_TEST_TICK), c.allowed);
  }
}

// "node-b" is live and ready with a node record but no unit: when "node-a" is the control node,
// the published costs call for giving it one of node-a's three units and the renewal asks for a
// placement; when node-b sorts first, node-a does not plan. Alone, node-a plans no change.
TEST_F(Lease_Renewal_Test, TheControlNodeAsksForAPlacementWhenThePublishedCostsCallForAMove) {
  struct Case {
    const char* name;
    const char* store;  // SQL run before the renewal
    bool requested;
  };
  const Case cases[] = {
      {"the control node and an empty live peer",
       "INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) "
       "VALUES ('node-b', 50, 77, true, clock_timestamp() + interval '1 hour')",
       true},
      {"a live peer sorts first",
       "INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) "
       "VALUES ('node-b', 2, 77, true, clock_timestamp() + interval '1 hour'); "
       "UPDATE game_nodes SET id_prefix = 50 WHERE node_id = 'node-a'",
       false},
      {"the control node alone", "SELECT 1", false},
  };
  const Lease_Renewal_Ports saved_ports = lease_renewal_ports;
  lease_renewal_ports.plan_placement_from_published_costs = server_plan_placement_from_published_costs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM game_nodes WHERE node_id = 'node-b'");
    sql("UPDATE game_nodes SET id_prefix = 1 WHERE node_id = 'node-a'");
    sql(c.store);
    server_node_table_reset();
    ServerNode* peer = server_node_get_or_add("node-b", Cluster_Endpoint{});
    ASSERT_NE(peer, nullptr);
    peer->simulation_workers = 2;
    server_control_node_cached = true;
    server_simulation_unit_placement_requested = false;
    Captured_Log log;
    EXPECT_TRUE(renew_now());
    EXPECT_EQ(server_simulation_unit_placement_requested, c.requested);
    EXPECT_EQ(log.count_containing("Game node lease renewal failed"), 0u);
  }
  lease_renewal_ports = saved_ports;
  server_node_state = Server_Node_State{};
}

// A ground stack reserved for a task of another node that has let go of it: a due renewal gives
// the reservation back, in the store and here, but not while a placement is in flight.
TEST_F(Lease_Renewal_Test, ADueRenewalGivesBackAReservationNoTaskHolds) {
  ASSERT_TRUE(db_seed_item_types(server_database).ok);
  install_item_storage_target();
  // The store's writers name this node and its lease as the server's ports do.
  const Db_Node_Authority saved_authority = db_node_authority;
  db_node_authority.local_node_id = [] { return std::string_view("node-a"); };
  db_node_authority.game_node_lease_token = [] { return server_game_node_lease_token; };
  ItemStack stack{};
  stack.id = 5101;
  stack.owner_id = 0;
  stack.item_type = &type_info_Log;
  stack.count = 1;
  stack.state = ITEM_STATE::RESERVED;
  stack.revision = 4;
  ItemSlot slot{};
  slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, 11};
  slot.pos = world_tile{{-5, -5}};
  ASSERT_TRUE(item_pool_add(11, stack, slot));
  item_persistence_mark_saved(get_item_raw(5101));
  sql("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES "
      "(5101, (SELECT id FROM item_types WHERE name = 'Log'), 1, 2, 0, 11, 4)");
  sql("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (5101, 1, 11, -5, -5, 4)");
  struct Row {
    const char* name;
    u64 placement_revision;
    bool released;
  };
  for (const Row& row : {Row{"a placement in flight", 7, false}, Row{"nothing in flight", 0, true}}) {
    SCOPED_TRACE(row.name);
    server_simulation_unit_placement_revision = row.placement_revision;
    EXPECT_TRUE(renew_now());
    server_simulation_unit_placement_revision = 0;
    EXPECT_EQ(has_flag(get_item_raw(5101)->state, ITEM_STATE::RESERVED), !row.released);
    EXPECT_EQ(sql("SELECT state || '/' || revision FROM item_stacks WHERE id = 5101"), row.released ? "0/5" : "2/4");
  }
  remove_item_persistence_state(5101);
  db_node_authority = saved_authority;
}

// On its own connection the renewal never holds the tick: while the store keeps the renewal
// waiting, every call of the tick gate comes back at once under the trust of the last good
// renewal, and the trust is extended only once the store answered. A trust that runs out while
// the answer is late makes the gate wait for it; a lease the store gave to another token still
// ends the node.
TEST_F(Lease_Renewal_Test, ARenewalOnItsOwnConnectionNeverHoldsTheTick) {
  ASSERT_TRUE(server_open_game_node_lease_connection(database_url()));
  const std::string expiry_sql = "SELECT lease_expires_at::text FROM game_nodes WHERE node_id = 'node-a'";

  // The store is slow: the renewal waits behind the held row, the tick does not.
  const f64 trust_before = server_game_node_lease_deadline;
  const std::string expiry_before = sql(expiry_sql);
  hold_row();
  const f64 asked_at = seconds_since_init();
  ASSERT_TRUE(renew_now());
  EXPECT_TRUE(server_game_node_lease_renewal_in_flight()) << "the call came back before the store answered";
  for (int tick = 0; tick < 100; tick++) {
    ASSERT_TRUE(server_renew_game_node_lease());
    ASSERT_TRUE(server_game_node_lease_allows_simulation());
    usleep(1000);
  }
  EXPECT_TRUE(server_game_node_lease_renewal_in_flight());
  EXPECT_EQ(server_game_node_lease_deadline, trust_before) << "no trust before the store answered";
  EXPECT_EQ(sql(expiry_sql), expiry_before);
  const f64 released_at = seconds_since_init();
  release_row();
  EXPECT_TRUE(renewal_answer());
  EXPECT_GE(server_game_node_lease_deadline, asked_at + GAME_NODE_LEASE_TRUST_SECONDS);
  EXPECT_LT(server_game_node_lease_deadline, released_at + GAME_NODE_LEASE_TRUST_SECONDS)
      << "the trust runs from when the renewal was asked for, not from its answer";
  EXPECT_NE(sql(expiry_sql), expiry_before);
  EXPECT_EQ(stored_costs(), "11:12 12:34 13:0") << "the costs went with the renewal";

  // The local trust ran out while the answer is late: no tick could run, so the gate waits for
  // the answer, and a good one lets the node go on without a pause.
  {
    Captured_Log log;
    hold_row();
    ASSERT_TRUE(renew_now());
    ASSERT_TRUE(server_game_node_lease_renewal_in_flight());
    server_game_node_lease_deadline = seconds_since_init();
    std::thread releaser([&] {
      usleep(200000);
      release_row();
    });
    const f64 waited_from = seconds_since_init();
    EXPECT_TRUE(server_renew_game_node_lease());
    EXPECT_GE(seconds_since_init() - waited_from, 0.15) << "the gate waited for the answer";
    releaser.join();
    EXPECT_FALSE(server_game_node_lease_renewal_in_flight());
    EXPECT_TRUE(server_game_node_lease_allows_simulation());
    EXPECT_EQ(log.count_containing("Simulation paused"), 0u);
  }

  // The store gave the lease to another token: the answer fails the renewal and the trust stays
  // where it was.
  {
    Captured_Log log;
    sql("UPDATE game_nodes SET lease_token = 77 WHERE node_id = 'node-a'");
    const f64 trust = server_game_node_lease_deadline;
    ASSERT_TRUE(renew_now());
    EXPECT_FALSE(renewal_answer());
    EXPECT_EQ(server_game_node_lease_deadline, trust);
    EXPECT_EQ(log.count_containing("Game node lease renewal failed: game node lease is no longer owned by this process"),
              1u);
  }
}

}  // namespace
