// The topology change statements against a real store: the bootstrap of the root, its growth,
// placement plans and what they refuse, abandonment, the readiness mark and the cost update.
// Each refused change is checked to leave the store as it was.
#include "targets/server/database/topology/database_topology_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/topology/database_game_nodes.h"

namespace {

// The largest s64 held as a u64. It still fits a signed 64-bit column, yet the argument test
// expects it to be refused as a revision, an epoch and a child id; 2^63 is the first value that
// does not fit at all.
constexpr u64 S64_MAX_U = static_cast<u64>(std::numeric_limits<s64>::max());

// The text reads id, owner, epoch, ready, then the lowest corner and the side length in chunks:
// 100:a:1:false:-1,-1:2 is unit 100 of node a at epoch 1, not ready, over chunks -1 to 0 on both
// axes. The expected strings below depend on this exact form.
std::string describe_placement(const SimulationUnitPlacement& p) {
  return tprint("%:%:%:%:%,%:%", p.id, p.owner_node_id, p.authority_epoch, p.ready, p.min_x, p.min_y, p.size);
}

class Topology_Changes : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    // A skip or a fatal failure in the base set-up merely returns to this function, so without
    // this check the insert would run although the base set-up did not finish.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes(node_id) VALUES ('a'), ('b'), ('c')");  // id prefixes in this order
  }
  // Returns the topology revision that the lease call reports. EXPECT is used because a gtest
  // ASSERT cannot stand in a function that returns a value, so after a failed lease the test goes
  // on with whatever value the result holds.
  u64 acquire(const char* node, u64 token) {
    Db_Result<u64> revision = db_begin_game_node_lease(db, node, token, 60);
    EXPECT_TRUE(revision.ok) << revision.error;
    return revision.value;
  }
  // Every chunk of the node's units gets a summary at its unit's epoch.
  void summarise(const char* node) {
    // Both series include their ends, hence the - 1: a unit at -1 with size 2 gets x and y of -1
    // and 0, four rows. A chunk that already has a summary keeps its old row and epoch, so this
    // call does not bring an outdated summary up to date.
    sql(tprint("INSERT INTO chunk_navigation_summaries "
               "(chunk_x, chunk_y, simulation_unit_id, authority_epoch, revision, walkability_mask) "
               "SELECT x, y, u.id, u.authority_epoch, 1, decode(repeat('ff', 128), 'hex') FROM simulation_units u, "
               "generate_series(u.min_x, u.min_x + u.size - 1) x, generate_series(u.min_y, u.min_y + u.size - 1) y "
               "WHERE u.owner_node_id = '%' ON CONFLICT DO NOTHING",
               node));
  }
  // A space follows each unit, the last one too, so expected strings end in a space and a store
  // without units gives an empty string.
  std::string units() {
    Db_List_Result<SimulationUnitPlacement> placements = db_read_simulation_unit_placements(db);
    EXPECT_TRUE(placements.ok) << placements.error;
    std::string out;
    for (const SimulationUnitPlacement& p : placements.rows) out += describe_placement(p) + " ";
    return out;
  }
  std::string world() {
    return sql("SELECT min_x || ',' || min_y || ':' || size || ' revision ' || topology_revision || ' tick ' || "
               "structural_tick FROM world_topology");
  }
  // A node "a" whose bootstrapped root (id 100) is ready and which is admitted: the control node
  // of a one-node cluster at revision 2, structural tick 5.
  void ready_root() {
    // The order matters. The bootstrap needs the lease and raises the revision from 1 to 2, which
    // the later calls must name; the summaries are selected from the unit's row, so they come
    // after the bootstrap, and the readiness mark needs them. The mark also raises the root's
    // epoch from 1 to 2. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(acquire("a", 7), 1u);
    ASSERT_EQ(db_bootstrap_simulation_root(db, "a", 7, 100, 1, 5).rows.size(), 1u);
    summarise("a");
    ASSERT_EQ(db_mark_simulation_units_ready(db, "a", 7, 2).value, 2u);
    ASSERT_EQ(db_mark_game_node_simulation_ready(db, "a", 7, 2, 5).value, 2u);
  }
};

TEST_F(Topology_Changes, TheFirstWarmingNodeOfAColdClusterBootstrapsTheRootOnce) {
  acquire("a", 7);
  acquire("b", 9);
  // Revision, token and tick are all right here, so b's place behind a is the one ground for the
  // refusal. The next call then comes from a itself with revision 2 while the store is at 1.
  EXPECT_TRUE(db_bootstrap_simulation_root(db, "b", 9, 100, 1, 3).rows.empty()) << "a warms ahead of b";
  EXPECT_TRUE(db_bootstrap_simulation_root(db, "a", 7, 100, 2, 3).rows.empty()) << "a stale revision";
  // Tick -1 is the value before any structural change, so even a bootstrap at tick 0 would come
  // later than it. Reading the world here shows that the two refused calls wrote nothing.
  EXPECT_EQ(world(), "-1,-1:2 revision 1 tick -1");

  Db_List_Result<SimulationUnitPlacement> root = db_bootstrap_simulation_root(db, "a", 7, 100, 1, 3);
  ASSERT_TRUE(root.ok) << root.error;
  ASSERT_EQ(root.rows.size(), 1u);
  // The root takes over the world's square, starts at epoch 1 and is not ready: it becomes so
  // through a separate mark.
  EXPECT_EQ(describe_placement(root.rows[0]), "100:a:1:false:-1,-1:2");
  EXPECT_EQ(world(), "-1,-1:2 revision 2 tick 3");
  EXPECT_EQ(db_read_world_topology_revision(db).value, 2u);

  // Revision 2 is current, tick 4 is later than 3 and id 101 is unused, so the existing unit is
  // all that can stop this call. The refusal comes back as ok without rows, not as an error.
  Db_List_Result<SimulationUnitPlacement> again = db_bootstrap_simulation_root(db, "a", 7, 101, 2, 4);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.rows.empty()) << "units exist";
  EXPECT_EQ(world(), "-1,-1:2 revision 2 tick 3");
}

