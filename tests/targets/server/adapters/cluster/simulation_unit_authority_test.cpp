// The ownership reconcile against a real store: who claims the root of an empty world, who waits,
// when a runtime unit is kept, reloaded or dropped, and how a warming node gives its units back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>

#include "game/model/task_manager.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_components.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "support/database_fixture.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

// Every test starts as node-a with a migrated store, a begun lease and no unit in memory. The
// fixture's sql() runs on a connection of its own, apart from server_database, so a test can
// change or read the store as another node would, even while the server's connection is blocked.
class Unit_Authority_Test : public Database_Test {
 protected:
  // An ASSERT or skip in the base class only leaves the base SetUp, so its outcome is asked for
  // before anything touches the store. The node id is set before the allocator and the lease,
  // which work for that node; afterwards game_nodes has a row for node-a that the tests update.
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_units();
    init_task_manager(&task_manager);  // the waking units' tasks load into it
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("node-a");
    ASSERT_TRUE(db_initialize_persistent_id_allocator(server_database, "node-a",
                                                      game_simulation.runtime.persistent_id_allocator)
                    .ok);
    ASSERT_TRUE(server_begin_game_node_lease());
  }
  // gtest runs this even after a SetUp that skipped or failed, so each call has to cope with a
  // half-built fixture. All of this state is global to the process; a value left behind would show
  // up in the next test.
  void TearDown() override {
    reset_units();
    reset_server_simulation_unit_authority_state();
    // The reconcile names the store's live peers in the node table.
    server_node_state = Server_Node_State{};
    clear_server_node_id();
    server_topology_failed_closed = false;
    self_database_live = false;
    server_control_node_cached = false;
    server_simulation_unit_placement_requested = false;
    server_game_node_lease_token = 0;
    db_disconnect(server_database);
    deinit_task_manager(&task_manager);
    Database_Test::TearDown();
  }
  static void reset_units() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    game_simulation.simulation_tick = 0;
  }
  static s64 unit_count() {
    s64 count = 0;
    for_each_simulation_unit([&](SimulationUnit&) { count++; });
    return count;
  }
  // The walk overwrites its result, so with several units this is the last one visited and with
  // none it is null. Use it only where a single unit is expected.
  static SimulationUnit* only_unit() {
    SimulationUnit* found = nullptr;
    for_each_simulation_unit([&](SimulationUnit& unit) { found = &unit; });
    return found;
  }
  // One entry per row in id order, joined by ';', with '-' for a unit without an owner: a root
  // claimed at epoch 1 reads "-1,-1 2 node-a 1 false". Without rows string_agg yields NULL, which
  // the tests see as "".
  std::string stored_units() {
    return sql("SELECT string_agg(min_x || ',' || min_y || ' ' || size || ' ' || coalesce(owner_node_id, '-') || ' ' || "
               "authority_epoch || ' ' || ready, ';' ORDER BY id) FROM simulation_units");
  }
  // Another node that is live and simulation-ready in the store.
  void add_live_peer(const std::string& id) {
    // Only a row, with no process behind it. The token is arbitrary and the hour outlasts any
    // test, so the peer stays live until a test ends its lease itself.
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) VALUES ('" + id +
        "', 77, true, clock_timestamp() + interval '1 hour')");
  }
};

