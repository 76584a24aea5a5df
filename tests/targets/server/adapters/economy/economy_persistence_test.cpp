// The economy's store adapter against the real database: the authority stamp of a production
// event, its retry queue and flush, and the barriers around the day close and the reload while
// the pipelined writer runs.
#include "targets/server/adapters/economy/economy_persistence.h"

#include <gtest/gtest.h>

#include "game/simulation/authoritative_host.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/economy/database_economy_state.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace economy_persistence_test {

namespace {

constexpr u64 UNIT_ID = 2001;
constexpr u64 EPOCH = 3;
constexpr u64 ALICE = 11;

bool control_work_allowed = false;

// This node (node-a) is the live control node and owns unit 2001 over chunks -1..0 at epoch 3;
// the economy runtime is loaded from the store.
class Economy_Persistence_Test : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) VALUES "
        "('node-a', 1, 77, true, clock_timestamp() + interval '1 hour')");
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (2001, -1, -1, 2, 'node-a', 3, true)");
    sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
        "(11, 'alice', 'x', 'A', 'A', 'a@example.org')");
    set_server_node_id("node-a");
    server_game_node_lease_token = 77;
    db_node_authority.local_node_id = [] { return std::string_view(server_node_id()); };
    db_node_authority.game_node_lease_token = [] { return server_game_node_lease_token; };
    control_work_allowed = false;
    saved_tick_port_ = simulation_tick_port;
    simulation_tick_port.authoritative_control_work_allowed = [] { return control_work_allowed; };
    reset_tilemap_simulation_unit_storage();
    create_simulation_unit(UNIT_ID, EPOCH, {-1, -1}, 2, true);
    economy_reset_runtime(false);
    init_economy_config();
    reset_economy_persistence_retries();
    install_economy_persistence(&db);
    std::string error;
    ASSERT_TRUE(server_reload_economy_state(&error)) << error;
  }
  void TearDown() override {
    reset_economy_persistence_retries();
    economy_store_port = default_economy_store_port();
    simulation_tick_port = saved_tick_port_;
    reset_tilemap_simulation_unit_storage();
    economy_reset_runtime(false);
    server_game_node_lease_token = 0;
    db_node_authority = default_db_node_authority();
    clear_server_node_id();
    Migrated_Database_Test::TearDown();
  }
  // An event of the open day at the tile, known to the runtime (accepted without a write).
  // With `persist`, the economy hands it to its store port as a newly accepted event does.
  EconomicProductionEvent known_event(u64 id, vec2l tile, bool persist = false) {
    EconomicProductionEvent e{};
    e.id = id;
    e.producer_id = ALICE;
    e.game_created = economy_runtime.accounting_epoch + 10;
    e.location = tile;
    economic_event_add_line(&e, item_name_to_type("Bread"), 2, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    EXPECT_TRUE(economy_accept_production_event(e, persist));
    return e;
  }
  s64 stored_events() { return std::stoll(sql("SELECT count(*) FROM economic_production_events")); }
  s64 stored_lines() { return std::stoll(sql("SELECT count(*) FROM economic_production_lines")); }

 private:
  Simulation_Tick_Port saved_tick_port_{};
};

TEST_F(Economy_Persistence_Test, TheRetryQueueKeepsEachIdOnceInOrder) {
  queue_economy_event_persistence_retry(0);
  queue_economy_event_persistence_retry(9);
  queue_economy_event_persistence_retry(4);
  queue_economy_event_persistence_retry(9);
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{9, 4}));
  // Neither is known to the economy any more: the flush forgets both without a write.
  flush_economy_persistence_retries();
  EXPECT_TRUE(economy_event_persistence_retries().empty());
  EXPECT_EQ(stored_events(), 0);
}