TEST_F(Topology_Changes, ABootstrappedRowThatDoesNotParseIsAnError) {
  // A world square whose area would not fit s64: the store takes the row, the parser does not.
  sql("UPDATE world_topology SET size = 4294967296");
  acquire("a", 7);
  // The root copies the world's square, so the size set above reaches the returned row. Its area
  // is 2^32 times 2^32, which is 2^64, while s64 ends at 2^63 - 1.
  Db_List_Result<SimulationUnitPlacement> root = db_bootstrap_simulation_root(db, "a", 7, 100, 1, 3);
  // A caller can tell this from a lost fence: there the result is ok with no rows, here ok is
  // false and the error says why.
  EXPECT_FALSE(root.ok);
  EXPECT_TRUE(root.rows.empty());
  EXPECT_EQ(root.error, "invalid bootstrapped SimulationUnit row");
}

TEST_F(Topology_Changes, NoBootstrapWhileAnotherNodeIsReady) {
  acquire("b", 9);
  // The flag is written directly, so b counts as ready without owning a unit. That keeps the store
  // free of units, which would be a second ground to refuse the bootstrap.
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'b'");
  acquire("a", 7);
  // Acquiring a lease does not raise the revision, so 1 is still current and b's readiness alone
  // decides.
  Db_List_Result<SimulationUnitPlacement> root = db_bootstrap_simulation_root(db, "a", 7, 100, 1, 3);
  EXPECT_TRUE(root.ok) << root.error;
  EXPECT_TRUE(root.rows.empty());
  EXPECT_EQ(units(), "");
}

TEST_F(Topology_Changes, TheFirstWarmingNodeOfAColdClusterClaimsOnlyOwnerlessUnits) {
  // Four quarters: 100 and 101 lost their owner to an abandon, 102 is b's (its acquisition raises
  // the epoch), 103 c's.
  sql("UPDATE world_topology SET size = 4, topology_revision = 5, structural_tick = 9");
  // The epochs all differ, so a raised epoch can be traced to its unit. Unit 103 is marked ready
  // although c holds no lease yet, to show that the claim goes by a missing owner and not by a
  // missing lease.
  sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us) "
      "VALUES (100, -1, -1, 2, NULL, 3, false, 0), (101, 1, -1, 2, NULL, 4, false, 0), "
      "(102, -1, 1, 2, 'b', 2, false, 0), (103, 1, 1, 2, 'c', 6, true, 0)");
  acquire("a", 7);
  acquire("b", 9);
  // Checked after both leases are taken, with b's own token and the current revision, so that the
  // order of the warming nodes is what refuses b.
  EXPECT_TRUE(db_claim_ownerless_simulation_units(db, "b", 9, 5, 12).rows.empty()) << "a warms ahead of b";
  EXPECT_TRUE(db_claim_ownerless_simulation_units(db, "a", 7, 4, 12).rows.empty()) << "a stale revision";
  EXPECT_EQ(world(), "-1,-1:4 revision 5 tick 9");

  Db_List_Result<SimulationUnitPlacement> claimed = db_claim_ownerless_simulation_units(db, "a", 7, 5, 12);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  std::string rows;
  for (const SimulationUnitPlacement& p : claimed.rows) rows += describe_placement(p) + " ";
  // A claimed unit gets the caller as owner and an epoch one higher, 3 to 4 and 4 to 5, and stays
  // not ready. The square does not change.
  EXPECT_EQ(rows, "100:a:4:false:-1,-1:2 101:a:5:false:1,-1:2 ");
  // Unit 102 went from epoch 2 to 3 through b's lease, not through the claim; 103 is just as it
  // was inserted.
  EXPECT_EQ(units(), "100:a:4:false:-1,-1:2 101:a:5:false:1,-1:2 102:b:3:false:-1,1:2 103:c:6:true:1,1:2 ");
  EXPECT_EQ(world(), "-1,-1:4 revision 6 tick 12");

  // The earlier claim raised the revision to 6, so this call names 6 with a later tick; otherwise
  // a stale fence would hide the case meant here.
  Db_List_Result<SimulationUnitPlacement> again = db_claim_ownerless_simulation_units(db, "a", 7, 6, 13);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.rows.empty()) << "nothing is ownerless now";
  EXPECT_EQ(world(), "-1,-1:4 revision 6 tick 12") << "a claim of nothing leaves the revision";

  // There must be an ownerless unit again, or the claim would come back empty for the same reason
  // as the one before and the ready node would prove nothing.
  sql("UPDATE simulation_units SET owner_node_id = NULL WHERE id = 102");
  acquire("c", 3);
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'c'");
  EXPECT_TRUE(db_claim_ownerless_simulation_units(db, "a", 7, 6, 13).rows.empty())
      << "a ready node places ownerless units itself";
}