TEST_F(Unit_Authority_Test, TheFirstNodeOfAnEmptyStoreClaimsTheRootAndWaitsToHydrateIt) {
  // A tick other than 0, so that the structural tick checked below cannot be a value left from a
  // reset.
  game_simulation.simulation_tick = 42;
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());

  ASSERT_EQ(unit_count(), 1);
  SimulationUnit* root = only_unit();
  // Minimum -1 and size 2 cover the chunks -1 and 0 on both axes, the four around the origin.
  EXPECT_EQ(root->min.x, -1);
  EXPECT_EQ(root->min.y, -1);
  EXPECT_EQ(root->size, 2);
  EXPECT_TRUE(root->authoritative);
  EXPECT_FALSE(root->ready);
  ASSERT_EQ(server_pending_simulation_unit_hydration.size(), 1u);
  EXPECT_EQ(server_pending_simulation_unit_hydration[0].id, root->id);
  EXPECT_EQ(server_pending_simulation_unit_hydration[0].owner_node_id, "");
  EXPECT_TRUE(server_simulation_unit_hydration_is_admission);
  EXPECT_EQ(server_simulation_unit_structural_tick, 42u);
  // Owning a unit does not make the node live: that follows from simulation_ready in its own row,
  // which the claim leaves false.
  EXPECT_FALSE(self_database_live);
  EXPECT_EQ(stored_units(), "-1,-1 2 node-a " + std::to_string(root->authority_epoch) + " false");
  EXPECT_EQ(simulation_topology_revision, std::stoull(sql("SELECT topology_revision FROM world_topology")));

  // A second reconcile changes nothing: the same unit stays pending.
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  // The pointers are compared, not the fields: a unit dropped and created again with equal values
  // would be a different outcome.
  EXPECT_EQ(only_unit(), root);
  EXPECT_EQ(server_pending_simulation_unit_hydration.size(), 1u);
}

// The peer is live and ready while node-a is not, so the root of the empty world is not node-a's
// to claim. Waiting counts as success: the reconcile returns true with nothing owned, nothing
// pending and nothing written.
TEST_F(Unit_Authority_Test, ANodeStartingBesideALiveOneOwnsNothingAndWaits) {
  add_live_peer("node-0");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  EXPECT_EQ(unit_count(), 0);
  EXPECT_TRUE(server_pending_simulation_unit_hydration.empty());
  EXPECT_EQ(stored_units(), "");
  EXPECT_FALSE(server_control_node_cached);
}

// The store is that of the previous test but for one column: node-a's own row now says it is
// ready. Owning nothing, which was a wait before, is then a failure, and the liveness flag is set
// although the reconcile returns false.
TEST_F(Unit_Authority_Test, ALiveNodeThatOwnsNothingIsAnError) {
  add_live_peer("node-0");
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'node-a'");
  EXPECT_FALSE(server_reconcile_simulation_unit_ownership());
  EXPECT_TRUE(self_database_live);
}

TEST_F(Unit_Authority_Test, AStoredEpochChangeReloadsTheUnitAndAReadinessChangeKeepsIt) {
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  SimulationUnit* root = only_unit();
  u64 id = root->id;
  u64 epoch = root->authority_epoch;

  // The epoch stays as it is, so the stored row still describes the unit in memory; the reconcile
  // copies the readiness into it and takes it off the pending list.
  sql("UPDATE simulation_units SET ready = true");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  EXPECT_EQ(get_simulation_unit(id), root) << "only the readiness differs: the unit is kept";
  EXPECT_TRUE(root->ready);
  EXPECT_TRUE(server_pending_simulation_unit_hydration.empty());

  // A loaded chunk makes the reload visible: it is gone afterwards, which a unit merely updated in
  // place would not show.
  Chunk* chunk = init_chunk(make_chunk_key(-1, -1));
  ASSERT_TRUE(assign_chunk_to_simulation_unit(chunk, root));
  sql("UPDATE simulation_units SET authority_epoch = authority_epoch + 1, ready = false");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership()) << "the reloaded unit counts as new";
  // Looked up by id again: the reload replaces the unit, so the old pointer must not be read after
  // the reconcile.
  SimulationUnit* reloaded = get_simulation_unit(id);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->authority_epoch, epoch + 1);
  EXPECT_EQ(get_chunk(make_chunk_key(-1, -1)), nullptr) << "the outgoing unit's chunks go with it";
  EXPECT_EQ(server_pending_simulation_unit_hydration.size(), 1u);
}

