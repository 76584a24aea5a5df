#pragma once
// Plugs the topology duties into the tick: the invariant check and the pressure update of the
// unit phase, the navigation refresh, the boundary crossers and rebalancing.
// State: main thread only, at start-up.
void install_simulation_unit_topology_hooks();