TEST_F(Topology_Changes, GrowthDoublesTheWorldTowardPositiveCoordinates) {
  ready_root();
  // The root covers chunks -1 to 0, so x = 1 lies just outside it. A lookup that finds no unit
  // gives parsed_ok false with an empty error; callers have to look at both.
  Db_Simulation_Unit_Authority beside = db_read_simulation_unit_authority(db, make_chunk_key(1, 0));
  EXPECT_FALSE(beside.parsed_ok);
  EXPECT_EQ(beside.error, "") << "no unit holds (1, 0) before growth, and that is no error";

  // The ids are given out in this order: 201 beside the old root in x, 202 beside it in y, 203
  // diagonally.
  const u64 children[3] = {201, 202, 203};
  Db_Result<u64> grown = db_grow_simulation_root(db, "a", 7, children, 2, 6);
  ASSERT_TRUE(grown.ok) << grown.error;
  EXPECT_EQ(grown.value, 3u);
  EXPECT_EQ(world(), "-1,-1:4 revision 3 tick 6");
  // The old root keeps its id, square, epoch and readiness. The new units start at -1 + 2 = 1 on
  // the axes where they are moved, at epoch 1 and not ready.
  EXPECT_EQ(units(), "100:a:2:true:-1,-1:2 201:a:1:false:1,-1:2 202:a:1:false:-1,1:2 203:a:1:false:1,1:2 ");
  // Unit 201 starts at (1, -1) with size 2 and so covers x 1 to 2 and y -1 to 0, which now
  // includes the chunk looked up before.
  EXPECT_EQ(db_read_simulation_unit_authority(db, make_chunk_key(1, 0)).unit_id, 201u);

  const u64 more[3] = {301, 302, 303};
  // The ids are unused, the revision is current and the tick is later, so the three units that are
  // not ready are the one thing in the way.
  Db_Result<u64> refused = db_grow_simulation_root(db, "a", 7, more, 3, 7);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "SimulationUnit root growth lost its topology fence") << "the new units are not ready";
  EXPECT_EQ(world(), "-1,-1:4 revision 3 tick 6");
}

TEST_F(Topology_Changes, GrowthNeedsTheControlNodeALaterTickAndFreshIds) {
  ready_root();
  acquire("b", 9);
  const u64 children[3] = {201, 202, 203};
  const u64 taken[3] = {100, 202, 203};
  struct Row {
    const char* name;
    const char* node;
    u64 token;
    // A reference to an array of exactly three ids, as the growth call takes them. The arrays
    // above must outlive the table.
    const u64 (&ids)[3];
    u64 revision, tick;
  };
  // Each row departs in one respect from the call with node a, token 7, fresh ids, revision 2 and
  // tick 6, which the test before shows to be accepted from this same state. The token 9 in the
  // first row is b's own, so it is not refused for a wrong token.
  const Row rows[] = {
      {"a warming node", "b", 9, children, 2, 6},
      {"another token", "a", 8, children, 2, 6},
      {"a stale revision", "a", 7, children, 1, 6},
      {"the structural tick again", "a", 7, children, 2, 5},
      {"an id that is a unit already", "a", 7, taken, 2, 6},
  };
  for (const Row& row : rows) {
    Db_Result<u64> grown = db_grow_simulation_root(db, row.node, row.token, row.ids, row.revision, row.tick);
    EXPECT_EQ(grown.error, "SimulationUnit root growth lost its topology fence") << row.name;
  }
  // Read once after all rows: had one of them gone through, the revision, the size and the tick
  // would have moved.
  EXPECT_EQ(world(), "-1,-1:2 revision 2 tick 5");
  EXPECT_EQ(units(), "100:a:2:true:-1,-1:2 ");
}

TEST_F(Topology_Changes, GrowthJudgesReadinessAfterTheChangeItWaitedFor) {
  ready_root();
  // Another session holds the topology lock and has made the root unready, as a lease
  // acquisition does without raising the revision; it commits while the growth waits.
  sql("BEGIN");
  // This lock belongs to the transaction and is held until the COMMIT below. The growth takes the
  // same pair of keys, which is what makes it wait.
  sql(tprint("SELECT pg_advisory_xact_lock(%, %)", DB_TOPOLOGY_LOCK_KEY_1, DB_TOPOLOGY_LOCK_KEY_2));
  // Until the commit other sessions still see the root as ready. The revision stays 2, so the
  // growth's fence matches and a readiness read before the wait would wrongly let it through.
  sql("UPDATE simulation_units SET ready = false WHERE id = 100");
  Db_Result<u64> grown;
  // The growth blocks until this thread commits, so it has to run on a thread of its own. The
  // result is written there and must not be read before the join.
  std::thread grower([&] {
    const u64 children[3] = {201, 202, 203};
    grown = db_grow_simulation_root(db, "a", 7, children, 2, 6);
  });
  // Gives the growth time to reach the lock. Should it arrive after the commit, it sees the
  // unready root at once and is refused all the same, but then the wait itself is not exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sql("COMMIT");
  grower.join();
  EXPECT_EQ(grown.error, "SimulationUnit root growth lost its topology fence");
  EXPECT_EQ(world(), "-1,-1:2 revision 2 tick 5");
}