// A unit another node has just taken over becomes ready there without a new topology revision:
// this node still reads its walkability, or no walk could be planned into it from here.
TEST_F(Unit_Authority_Test, AnotherNodesUnitThatBecomesReadyIsReadIntoTheNavigationCache) {
  // Two reconciles settle node-a's own root first, claimed and then ready, so that what follows
  // can only come from node-b's unit.
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  sql("UPDATE simulation_units SET ready = true");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  // Taken before node-b's rows go in. These plain SQL writes do not raise the stored revision, so
  // the same value must still be there at the end, and readiness is the only thing that changes
  // between the last two reconciles.
  const u64 revision = simulation_topology_revision;
  add_live_peer("node-b");
  sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
      "(900, 1, -1, 1, 'node-b', 3, false)");
  // The summary carries the unit's id and epoch, 900 and 3, as the unit's row does. The mask is
  // 128 bytes with every bit set.
  sql("INSERT INTO chunk_navigation_summaries (chunk_x, chunk_y, simulation_unit_id, authority_epoch, revision, "
      "walkability_mask) VALUES (1, -1, 900, 3, 1, decode(repeat('ff', 128), 'hex'))");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  EXPECT_EQ(chunk_navigation_cache.find(make_chunk_key(1, -1)), nullptr) << "not ready yet";

  sql("UPDATE simulation_units SET ready = true WHERE id = 900");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  EXPECT_EQ(simulation_topology_revision, revision);
  const ChunkNavigationCacheEntry* entry = chunk_navigation_cache.find(make_chunk_key(1, -1));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->unit_id, 900u);
  EXPECT_EQ(entry->authority_epoch, 3u);
}

TEST_F(Unit_Authority_Test, AnOutgoingUnitLeavesAChunkOfAnotherUnitLoaded) {
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  SimulationUnit* root = only_unit();
  // A stale unit no placement keeps, over a chunk that the root holds.
  ASSERT_NE(create_simulation_unit(999, 1, vec2l{-1, -1}, 1, true), nullptr);
  // Chunk (-1, -1) lies inside both units, the root of size 2 and unit 999 of size 1, but it is
  // assigned to the root. What happens to it must follow that assignment and not the area of the
  // unit that leaves.
  Chunk* chunk = init_chunk(make_chunk_key(-1, -1));
  ASSERT_TRUE(assign_chunk_to_simulation_unit(chunk, root));
  // An entry under the same key as the chunk, to show that the two follow different rules: the
  // chunk stays with its unit while the cache entry is dropped.
  chunk_navigation_cache.set(make_chunk_key(-1, -1), ChunkNavigationCacheEntry{});
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  EXPECT_EQ(get_simulation_unit(999), nullptr) << "no placement keeps it";
  EXPECT_EQ(get_chunk(make_chunk_key(-1, -1)), chunk) << "the chunk belongs to the root, which stays";
  EXPECT_EQ(chunk_navigation_cache.find(make_chunk_key(-1, -1)), nullptr) << "the outgoing unit's cache entry goes";
}

TEST_F(Unit_Authority_Test, AnAbandonReturnsTheUnitsAndLeavesTheNodeFailedClosed) {
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  // Read now, because the abandon removes the unit from memory and only the number is left to
  // compare with.
  u64 epoch = only_unit()->authority_epoch;
  EXPECT_TRUE(server_abandon_simulation_units("SimulationUnit hydration failed"));
  EXPECT_TRUE(server_topology_failed_closed);
  EXPECT_EQ(unit_count(), 0);
  EXPECT_TRUE(server_pending_simulation_unit_hydration.empty());
  EXPECT_FALSE(server_simulation_unit_hydration_is_admission);
  // The row loses its owner and its epoch goes up by one: a root claimed at epoch 1 ends as "-1,-1
  // 2 - 2 false". Anything still holding the old epoch no longer matches the row.
  EXPECT_EQ(stored_units(), "-1,-1 2 - " + std::to_string(epoch + 1) + " false");
  // The lease is ended at once instead of being left to run out, judged on the store's clock like
  // every lease here.
  EXPECT_EQ(sql("SELECT (lease_expires_at <= clock_timestamp())::text FROM game_nodes WHERE node_id = 'node-a'"),
            "true");

  // Acquiring the lease again (a restart) clears the failed-closed state.
  ASSERT_TRUE(server_begin_game_node_lease());
  EXPECT_FALSE(server_topology_failed_closed);
}

