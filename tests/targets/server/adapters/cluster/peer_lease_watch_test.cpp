// The watch over a silent peer's lease on node "a" against a real store: which peers it reads,
// that the renewal it asks for comes at the stored expiry (never before) and that it reads again
// only once that renewal has passed and a renewal spacing is over; and, end to end in this
// process, that a dead peer's unit is placed on "a" shortly after its lease expired in the store
// and not before, well ahead of the regular renewal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/format.h"
#include "engine/timing.h"
#include "game/model/task_manager.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "support/database_fixture.h"
#include "targets/server/adapters/cluster/peer_lease_watch.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace peer_lease_watch_test {

constexpr u64 TICK = 100;
constexpr f64 FAR = 1000.0;  // a renewal time the watch did not set

// Node "a" is live, simulation-ready, the control node, and owns unit 10; node "c" is live and
// ready in the store with unit 20, and known to "a" as a database-live peer record.
class Peer_Lease_Watch : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    init_task_manager(&task_manager);
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("a");
    server_node_state.self.id = "a";  // the store's live list names this node too
    reset_units();
    ASSERT_TRUE(db_initialize_persistent_id_allocator(server_database, "a",
                                                      game_simulation.runtime.persistent_id_allocator)
                    .ok);
    ASSERT_TRUE(server_begin_game_node_lease());
    saved_authority_ = db_node_authority;
    db_node_authority.local_node_id = [] { return std::string_view(server_node_id()); };
    db_node_authority.game_node_lease_token = [] { return server_game_node_lease_token; };
    sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'a'");
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('c', 77, true, clock_timestamp() + interval '1 hour')");
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (10, -1, -1, 2, 'a', 1, true), (20, 1, -1, 2, 'c', 1, true)");
    game_simulation.simulation_tick = TICK;
    ASSERT_TRUE(server_reconcile_simulation_unit_ownership());
    ASSERT_TRUE(self_database_live);
    ASSERT_TRUE(server_control_node_cached);
    ASSERT_NE(peer(), nullptr);
    ASSERT_TRUE(peer()->database_live);
    server_simulation_unit_placement_requested = false;
    reset_server_peer_lease_watch();
  }
  void TearDown() override {
    reset_server_peer_lease_watch();
    reset_server_simulation_unit_placement_state();
    reset_units();
    reset_server_simulation_unit_authority_state();
    server_node_state = Server_Node_State{};
    clear_server_node_id();
    server_topology_failed_closed = false;
    self_database_live = false;
    server_control_node_cached = false;
    server_game_node_lease_token = 0;
    server_game_node_lease_deadline = 0;
    server_game_node_lease_renew_at = 0;
    db_node_authority = saved_authority_;
    db_disconnect(server_database);
    deinit_task_manager(&task_manager);
    Database_Test::TearDown();
  }
  static void reset_units() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    game_simulation.simulation_tick = 0;
  }
  static ServerNode* peer() { return server_node_find_by_id("c"); }
  // c's stored lease ends `ms` from the store's now (a negative value: it has ended).
  void expire_c_in(s64 ms) {
    sql(tprint("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '% milliseconds' "
               "WHERE node_id = 'c'",
               ms));
  }
  // Seconds since c's stored lease ended, on the store's clock (negative: not yet).
  f64 seconds_past_c_expiry() {
    return std::stod(sql("SELECT extract(epoch FROM clock_timestamp() - lease_expires_at) FROM game_nodes "
                         "WHERE node_id = 'c'"));
  }
  std::string owner_of_20() { return sql("SELECT coalesce(owner_node_id, '-') FROM simulation_units WHERE id = 20"); }
  // The renewal the watch asked for, in seconds from now; FAR - now when it asked for none.
  static f64 asked_delay(f64 now) { return server_game_node_lease_renew_at - now; }

  Db_Node_Authority saved_authority_{};
};