TEST_F(Topology_Changes, ArgumentsAreCheckedBeforeAnyStatement) {
  DatabaseState offline;  // a statement sent here would fail with a connection error instead
  const u64 ok_ids[3] = {1, 2, 3};
  const u64 zero_id[3] = {1, 0, 3};
  const u64 max_id[3] = {S64_MAX_U, 2, 3};
  const u64 twice_ab[3] = {4, 4, 5};
  const u64 twice_ac[3] = {4, 5, 4};
  const u64 twice_bc[3] = {4, 5, 5};
  // Wrong in two ways, with 4 twice and a 0. The expected error shows that all ids are checked for
  // range before any two are compared.
  const u64 twice_bad[3] = {4, 4, 0};
  const u64 above = 1ull << 63;
  // The starting point for the copies below, which spoil one field each, so that the error can be
  // put down to that field.
  SimulationUnitPlacement valid{1, "a", 1, false, -1, -1, 2, 0};
  SimulationUnitPlacement no_id = valid, no_epoch = valid, max_epoch = valid, bad_owner = valid;
  no_id.id = 0;
  no_epoch.authority_epoch = 0;
  max_epoch.authority_epoch = S64_MAX_U;
  bad_owner.owner_node_id = "not a node";
  // Passes one unit as a span over the caller's object, with no copy; the span has to last no
  // longer than the call.
  auto place = [&](const SimulationUnitPlacement& p, const char* caller, u64 token, u64 revision, u64 tick) {
    return db_place_simulation_units(offline, std::span(&p, 1), caller, token, revision, tick).error;
  };
  struct Row {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The calls run while the table is built, and each row keeps its own copy of the error text,
  // since the result it came from is gone by the time the loop compares them. Rows with two wrong
  // arguments, such as the growth with token 0 and child id 0, fix the order of the checks.
  const Row rows[] = {
      {"bootstrap revision 0", db_bootstrap_simulation_root(offline, "a", 7, 1, 0, 0).error,
       "invalid SimulationUnit bootstrap fence"},
      {"bootstrap revision at the s64 end", db_bootstrap_simulation_root(offline, "a", 7, 1, S64_MAX_U, 0).error,
       "invalid SimulationUnit bootstrap fence"},
      {"bootstrap candidate 0", db_bootstrap_simulation_root(offline, "a", 7, 0, 1, 0).error,
       "invalid SimulationUnit bootstrap fence"},
      {"bootstrap invalid node id", db_bootstrap_simulation_root(offline, "a b", 7, 1, 1, 0).error,
       "invalid SimulationUnit bootstrap fence"},
      {"bootstrap token 0", db_bootstrap_simulation_root(offline, "a", 0, 1, 1, 0).error,
       "invalid SimulationUnit bootstrap fence"},
      {"bootstrap tick at 2^63", db_bootstrap_simulation_root(offline, "a", 7, 1, 1, above).error,
       "invalid SimulationUnit bootstrap fence"},
      {"claim revision 0", db_claim_ownerless_simulation_units(offline, "a", 7, 0, 0).error,
       "invalid SimulationUnit claim fence"},
      {"claim invalid node id", db_claim_ownerless_simulation_units(offline, "", 7, 1, 0).error,
       "invalid SimulationUnit claim fence"},
      {"claim token 0", db_claim_ownerless_simulation_units(offline, "a", 0, 1, 0).error,
       "invalid SimulationUnit claim fence"},
      {"growth revision 0", db_grow_simulation_root(offline, "a", 7, ok_ids, 0, 0).error,
       "invalid SimulationUnit root growth fence"},
      {"growth empty node id", db_grow_simulation_root(offline, "", 7, ok_ids, 1, 0).error,
       "invalid SimulationUnit root growth fence"},
      {"growth tick at 2^63", db_grow_simulation_root(offline, "a", 7, ok_ids, 1, above).error,
       "invalid SimulationUnit root growth fence"},
      {"growth fence before child ids", db_grow_simulation_root(offline, "a", 0, zero_id, 1, 0).error,
       "invalid SimulationUnit root growth fence"},
      {"growth child 0", db_grow_simulation_root(offline, "a", 7, zero_id, 1, 0).error,
       "invalid SimulationUnit root child id"},
      {"growth child at the s64 end", db_grow_simulation_root(offline, "a", 7, max_id, 1, 0).error,
       "invalid SimulationUnit root child id"},
      {"growth first and second equal", db_grow_simulation_root(offline, "a", 7, twice_ab, 1, 0).error,
       "duplicate SimulationUnit root child id"},
      {"growth first and third equal", db_grow_simulation_root(offline, "a", 7, twice_ac, 1, 0).error,
       "duplicate SimulationUnit root child id"},
      {"growth second and third equal", db_grow_simulation_root(offline, "a", 7, twice_bc, 1, 0).error,
       "duplicate SimulationUnit root child id"},
      {"growth invalid id before duplicates", db_grow_simulation_root(offline, "a", 7, twice_bad, 1, 0).error,
       "invalid SimulationUnit root child id"},
      {"placement without units",
       db_place_simulation_units(offline, std::span<const SimulationUnitPlacement>(), "a", 7, 1, 0).error,
       "invalid SimulationUnit placement fence"},
      {"placement token 0", place(valid, "a", 0, 1, 0), "invalid SimulationUnit placement fence"},
      {"placement invalid caller", place(valid, "a/b", 7, 1, 0), "invalid SimulationUnit placement fence"},
      {"placement revision at the s64 end", place(valid, "a", 7, S64_MAX_U, 0),
       "invalid SimulationUnit placement fence"},
      {"placement unit id 0", place(no_id, "a", 7, 1, 0), "invalid desired SimulationUnit placement"},
      {"placement epoch 0", place(no_epoch, "a", 7, 1, 0), "invalid desired SimulationUnit placement"},
      {"placement epoch at the s64 end", place(max_epoch, "a", 7, 1, 0), "invalid desired SimulationUnit placement"},
      {"placement invalid owner", place(bad_owner, "a", 7, 1, 0), "invalid desired SimulationUnit placement"},
      {"abandon token 0", db_abandon_simulation_units(offline, "a", 0, 1).error, "invalid SimulationUnit abandon fence"},
      {"abandon revision 0", db_abandon_simulation_units(offline, "a", 7, 0).error,
       "invalid SimulationUnit abandon fence"},
      {"abandon revision at 2^63", db_abandon_simulation_units(offline, "a", 7, above).error,
       "invalid SimulationUnit abandon fence"},
      {"abandon invalid node id", db_abandon_simulation_units(offline, "", 7, 1).error,
       "invalid SimulationUnit abandon fence"},
      {"readiness empty node id", db_mark_simulation_units_ready(offline, "", 7, 1).error,
       "invalid SimulationUnit readiness fence"},
      {"readiness token 0", db_mark_simulation_units_ready(offline, "a", 0, 1).error,
       "invalid SimulationUnit readiness fence"},
      {"readiness revision 0", db_mark_simulation_units_ready(offline, "a", 7, 0).error,
       "invalid SimulationUnit readiness fence"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error, row.expected) << row.name;
}

// Node a (control, token 7) owns units 1 to 3, unit 4 has no owner, b (token 9) is the first
// warming node and c holds no lease. Revision 5, structural tick 10.
class Placement_Plans : public Topology_Changes {
 protected:
  void SetUp() override {
    Topology_Changes::SetUp();
    // Needed again here, because the return in the parent's SetUp ends that function alone.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("UPDATE game_nodes SET lease_token = 7, simulation_ready = true, "
        "lease_expires_at = clock_timestamp() + interval '1 hour' WHERE node_id = 'a'");
    sql("UPDATE game_nodes SET lease_token = 9, lease_expires_at = clock_timestamp() + interval '1 hour' "
        "WHERE node_id = 'b'");
    sql("UPDATE world_topology SET size = 4, topology_revision = 5, structural_tick = 10");
    // The four units fill the 4 by 4 world. Their epochs, 3 to 6, all differ, so an epoch in an
    // expected string points to one unit.
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
        "(1, -1, -1, 2, 'a', 3, true), (2, 1, -1, 2, 'a', 4, true), (3, -1, 1, 2, 'a', 5, true), "
        "(4, 1, 1, 2, NULL, 6, false)");
    // Type 1 has to exist for the entity and task rows that the tests below insert.
    sql("INSERT INTO entity_types(id, name) VALUES (1, 'Quorl')");
    sql("INSERT INTO task_types(id, name) VALUES (1, 'WalkTask')");
  }
  struct Plan_Unit {
    u64 id;
    // The epoch the unit has now, as the planner saw it, and not the one it will have after the
    // move. An empty owner stands for no owner.
    u64 epoch;
    const char* owner;
  };
  // The defaults fit the state left by SetUp: revision 5 is current and tick 11 is one past the
  // structural tick. The token is 7 whoever the caller is.
  Db_Result<u64> place(std::vector<Plan_Unit> plan, const char* caller = "a", u64 revision = 5, u64 tick = 11) {
    std::vector<SimulationUnitPlacement> placements;
    // Readiness, corner and size are mere fillers that do not match the stored units. Plans are
    // accepted with them all the same, so the match rests on id and epoch.
    for (const Plan_Unit& unit : plan) placements.push_back({unit.id, unit.owner, unit.epoch, false, 0, 0, 1, 0});
    return db_place_simulation_units(db, placements, caller, 7, revision, tick);
  }
  std::string owners() {
    // The coalesce is needed: in PostgreSQL joining text to NULL gives NULL, and string_agg leaves
    // NULLs out, so an ownerless unit would vanish from the text.
    return sql("SELECT string_agg(id || ':' || coalesce(owner_node_id, '-') || ':' || authority_epoch || ':' || "
               "ready, ' ' ORDER BY id) FROM simulation_units");
  }
};

