// The unit tables and the worker context. Tables: main thread only; context: per thread.
#include "game/simulation/world/simulation_units.h"

#include "game/navigation/navigation_ports.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/world_ports.h"

Simulation_Unit_Tables unit_tables;
u64 simulation_topology_revision = 1;
thread_local SimulationUnit* simulation_unit_worker = nullptr;

void install_simulation_unit_world_ports() {
  world_ports().unit_is_authoritative_and_ready = [](const SimulationUnit* unit) {
    return unit && simulation_unit_runs(*unit);
  };
}

// Path finding asks about units: a unit's id, epoch and authority, the ready unit holding a
// chunk, and the unit whose job runs on the calling thread (read-only lookups that workers may
// make during the unit phase). The cluster's entries (this node's id and the liveness of
// summary owners) are left to the cluster.
void install_simulation_unit_navigation_ports() {
  Navigation_Ports& ports = navigation_ports();
  ports.unit_facts = [](const SimulationUnit* unit) {
    return Navigation_Unit_Facts{unit->id, unit->authority_epoch, unit->authoritative};
  };
  ports.find_ready_unit_containing = [](chunk_key key) -> const SimulationUnit* {
    return find_simulation_unit_containing(key, true);
  };
  ports.current_thread_unit = []() -> const SimulationUnit* { return simulation_unit_worker; };
}
