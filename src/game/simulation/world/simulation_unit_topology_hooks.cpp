// Installs the topology duties into the tick hooks. Main thread only.
#include "game/simulation/world/simulation_unit_topology_hooks.h"

#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/chunk_runtime_invariants.h"
#include "game/simulation/simulation_hooks.h"
#include "game/simulation/world/simulation_unit_payload.h"
#include "game/simulation/world/simulation_unit_rebalance.h"

// Points five entries of the shared simulation_tick_hooks at the topology functions by plain
// assignment: none of them runs here, an earlier handler is replaced, and a repeat call sets the
// same handlers again.
void install_simulation_unit_topology_hooks() {
  simulation_tick_hooks.validate_chunk_runtime_invariants = validate_chunk_runtime_invariants;
  simulation_tick_hooks.update_simulation_unit_pressure = update_simulation_unit_pressure;
  // The lambda takes no arguments and returns nothing, so any result of the refresh is dropped
  // here.
  simulation_tick_hooks.refresh_dirty_chunk_navigation_summaries = [] { refresh_dirty_chunk_navigation_summaries(); };
  simulation_tick_hooks.migrate_simulation_unit_crossers = migrate_simulation_unit_crossers;
  simulation_tick_hooks.rebalance_simulation_units = rebalance_simulation_units;
}