TEST_F(Placement_Plans, APlanIsAppliedWholeOrNotAtAll) {
  const std::string before = owners();
  struct Row {
    const char* name;
    std::vector<Plan_Unit> plan;
    const char* caller;
    u64 revision, tick;
  };
  // The rows are variations of the plan accepted further down, which keeps units 1 to 3 with a and
  // gives 4 to b at revision 5 and tick 11.
  const Row rows[] = {
      {"leaves out a unit", {{1, 3, "a"}, {2, 4, "a"}, {4, 6, "b"}}, "a", 5, 11},
      {"names a wrong epoch", {{1, 3, "a"}, {2, 4, "a"}, {3, 9, "a"}, {4, 6, "b"}}, "a", 5, 11},
      {"names a unit twice", {{1, 3, "a"}, {1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "b"}}, "a", 5, 11},
      {"names a missing unit", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "b"}, {5, 1, "b"}}, "a", 5, 11},
      {"gives a unit to a node without lease", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "c"}}, "a", 5, 11},
      {"leaves a unit without owner", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "b"}, {4, 6, ""}}, "a", 5, 11},
      {"leaves the warming node without a unit", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "a"}}, "a", 5, 11},
      {"sent by a node that is not the control node", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "b"}}, "b", 5, 11},
      {"at a stale revision", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "b"}}, "a", 4, 11},
      {"at the structural tick", {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "b"}}, "a", 5, 10},
  };
  for (const Row& row : rows) {
    Db_Result<u64> placed = place(row.plan, row.caller, row.revision, row.tick);
    EXPECT_FALSE(placed.ok) << row.name;
    EXPECT_EQ(placed.error, "SimulationUnit placement lost its topology fence") << row.name;
  }
  EXPECT_EQ(owners(), before);
  EXPECT_EQ(world(), "-1,-1:4 revision 5 tick 10");

  // The same fence as in the refused rows still holds, which it could not if one of them had
  // raised the revision.
  Db_Result<u64> placed = place({{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "b"}});
  ASSERT_TRUE(placed.ok) << placed.error;
  EXPECT_EQ(placed.value, 6u);
  // Unit 4 goes from epoch 6 to 7 and is not ready until b marks it. The units that stay keep
  // their epoch and readiness, so their owner can go on with them.
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:a:5:true 4:b:7:false") << "only the mover changes";
  EXPECT_EQ(world(), "-1,-1:4 revision 6 tick 11");

  // Names the new epoch 7, revision 6 and a later tick, so that nothing but the lack of a move can
  // refuse it.
  Db_Result<u64> unchanged = place({{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 7, "b"}}, "a", 6, 12);
  EXPECT_EQ(unchanged.error, "SimulationUnit placement lost its topology fence") << "a plan that moves nothing";
}