// A chunk's owner as other nodes' traffic is routed by it: this node answers for its own chunk
// only while it can vouch for the local unit (same unit, same epoch, running, lease held), and
// names another owner only while that owner's lease is alive.
TEST_F(Unit_Authority_Test, AChunkOwnedHereHasNoOwnerOnceItsLocalUnitCarriesAnotherEpoch) {
  // SetUp gives the server its node id but leaves the node table's own id unset; here both name
  // node-a.
  server_node_state.self.id = "node-a";
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  sql("UPDATE simulation_units SET ready = true");
  ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
  SimulationUnit* root = only_unit();
  ASSERT_TRUE(root && simulation_unit_runs(*root));
  ASSERT_TRUE(assign_chunk_to_simulation_unit(init_chunk(make_chunk_key(-1, -1)), root));
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'node-a'");
  // Set by hand, since no reconcile runs after the row was made ready. From here on the test
  // switches one condition at a time and puts it back, so each empty answer has a single cause.
  self_database_live = true;
  const chunk_key key = make_chunk_key(-1, -1);
  EXPECT_EQ(server_node_owner_id_for_chunk(key), "node-a");
  // The id lookup can name this node, but the record lookup returns peers only, so a null record
  // does not by itself mean that the chunk has no owner.
  EXPECT_EQ(server_node_owner_for_chunk(key), nullptr) << "this node is no peer record";
  EXPECT_EQ(server_node_owner_id_for_chunk(make_chunk_key(5, 5)), "") << "no unit covers it";

  root->authority_epoch++;
  EXPECT_EQ(server_node_owner_id_for_chunk(key), "") << "the local unit is not the stored one";
  root->authority_epoch--;
  self_database_live = false;
  EXPECT_EQ(server_node_owner_id_for_chunk(key), "") << "a warming node vouches for nothing";
  self_database_live = true;

  add_live_peer("node-0");
  // Only the stored row changes and no reconcile follows, yet the next lookup names node-0: the
  // answer comes from the store and not from the unit still held in memory.
  sql("UPDATE simulation_units SET owner_node_id = 'node-0'");
  EXPECT_EQ(server_node_owner_id_for_chunk(key), "node-0");
  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'node-0'");
  EXPECT_EQ(server_node_owner_id_for_chunk(key), "") << "an expired lease owns nothing";
}

// The placement prepare only reads: losing the connection in the middle of it leaves nothing
// ambiguous, so the node keeps its request instead of pausing as after a failed commit.
TEST_F(Unit_Authority_Test, APlacementPrepareThatLosesItsConnectionDefersInsteadOfFailingClosed) {
  // The next lines make node-a a live control node with a request to plan, which is what lets the
  // driver begin a prepare at all.
  game_simulation.simulation_tick = 5;
  self_database_live = true;
  server_control_node_cached = true;
  server_simulation_unit_placement_requested = true;
  ASSERT_TRUE(authoritative_control_work_allowed(5));
  ASSERT_TRUE(db_async_start(server_database));
  // Read while the connection is still up; it tells pg_terminate_backend which session to end.
  const int backend = PQbackendPID(server_database.connection);

  // The prepare's last read waits on this lock until its backend is terminated under it.
  PGconn* holder = PQconnectdb(database_url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so a read of world_topology waits until
  // this transaction ends. The lock needs a connection of its own that stays in its transaction
  // for the whole call.
  PGresult* locked = PQexec(holder, "LOCK TABLE world_topology IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(holder);
  PQclear(locked);
  // The driver call below blocks this thread on the lock, so the termination has to come from
  // another one; the 300 ms give the prepare time to reach the lock.
  std::thread terminator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sql("SELECT pg_terminate_backend(" + std::to_string(backend) + ")");
  });
  server_update_simulation_unit_placement();
  // Joined before the lock is released and before the test goes on: the thread uses the fixture's
  // sql() connection and reads locals by reference.
  terminator.join();
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);

  EXPECT_FALSE(server_database.async_active);
  EXPECT_FALSE(server_topology_failed_closed);
  EXPECT_TRUE(server_simulation_unit_placement_requested) << "the re-plan is still wanted";
}

}  // namespace
