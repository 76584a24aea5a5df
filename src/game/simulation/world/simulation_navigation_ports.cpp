// Navigation ports over the unit tables. Installed on the main thread; lookups only.
#include "game/simulation/world/simulation_navigation_ports.h"

#include "game/navigation/navigation_ports.h"
#include "game/simulation/world/simulation_unit_lookup.h"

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