TEST_F(Placement_Plans, AUnitLeavesALiveNodeOnlyWithEveryBehaviourStateSaved) {
  // Both quorls belong to unit 3. An empty execution_state counts as not saved, so 500 blocks the
  // move while 501 does not.
  sql("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id, execution_state) VALUES "
      "(500, 1, 0, 0, 10, 3, ''::bytea), (501, 1, 0, 0, 10, 3, '\\x01'::bytea)");
  // Task 600 is the active one, tied to quorl 501 and to unit 3 at its epoch 5. Task 601 is still
  // queued, and its missing quorl must not hold up the plan.
  sql("INSERT INTO tasks(id, task_type, owner_id, state, location_x, location_y, revision, executor_unit_id, "
      "executor_unit_epoch, assigned_quorl_id) VALUES (600, 1, 0, 3, 0, 0, 8, 3, 5, 501), "
      "(601, 1, 0, 1, 0, 0, 2, 3, 5, NULL)");
  sql("INSERT INTO chunk_navigation_summaries VALUES (-1, 1, 3, 5, 1, decode(repeat('00', 128), 'hex'))");
  // Gives b the unit that a warming node must get and unit 4 an owner, so the plan as such is
  // valid and the refusals below come from what is stored for unit 3.
  const std::vector<Plan_Unit> plan = {{1, 3, "a"}, {2, 4, "a"}, {3, 5, "b"}, {4, 6, "a"}};

  EXPECT_FALSE(place(plan).ok) << "quorl 500 has no saved behaviour state";
  // From here on each step mends the last obstacle and puts in the next, so every refusal has one
  // cause. The order of these updates must be kept.
  sql("UPDATE entities SET execution_state = '\\x02'::bytea WHERE id = 500");
  sql("UPDATE tasks SET assigned_quorl_id = NULL WHERE id = 600");
  EXPECT_FALSE(place(plan).ok) << "an active task without its quorl";
  sql("UPDATE tasks SET assigned_quorl_id = 501, executor_unit_epoch = 4 WHERE id = 600");
  EXPECT_FALSE(place(plan).ok) << "an active task at another epoch";
  sql("UPDATE tasks SET executor_unit_epoch = 5 WHERE id = 600");
  EXPECT_EQ(world(), "-1,-1:4 revision 5 tick 10");

  // The refused attempts left revision and tick alone, so the very same plan now goes through with
  // its default fence.
  Db_Result<u64> placed = place(plan);
  ASSERT_TRUE(placed.ok) << placed.error;
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:b:6:false 4:a:7:false");
  // Task 600 goes from revision 8 to 9 and from executor epoch 5 to 6, the new epoch of unit 3.
  // Task 601 keeps 2 and 5.
  EXPECT_EQ(sql("SELECT string_agg(id || ':' || revision || ':' || executor_unit_epoch, ' ' ORDER BY id) FROM tasks"),
            "600:9:6 601:2:5")
      << "the active task follows its unit; the queued one is not touched";
  // The summary moves from epoch 5 to 6 with its unit, so the new owner does not find it outdated.
  EXPECT_EQ(sql("SELECT authority_epoch::text FROM chunk_navigation_summaries"), "6");
}

