// The game-node lease statements against a real store: who may take a lease, what a restart
// under the same id does to the units and tasks the node still owns, renewal and release, and
// the admission of a warming node (readiness, admission order, the admission itself and the
// control node).
#include "targets/server/database/topology/database_game_nodes.h"

#include <gtest/gtest.h>

#include "targets/server/database/migrated_database_test.h"

namespace {

// Takes, renews, releases and admits node leases through the database calls, then reads the rows
// back with plain SQL to see what each call changed. Every test begins with nodes a and b present
// and neither holding a lease. A lease starts with acquire, and the renewal, release, readiness
// and admission calls after it must name the same node and token. Expiry is produced by writing a
// past time into the row, so no test sleeps. The admission fixture extends the lease fixture,
// because a node has to hold a lease before it can warm and be admitted.
class Game_Node_Lease : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here or the insert would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes(node_id) VALUES ('a'), ('b')");
  }
  Db_Result<u64> acquire(const char* node, u64 token) { return db_begin_game_node_lease(db, node, token, 10); }
  // Each id is followed by a space, so two nodes read as "a c " and no node as an empty string.
  // The ok check comes first because a failed read could otherwise pass for an empty list.
  std::string live(bool warming) {
    Db_List_Result<std::string> ids = db_read_live_node_ids(db, warming);
    EXPECT_TRUE(ids.ok) << ids.error;
    std::string out;
    for (const std::string& id : ids.rows) out += id + " ";
    return out;
  }
};

TEST_F(Game_Node_Lease, ALiveLeaseRefusesAnotherTokenButNotItsOwnOrAnExpiredOne) {
  ASSERT_EQ(acquire("a", 7).value, 1u);
  // The error text covers both a live lease and an epoch that cannot be raised, so the text alone
  // does not tell a caller which one refused.
  Db_Result<u64> other = acquire("a", 8);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, "node ID is live or its SimulationUnit allocation cannot be reset");
  EXPECT_TRUE(acquire("a", 7).ok) << "the same token takes its own row again";
  // clock_timestamp() is the wall clock at the moment of the call, so one second earlier is
  // already past when the next acquire runs.
  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'a'");
  EXPECT_TRUE(acquire("a", 8).ok) << "an expired lease is free";
  EXPECT_EQ(sql("SELECT lease_token::text FROM game_nodes WHERE node_id = 'a'"), "8");
  EXPECT_FALSE(acquire("missing", 9).ok) << "a node without a row";
}

TEST_F(Game_Node_Lease, ArgumentsAreCheckedBeforeAnyStatement) {
  EXPECT_EQ(acquire("a", 0).error, "invalid game node lease acquisition");
  EXPECT_EQ(acquire("", 1).error, "invalid game node lease acquisition");
  EXPECT_EQ(db_begin_game_node_lease(db, "a", 1, 0).error, "invalid game node lease acquisition");
  EXPECT_EQ(db_renew_game_node_lease(db, "a", 0, 10).error, "invalid game node lease renewal");
  EXPECT_EQ(db_release_game_node_lease(db, "a", 0).error, "invalid game node lease release");
  // Token 0 marks a row without a lease, so a nonzero count would mean that one of the refused
  // calls had reached the table.
  EXPECT_EQ(sql("SELECT count(*)::text FROM game_nodes WHERE lease_token <> 0"), "0");
}

TEST_F(Game_Node_Lease, ARestartUnderTheSameIdFencesItsUnitsAndTasksToNewEpochs) {
  sql("INSERT INTO task_types(id, name) VALUES (1, 'WalkTask')");
  // Unit 10 belongs to the restarting node a. Unit 11 belongs to b and is there to show that the
  // reset stops at the node's own units.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us) "
      "VALUES (10, -1, -1, 1, 'a', 4, true, 99), (11, 0, -1, 1, 'b', 6, true, 5)");
  // Tasks 100 (state 2) and 101 (state 1) share unit 10, so they differ only in being active or
  // not. Task 102 is active but runs on b's unit.
  sql("INSERT INTO tasks(id, task_type, owner_id, state, location_x, location_y, revision, executor_unit_id, "
      "executor_unit_epoch) VALUES (100, 1, 0, 2, 0, 0, 3, 10, 4), (101, 1, 0, 1, 0, 0, 3, 10, 4), "
      "(102, 1, 0, 3, 0, 0, 3, 11, 6)");
  ASSERT_TRUE(acquire("a", 7).ok);
  // Epoch 4 becomes 5, ready is cleared and the cost of 99 drops to 0. Joining a boolean with ||
  // casts it to text, hence "false" and not the "f" of a plain boolean column.
  EXPECT_EQ(sql("SELECT authority_epoch || ' ' || ready || ' ' || tick_cost_us FROM simulation_units WHERE id = 10"),
            "5 false 0");
  EXPECT_EQ(sql("SELECT authority_epoch || ' ' || ready FROM simulation_units WHERE id = 11"), "6 true")
      << "another node's unit is untouched";
  // Task 100 goes from revision 3 to 4 and takes the unit's new epoch 5. Task 101 keeps revision 3
  // and the old epoch 4, since a task in state 1 is not fenced.
  EXPECT_EQ(sql("SELECT string_agg(id || ':' || revision || ':' || executor_unit_epoch, ' ' ORDER BY id) FROM tasks"),
            "100:4:5 101:3:4 102:3:6")
      << "only active tasks of the node's own units are fenced";
}