TEST_F(Peer_Lease_Watch, OnlyASilentDatabaseLivePeerIsReadAndTheRenewalComesAtItsStoredExpiry) {
  struct Case {
    const char* name;
    bool database_live;
    bool connected;
    bool stale;
    f64 silent_seconds;  // since it was last heard from
    s64 expires_in_ms;
    f64 delay;  // the asked renewal from now; < 0: none asked
  };
  const Case cases[] = {
      {"disconnected", true, false, true, 0, 1500, 1.5},
      {"connected but stale", true, true, true, 11, 1500, 1.5},
      {"connected and silent for two heartbeats", true, true, false, 2.5, 1500, 1.5},
      {"its lease has already ended", true, false, true, 0, -500, 0.0},
      {"connected and heard lately", true, true, false, 0.5, 1500, -1},
      {"not database-live", false, false, true, 0, 1500, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_server_peer_lease_watch();
    // Before the store sets the expiry: the lower bound below holds however long its round trip.
    const f64 before = seconds_since_init();
    expire_c_in(c.expires_in_ms);
    const f64 now = seconds_since_init();
    ServerNode* node = peer();
    node->database_live = c.database_live;
    node->connected = c.connected;
    node->stale = c.stale;
    node->last_seen = now - c.silent_seconds;
    server_game_node_lease_renew_at = FAR;
    server_watch_silent_peer_leases(now);
    if (c.delay < 0) {
      EXPECT_EQ(server_game_node_lease_renew_at, FAR);
      continue;
    }
    // Never before the stored expiry; the margin and a slow store round trip at most after it.
    EXPECT_GE(asked_delay(before), c.delay + PEER_LEASE_WATCH_MARGIN_SECONDS - 0.002);
    EXPECT_LE(asked_delay(now), c.delay + PEER_LEASE_WATCH_MARGIN_SECONDS + 0.5);
  }
}

TEST_F(Peer_Lease_Watch, ItReadsAgainOnlyAfterTheAskedRenewalAndARenewalSpacingAndAtOnceAfterThePeerWasHeard) {
  ServerNode* node = peer();
  node->connected = false;
  expire_c_in(5000);
  const f64 t0 = seconds_since_init();
  server_game_node_lease_renew_at = FAR;
  server_watch_silent_peer_leases(t0);
  ASSERT_LT(server_game_node_lease_renew_at, FAR);

  // The peer renewed meanwhile: a new read would ask for a renewal within 2 s.
  expire_c_in(2000);
  struct Step {
    const char* name;
    f64 at;  // seconds after t0
    bool reads;
  };
  const Step steps[] = {
      {"before the asked renewal", 1.0, false},
      {"the asked renewal passed, the spacing too", 5.2, true},
      {"right after that read", 5.3, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    server_game_node_lease_renew_at = FAR;
    server_watch_silent_peer_leases(t0 + s.at);
    EXPECT_EQ(server_game_node_lease_renew_at < FAR, s.reads);
  }

  // Heard again, the peer is forgotten; its next silence is read at once.
  node->connected = true;
  node->stale = false;
  node->last_seen = t0 + 5.3;
  server_watch_silent_peer_leases(t0 + 5.4);
  node->connected = false;
  server_game_node_lease_renew_at = FAR;
  server_watch_silent_peer_leases(t0 + 5.5);
  EXPECT_LT(server_game_node_lease_renew_at, FAR);
}

// The frame's order on "a": the tick gate's renewal and watch, then the placement driver; a tick
// runs when the open cycle waits for it. c's lease ends 300 ms after the start, the regular
// renewal is 2 s away.
TEST_F(Peer_Lease_Watch, ADeadPeersUnitIsPlacedSoonAfterItsLeaseEndsInTheStoreAndNotBefore) {
  ServerNode* node = peer();
  node->connected = false;
  expire_c_in(300);
  server_game_node_lease_renew_at = seconds_since_init() + GAME_NODE_LEASE_RENEW_SECONDS;
  f64 dropped_past_expiry = -1;  // c left the membership, this long after its expiry
  f64 moved_past_expiry = -1;
  const f64 deadline = seconds_since_init() + 3.0;
  for (s64 round = 0; round < 2000 && seconds_since_init() < deadline; round++) {
    const f64 now = seconds_since_init();
    ASSERT_TRUE(server_renew_game_node_lease());
    server_watch_silent_peer_leases(now);
    if (dropped_past_expiry < 0 && !peer()->database_live) dropped_past_expiry = seconds_past_c_expiry();
    server_update_simulation_unit_placement(now);
    if (server_simulation_unit_placement_revision != 0 &&
        game_simulation.simulation_tick < server_simulation_unit_placement_tick) {
      game_simulation.simulation_tick++;
    }
    if (owner_of_20() == "a") {
      moved_past_expiry = seconds_past_c_expiry();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(moved_past_expiry, 0.0) << "unit 20 was not placed on a";
  EXPECT_GE(dropped_past_expiry, 0.0) << "c left the membership before its lease ended";
  EXPECT_LE(moved_past_expiry, 0.6) << "the move waited for the regular renewal";
  EXPECT_FALSE(server_topology_failed_closed);
}

}  // namespace peer_lease_watch_test
