// The tick completion before a new game day: a write still waiting for the store fails the node
// closed; a tick inside the day asks nothing.
#include <gtest/gtest.h>

#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_units.h"
#include "support/log_capture.h"
#include "targets/server/adapters/economy/economy_persistence.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace pre_day_boundary_fence_test {

namespace {

class Pre_Day_Boundary_Fence_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = game_simulation.world_clock;
    saved_tick_port_ = simulation_tick_port;
    simulation_tick_port.authoritative_control_work_allowed = [] { return false; };
    reset_tilemap_simulation_unit_storage();
    server_topology_failed_closed = false;
    reset_economy_persistence_retries();
    // Writes an earlier test left waiting would count as pending here.
    reset_server_persistence_state(server_database);
    reset_server_pending_destroys();
    reset_player_timetable_persistence_retries();
  }
  void TearDown() override {
    game_simulation.world_clock = saved_clock_;
    simulation_tick_port = saved_tick_port_;
    economy_reset_runtime(false);
    server_topology_failed_closed = false;
    reset_economy_persistence_retries();
  }
  WorldClock saved_clock_{};
  Simulation_Tick_Port saved_tick_port_{};
};

TEST_F(Pre_Day_Boundary_Fence_Test, AWriteStillPendingBeforeMidnightFailsTheNodeClosed) {
  struct Case {
    const char* name;
    f64 clock;
    bool event_waiting;
    bool fails;
  };
  const Case cases[] = {
      {"inside the day, an event waiting", 43200.0, true, false},
      {"before midnight, nothing waiting", 86400.0 - 0.1, false, false},
      // The economy knows the event, but no unit here holds its tile and this node may not do
      // control work: the fence's own flush cannot write it.
      {"before midnight, an event waiting", 86400.0 - 0.1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured_Log log;
    server_topology_failed_closed = false;
    reset_economy_persistence_retries();
    game_simulation.world_clock.elapsed_game_seconds = c.clock;
    game_simulation.world_clock.rate_multiplier = 1.0;
    if (c.event_waiting) {
      EconomicProductionEvent event{};
      event.id = 44;
      event.location = {5000, 5000};
      economy_runtime.production_events.set(event.id, event);
      queue_economy_event_persistence_retry(event.id);
    }
    EXPECT_EQ(server_persistence_pending(), c.event_waiting);
    server_simulation_tick_completed(7);
    EXPECT_EQ(server_topology_failed_closed, c.fails);
    EXPECT_EQ(log.count_containing("Pre-day-boundary durable write fence failed tick=7 pending=true."), c.fails ? 1u : 0u);
  }
}

}  // namespace

}  // namespace pre_day_boundary_fence_test