TEST_F(Game_Node_Lease, ANearlyExhaustedEpochRefusesTheLeaseAndChangesNothing) {
  // The epoch is two below the s64 maximum of 9223372036854775807. One more raise would still fit
  // the column, yet the lease is refused, so the limit lies before the real overflow.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch) "
      "VALUES (10, -1, -1, 1, 'a', 9223372036854775805)");
  EXPECT_FALSE(acquire("a", 7).ok);
  EXPECT_EQ(sql("SELECT lease_token::text FROM game_nodes WHERE node_id = 'a'"), "0");
}

TEST_F(Game_Node_Lease, RenewalAndReleaseHoldOnlyForTheOwningTokenWhileLive) {
  ASSERT_TRUE(acquire("a", 7).ok);
  Db_Result<bool> renewed = db_renew_game_node_lease(db, "a", 7, 10);
  EXPECT_TRUE(renewed.ok && renewed.value);
  // ok tells whether the statement ran, value whether the lease is still held. Losing a lease is
  // therefore an answer with ok true and a text in error, and a caller has to look at value as
  // well.
  Db_Result<bool> stolen = db_renew_game_node_lease(db, "a", 8, 10);
  EXPECT_TRUE(stolen.ok);
  EXPECT_FALSE(stolen.value);
  EXPECT_EQ(stolen.error, "game node lease is no longer owned by this process");
  EXPECT_EQ(live(true), "a ") << "the first warming node counts as live";
  EXPECT_EQ(live(false), "") << "no node is simulation-ready yet";
  EXPECT_TRUE(db_release_game_node_lease(db, "a", 7).value);
  // The released row still answers to token 7, so a process that is unsure whether its release
  // arrived can send it again.
  EXPECT_TRUE(db_release_game_node_lease(db, "a", 7).value) << "releasing twice with the same token";
  EXPECT_FALSE(db_renew_game_node_lease(db, "a", 7, 10).value) << "an expired lease is never renewed";
  EXPECT_EQ(live(true), "");
  EXPECT_TRUE(acquire("b", 9).ok) << "another node may take its own lease at any time";
}

TEST_F(Game_Node_Lease, LiveNodesAreTheReadyOnesAndOnlyTheFirstWarmingNode) {
  sql("INSERT INTO game_nodes(node_id) VALUES ('c')");
  for (const char* node : {"a", "b", "c"}) ASSERT_TRUE(acquire(node, 5).ok);
  // Node c is made ready by SQL because a regular admission would refuse it while a and b, which
  // have lower ids, are still warming.
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'c'");
  EXPECT_EQ(live(false), "c ");
  EXPECT_EQ(live(true), "a c ") << "b is warming behind a";
}

