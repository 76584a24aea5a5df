// Pressure, tests and rebalancing (see simulation_unit_rebalance.h). Main thread only.
#include "game/simulation/world/simulation_unit_rebalance.h"

#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"

namespace {

// Measures how long units have been too costly or cheap enough to join, and asks the cluster port
// for at most one split or merge per call. update_simulation_unit_pressure raises or clears the
// counts, and rebalance_simulation_units just reads them, so without regular updates nothing but a
// forced split would start.
u64 current_tick() { return game_simulation.simulation_tick; }

bool split_candidate(const SimulationUnit& unit) {
  return simulation_unit_runs(unit) && unit.size > 1 && unit.split_pressure_ticks >= SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS;
}

// The unit is the south-west anchor of four found siblings, all past their warm-up, whose
// summed cost averages (south-west, east, north, north-east) stay below the merge threshold.
bool merge_condition(const SimulationUnit* unit) {
  Simulation_Unit_Siblings siblings = simulation_unit_siblings(unit);
  // Accepting just the south-west unit lets a group of four ask for one merge rather than four.
  if (!siblings.found || siblings.units[0] != unit) return false;
  f64 sum = 0;
  for (const SimulationUnit* sibling : siblings.units) {
    if (current_tick() < sibling->topology_stable_after_tick) return false;
    sum += sibling->tick_cost_ema_us;
  }
  // The sum is compared, not the mean: four siblings at 100 each count as 400, roughly the load
  // the merged unit would carry.
  return sum < SIMULATION_UNIT_MERGE_COST_US;
}

}  // namespace

void update_simulation_unit_pressure() {
  for_each_simulation_unit([](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    // One tick at or below the threshold, or within warm-up, starts the count again from 0, so the
    // cost must stay high without a break.
    if (current_tick() < unit.topology_stable_after_tick || unit.size < 2 ||
        unit.tick_cost_ema_us <= SIMULATION_UNIT_SPLIT_COST_US) {
      unit.split_pressure_ticks = 0;
    } else if (unit.split_pressure_ticks < SIMULATION_UNIT_SPLIT_SUSTAINED_TICKS) {
      unit.split_pressure_ticks++;
    }
  });
  for_each_simulation_unit([](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    // The other three siblings fail the anchor test, so their counts stay at 0.
    if (!merge_condition(&unit)) {
      unit.merge_pressure_ticks = 0;
    } else if (unit.merge_pressure_ticks < SIMULATION_UNIT_MERGE_SUSTAINED_TICKS) {
      unit.merge_pressure_ticks++;
    }
  });
}

bool simulation_unit_should_split(const SimulationUnit* unit) { return unit && split_candidate(*unit); }

bool simulation_unit_should_merge(const SimulationUnit* unit) {
  // The condition is asked again because the siblings may have changed since the count was raised.
  return unit && simulation_unit_runs(*unit) && merge_condition(unit) &&
         unit->merge_pressure_ticks >= SIMULATION_UNIT_MERGE_SUSTAINED_TICKS;
}

void rebalance_simulation_units() {
  if (server_forced_simulation_unit_split != 0) {
    if (SimulationUnit* forced = get_simulation_unit(server_forced_simulation_unit_split)) {
      // A forced split that cannot run yet holds back every other change this tick.
      simulation_cluster_port.request_simulation_unit_split_for_target(forced);
      return;
    }
    // Reached once the id no longer finds a unit; normal rebalancing then goes on in this same
    // call.
    server_forced_simulation_unit_split = 0;
  }
  // The first candidate in storage order wins, and merges are considered just when no unit is due
  // to split.
  for (SimulationUnit& unit : unit_tables.units) {
    if (split_candidate(unit)) {
      simulation_cluster_port.request_simulation_unit_split_for_target(&unit);
      return;
    }
  }
  for (SimulationUnit& unit : unit_tables.units) {
    if (simulation_unit_should_merge(&unit)) {
      simulation_cluster_port.request_simulation_unit_merge_for_target(&unit);
      return;
    }
  }
}