TEST_F(Placement_Plans, AUnitLeavesANodeWithoutLeaseWithoutSavedStates) {
  // Node c has no lease, so no running owner is left to save anything. Quorl 500 is inserted
  // without a state, which would block the move if the owner were live, as in the test before.
  sql("UPDATE simulation_units SET owner_node_id = 'c' WHERE id = 3");
  sql("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id) VALUES (500, 1, 0, 0, 10, 3)");
  Db_Result<u64> placed = place({{1, 3, "a"}, {2, 4, "a"}, {3, 5, "b"}, {4, 6, "a"}});
  ASSERT_TRUE(placed.ok) << placed.error;
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:b:6:false 4:a:7:false");
}

TEST_F(Placement_Plans, ANodeAdmittedWhileThePlanWaitsKeepsItsUnitsUntilItSavesItsStates) {
  // At this point b holds a lease but is not ready, and unit 3 is its one unit. The epoch stays 5,
  // so the plan names it correctly.
  sql("UPDATE simulation_units SET owner_node_id = 'b' WHERE id = 3");
  sql("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id) VALUES (500, 1, 0, 0, 10, 3)");
  // Another session holds the topology lock and admits b; it commits while the plan waits.
  sql("BEGIN");
  sql(tprint("SELECT pg_advisory_xact_lock(%, %)", DB_TOPOLOGY_LOCK_KEY_1, DB_TOPOLOGY_LOCK_KEY_2));
  // Not visible to the planner until the commit. The revision is not raised, so the fence alone
  // would not tell the planner that b has changed.
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'b'");
  Db_Result<u64> placed;
  // A plan that leaves b nothing, as one made before its admission might.
  std::thread planner([&] { placed = place({{1, 3, "a"}, {2, 4, "a"}, {3, 5, "a"}, {4, 6, "a"}}); });
  // Time for the plan to reach the lock before b's admission is committed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sql("COMMIT");
  planner.join();
  EXPECT_EQ(placed.error, "SimulationUnit placement lost its topology fence")
      << "b is live now: it keeps a unit, and quorl 500 has no saved behaviour state";
  // Unit 4 still has no owner, although giving it to a was no problem in itself: a refused plan
  // leaves out its harmless moves too.
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:b:5:true 4:-:6:false");
}

TEST_F(Placement_Plans, AWarmingNodeAbandonsAllItsUnitsAndItsLease) {
  // Two units show that a single call gives up all of them, and the cost of 40 on each gives the
  // later reset something to clear.
  sql("UPDATE simulation_units SET owner_node_id = 'b', tick_cost_us = 40 WHERE id IN (3, 4)");
  struct Row {
    const char* name;
    const char* node;
    u64 token, revision;
  };
  const Row refused[] = {
      {"a ready node", "a", 7, 5},
      {"another token", "b", 8, 5},
      {"a stale revision", "b", 9, 4},
      {"a node without units", "c", 3, 5},
  };
  // Run before the loop, so that c has a valid lease with token 3 and is refused for having no
  // units, not for lacking a lease.
  sql("UPDATE game_nodes SET lease_token = 3, lease_expires_at = clock_timestamp() + interval '1 hour' "
      "WHERE node_id = 'c'");
  for (const Row& row : refused) {
    Db_Result<bool> abandoned = db_abandon_simulation_units(db, row.node, row.token, row.revision);
    // A refusal is ok with the value false, unlike growth and placement, which report a lost fence
    // as an error.
    EXPECT_TRUE(abandoned.ok) << row.name << ": " << abandoned.error;
    EXPECT_FALSE(abandoned.value) << row.name;
  }
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:b:5:true 4:b:6:false");

  Db_Result<bool> abandoned = db_abandon_simulation_units(db, "b", 9, 5);
  ASSERT_TRUE(abandoned.ok) << abandoned.error;
  EXPECT_TRUE(abandoned.value);
  // Both units lose their owner and readiness and rise by one epoch, 5 to 6 and 6 to 7, so work
  // still bound to the old epoch no longer matches.
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:-:6:false 4:-:7:false");
  EXPECT_EQ(sql("SELECT sum(tick_cost_us)::text FROM simulation_units WHERE id IN (3, 4)"), "0");
  // The lease is ended by its expiry time, which is no longer in the future; the node's row stays.
  EXPECT_EQ(sql("SELECT (lease_expires_at <= clock_timestamp())::text FROM game_nodes WHERE node_id = 'b'"), "true");
  EXPECT_EQ(world(), "-1,-1:4 revision 5 tick 10") << "abandon leaves the topology";
  EXPECT_FALSE(db_abandon_simulation_units(db, "b", 9, 5).value) << "its lease has ended";
}