// Wraps the admission calls so that a store error fails the test at once. A false, a 0 or an empty
// string from these helpers then means that the call was answered and refused.
class Game_Node_Admission : public Game_Node_Lease {
 protected:
  bool ready(const char* node, u64 token) {
    Db_Result<bool> r = db_game_node_simulation_ready(db, node, token);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  bool first_warming(const char* node, u64 token) {
    Db_Result<bool> r = db_game_node_is_first_warming(db, node, token);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  // Returns 1 when the node was admitted and 0 when a fence refused it. The revision has to equal
  // the one in world_topology.
  u64 admit(const char* node, u64 token, u64 revision, u64 tick) {
    Db_Result<u64> r = db_mark_game_node_simulation_ready(db, node, token, revision, tick);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  std::string control() {
    Db_Result<std::string> r = db_read_control_node_id(db);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  // The tick is -1 until the first admission of a cold world sets it.
  std::string structural_tick() { return sql("SELECT structural_tick::text FROM world_topology"); }
};

TEST_F(Game_Node_Admission, AWarmingNodeIsAdmittedOnlyWithAllItsUnitsReadyAndNoLowerWarmingNode) {
  ASSERT_TRUE(acquire("a", 7).ok);
  ASSERT_TRUE(acquire("b", 9).ok);
  EXPECT_FALSE(first_warming("a", 7)) << "a node that owns no unit is never admissible";
  // b's unit is ready from the start while a's is not, so b's refusal below can only come from the
  // admission order.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, ready) "
      "VALUES (10, -1, -1, 1, 'a', false), (11, 0, -1, 1, 'b', true)");
  EXPECT_FALSE(first_warming("a", 7)) << "its unit is not ready";
  EXPECT_FALSE(first_warming("b", 9)) << "a warms ahead of b";
  sql("UPDATE simulation_units SET ready = true WHERE id = 10");
  EXPECT_TRUE(first_warming("a", 7));
  EXPECT_FALSE(first_warming("a", 8)) << "another token";

  EXPECT_EQ(control(), "") << "no node is ready";
  // The seeded world is at revision 1, so 2 does not match although every other condition for a
  // holds by now.
  EXPECT_EQ(admit("a", 7, 2, 40), 0u) << "a stale revision admits nothing";
  EXPECT_FALSE(ready("a", 7));
  EXPECT_EQ(admit("b", 9, 1, 40), 0u) << "b is not the first warming node";
  EXPECT_EQ(structural_tick(), "-1") << "a refused admission changes nothing";

  EXPECT_EQ(admit("a", 7, 1, 40), 1u);
  EXPECT_TRUE(ready("a", 7));
  EXPECT_FALSE(ready("a", 8)) << "readiness belongs to the token";
  EXPECT_EQ(structural_tick(), "40") << "the cold start takes the admission tick";
  EXPECT_EQ(control(), "a");

  // a counts as ready and no longer as warming, which makes b the first in line.
  EXPECT_TRUE(first_warming("b", 9));
  EXPECT_EQ(admit("b", 9, 1, 99), 1u);
  EXPECT_EQ(structural_tick(), "40") << "with a ready node the structural tick stays";
  EXPECT_EQ(sql("SELECT topology_revision::text FROM world_topology"), "1") << "admission never raises it";
  EXPECT_EQ(control(), "a") << "the lowest id prefix";

  // Only the expiry changes and the simulation_ready column stays true, so both reads below must
  // weigh the lease time as well as the flag.
  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'a'");
  EXPECT_FALSE(ready("a", 7)) << "an expired lease is not ready";
  EXPECT_EQ(control(), "b");
}

TEST_F(Game_Node_Admission, ArgumentsAreCheckedBeforeAnyStatement) {
  DatabaseState offline;  // a statement sent here would fail with a connection error instead
  struct Row {
    const char* name;
    std::string error;
    const char* expected;
  };
  // 2^63 is the first u64 that does not fit a signed 64-bit column.
  const u64 above = 1ull << 63;
  // The calls run while the table is being built, and the loop below only compares the texts they
  // returned.
  const Row rows[] = {
      {"readiness without node", db_game_node_simulation_ready(offline, "", 1).error, "invalid game node readiness read"},
      {"readiness without token", db_game_node_simulation_ready(offline, "a", 0).error,
       "invalid game node readiness read"},
      {"order without node", db_game_node_is_first_warming(offline, "", 1).error, "invalid warming game node"},
      {"order without token", db_game_node_is_first_warming(offline, "a", 0).error, "invalid warming game node"},
      {"admission without token", db_mark_game_node_simulation_ready(offline, "a", 0, 1, 0).error,
       "invalid game node readiness fence"},
      {"admission without revision", db_mark_game_node_simulation_ready(offline, "a", 1, 0, 0).error,
       "invalid game node readiness fence"},
      {"admission revision at 2^63", db_mark_game_node_simulation_ready(offline, "a", 1, above, 0).error,
       "invalid game node readiness fence"},
      {"admission tick at 2^63", db_mark_game_node_simulation_ready(offline, "a", 1, 1, above).error,
       "invalid game node readiness fence"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error, row.expected) << row.name;
}

}  // namespace