TEST_F(Economy_Persistence_Test, AnEventIsStampedByItsUnitOrByTheControlNode) {
  // Tile (10, 10) is in chunk (0, 0) of the ready unit: written under the unit's stamp.
  EXPECT_TRUE(server_persist_production_event(known_event(601, {10, 10})));
  EXPECT_EQ(stored_events(), 1);

  // Outside every unit and no control work: queued, not written.
  EconomicProductionEvent outside = known_event(602, {500, 500});
  EXPECT_FALSE(server_persist_production_event(outside));
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{602}));
  flush_economy_persistence_retries();
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{602}));
  EXPECT_EQ(stored_events(), 1);

  // Once this node may do control work the flush writes it as unit 0 and it leaves the queue.
  control_work_allowed = true;
  flush_economy_persistence_retries();
  EXPECT_TRUE(economy_event_persistence_retries().empty());
  EXPECT_EQ(sql("SELECT location_x FROM economic_production_events WHERE id = 602"), "500");

  // A store refusal (the unit moved to another epoch) queues the event too.
  sql("UPDATE simulation_units SET authority_epoch = 4");
  EXPECT_FALSE(server_persist_production_event(known_event(603, {10, 10})));
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{603}));
}

// The events a frame accepts are not written as they come: they wait in the queue, and the
// frame's flush writes them all behind one barrier, each under its own stamp. One the store
// refuses stays queued and is written by a later flush; a replay of stored events changes
// nothing and leaves the queue.
TEST_F(Economy_Persistence_Test, AFramesEventsAreWrittenByOneFlushRetriedAfterARefusalAndIdempotent) {
  ASSERT_TRUE(db_async_start(db));
  for (u64 id = 701; id <= 708; ++id) known_event(id, {10 + static_cast<s64>(id % 4), 10}, true);
  known_event(709, {500, 500}, true);  // outside every unit, no control work: not written yet
  EXPECT_EQ(stored_events(), 0) << "accepting an event writes nothing";
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{701, 702, 703, 704, 705, 706, 707, 708, 709}));

  u64 barriers = db_production_event_barriers();
  flush_economy_persistence_retries();
  EXPECT_EQ(db_production_event_barriers() - barriers, 1u);
  EXPECT_TRUE(db.async_active);
  EXPECT_EQ(stored_events(), 8);
  EXPECT_EQ(stored_lines(), 8);
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{709}));

  // The unit moved to another epoch in the store: the flush's writes are refused and stay queued.
  known_event(710, {12, 12}, true);
  sql("UPDATE simulation_units SET authority_epoch = 4");
  flush_economy_persistence_retries();
  EXPECT_EQ(stored_events(), 8);
  EXPECT_EQ(economy_event_persistence_retries(), (std::vector<u64>{709, 710}));
  sql("UPDATE simulation_units SET authority_epoch = 3");
  control_work_allowed = true;
  for (u64 id = 701; id <= 708; ++id) queue_economy_event_persistence_retry(id);  // a replay
  barriers = db_production_event_barriers();
  flush_economy_persistence_retries();
  EXPECT_EQ(db_production_event_barriers() - barriers, 1u);
  EXPECT_TRUE(economy_event_persistence_retries().empty());
  EXPECT_EQ(stored_events(), 10);
  EXPECT_EQ(stored_lines(), 10) << "the replayed events wrote no second line";
  ASSERT_TRUE(db_sync_barrier_begin(db, "test end"));
}

TEST_F(Economy_Persistence_Test, BarriersLeaveThePipelineRunning) {
  ASSERT_TRUE(db_async_start(db));
  std::string error;
  // No closed day in the runtime: the close fails, and the writer runs again afterwards.
  EXPECT_FALSE(server_persist_finalized_day(1, 2, &error));
  EXPECT_EQ(error, "missing finalized economic record for day 1");
  EXPECT_TRUE(db.async_active);
  EXPECT_TRUE(server_reload_economy_state(&error)) << error;
  EXPECT_TRUE(db.async_active);
  EXPECT_TRUE(economy_runtime.initialized);
  // The event write enters its own barrier.
  EXPECT_TRUE(server_persist_production_event(known_event(604, {10, 10})));
  EXPECT_TRUE(db.async_active);
  ASSERT_TRUE(db_sync_barrier_begin(db, "test end"));
  EXPECT_EQ(stored_events(), 1);
}

}  // namespace

}  // namespace economy_persistence_test