TEST_F(Placement_Plans, UnitsAreMarkedReadyOnlyWhenEveryChunkHasItsSummary) {
  // b hydrates unit 4 (epoch 6): one creature restored from a saved state, one active task.
  sql("UPDATE simulation_units SET owner_node_id = 'b' WHERE id = 4");
  sql("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id, execution_state) VALUES "
      "(500, 1, 0, 0, 10, 4, '\\x01'::bytea)");
  sql("INSERT INTO tasks(id, task_type, owner_id, state, location_x, location_y, revision, executor_unit_id, "
      "executor_unit_epoch, assigned_quorl_id) VALUES (600, 1, 0, 2, 0, 0, 8, 4, 6, 500)");
  // Unit 4 covers x and y of 1 to 2, four chunks. Chunk (2, 2) is left out on purpose, for the
  // first row below.
  sql("INSERT INTO chunk_navigation_summaries VALUES (1, 1, 4, 6, 1, decode(repeat('00', 128), 'hex')), "
      "(2, 1, 4, 6, 1, decode(repeat('00', 128), 'hex')), (1, 2, 4, 6, 1, decode(repeat('00', 128), 'hex'))");
  struct Row {
    const char* name;
    const char* change;
  };
  // The changes add up from row to row. The first changes nothing, as (2, 2) is missing already;
  // the second adds it at epoch 5 instead of 6; the third mends that and sets the task back to
  // epoch 5. Reordering the rows would change what they test.
  const Row unmarked[] = {
      {"a chunk lacks its summary", "SELECT 1"},
      {"a summary at another epoch", "INSERT INTO chunk_navigation_summaries VALUES "
                                     "(2, 2, 4, 5, 1, decode(repeat('00', 128), 'hex'))"},
      {"an active task at another epoch",
       "UPDATE chunk_navigation_summaries SET authority_epoch = 6 WHERE chunk_x = 2 AND chunk_y = 2; "
       "UPDATE tasks SET executor_unit_epoch = 5"},
  };
  for (const Row& row : unmarked) {
    sql(row.change);
    Db_Result<u64> marked = db_mark_simulation_units_ready(db, "b", 9, 5);
    EXPECT_TRUE(marked.ok) << row.name << ": " << marked.error;
    // Nothing marked is reported as ok with 0. This cannot be mistaken for a revision, since a
    // revision of 0 is refused as an argument.
    EXPECT_EQ(marked.value, 0u) << row.name;
  }
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:a:5:true 4:b:6:false");
  // Removes the last obstacle, so the next call fails for its revision alone and the one after it
  // succeeds.
  sql("UPDATE tasks SET executor_unit_epoch = 6");
  EXPECT_EQ(db_mark_simulation_units_ready(db, "b", 9, 4).value, 0u) << "a stale revision";

  Db_Result<u64> marked = db_mark_simulation_units_ready(db, "b", 9, 5);
  ASSERT_TRUE(marked.ok) << marked.error;
  EXPECT_EQ(marked.value, 5u) << "the revision does not rise";
  // The mark itself raises the epoch, 6 to 7, along with readiness. An owner must go on with the
  // new epoch after this call.
  EXPECT_EQ(owners(), "1:a:3:true 2:a:4:true 3:a:5:true 4:b:7:true");
  // One distinct value over the four summaries means that they all moved with the unit.
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT authority_epoch::text, ',') FROM chunk_navigation_summaries"), "7");
  // The restored state is cleared. As an empty state counts as not saved, the unit cannot be moved
  // away from a live owner until the state is written again.
  EXPECT_EQ(sql("SELECT length(execution_state)::text FROM entities WHERE id = 500"), "0");
  // The active task follows the unit's new epoch, and its revision rises from 8 to 9, as it does
  // in a placement.
  EXPECT_EQ(sql("SELECT revision || ':' || executor_unit_epoch FROM tasks WHERE id = 600"), "9:7");
  EXPECT_EQ(db_mark_simulation_units_ready(db, "b", 9, 5).value, 0u) << "nothing is left to mark";
}

TEST_F(Placement_Plans, CostsAreWrittenUnderTheOwnersEpochAndLease) {
  // Each entry names the epoch under which the cost was measured. Entry 3 names 4 and is therefore
  // out of date.
  const Db_Simulation_Unit_Cost units[] = {
      {1, 3, 12.9},
      {2, 4, -5.0},
      {3, 4, 50.0},  // the store is at 5
  };
  // A value that no entry would write, so a unit that was skipped shows up as 99 and can be told
  // from one set to 0.
  sql("UPDATE simulation_units SET tick_cost_us = 99");

  Db_Result<s64> stolen = db_update_simulation_unit_costs(db, units, "a", 8);
  EXPECT_TRUE(stolen.ok) << stolen.error;
  EXPECT_EQ(stolen.value, 0) << "another token";

  Db_Result<s64> written = db_update_simulation_unit_costs(db, units, "a", 7);
  ASSERT_TRUE(written.ok) << written.error;
  // Counts the rows written, not the entries sent: two of three. A caller can see from a lower
  // count that some units have moved on.
  EXPECT_EQ(written.value, 2);
  // Unit 4 was not in the list and keeps 99 like the skipped unit 3.
  EXPECT_EQ(sql("SELECT string_agg(id || ':' || tick_cost_us, ' ' ORDER BY id) FROM simulation_units"),
            "1:12 2:0 3:99 4:99")
      << "fractions are cut, a negative cost is 0, a changed epoch is skipped";
}

}  // namespace
