#pragma once
// The lone node's side of the cluster port (Simulation_Cluster_Port, simulation_ports.h): its
// defaults hand creatures on between the node's own units only (a waiting quorl whose tile
// belongs to no unit here stays waiting), carry out a split or merge
// request directly, and report the node never listed live and without peers.
// State: main thread only.
#include "game/simulation/simulation_ports.h"

// A unit the control node asked this node to split; 0 for none. A successful split clears it.
extern u64 server_forced_simulation_unit_split;

inline void end_entity_handoffs() {
  if (simulation_cluster_port.end_entity_handoffs) simulation_cluster_port.end_entity_handoffs();
}
// One unit's creatures; the store window its hand-offs shared is left before it returns.
inline void migrate_entities_out(SimulationUnit* unit) {
  simulation_cluster_port.migrate_entities_out(unit);
  end_entity_handoffs();
}

