// The lone node's cluster services (see simulation_cluster_port.h). Main thread only.
#include "game/entity/creatures.h"
#include "game/simulation/simulation_cluster_port.h"

#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_migration.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_unit_split_merge.h"

// Fills the cluster port with procedures that act inside this process alone: a split or merge
// request is carried out before the call returns, and the peer broadcast does nothing. The split
// path shares this id with whoever sets it. A unit whose id matches skips the test of whether it
// should split, but still has to be quiescent.
u64 server_forced_simulation_unit_split = 0;

namespace {

bool lone_split_request(SimulationUnit* unit) {
  if (!unit) return false;
  const bool forced = unit->id == server_forced_simulation_unit_split;
  if (!forced && !simulation_unit_should_split(unit)) return false;
  if (!simulation_unit_topology_quiescent(unit)) return false;
  // The three ids are drawn only after the tests above have passed, so a request they turn down
  // uses none up.
  Persistent_Id_Allocator& ids = game_simulation.runtime.persistent_id_allocator;
  const u64 east = allocate_persistent_id(ids);
  const u64 north = allocate_persistent_id(ids);
  const u64 northeast = allocate_persistent_id(ids);
  if (!split_simulation_unit(unit, east, north, northeast, 0, forced)) return false;
  // Cleared only here, after success: a forced unit that was not quiescent, or whose split failed,
  // is still forced at the next request.
  if (forced) server_forced_simulation_unit_split = 0;
  return true;
}

bool lone_merge_request(SimulationUnit* anchor) { return merge_simulation_units(anchor); }

bool never_live() { return false; }

void no_peers(chunk_key, u64, u64, u64) {}

}  // namespace

Simulation_Cluster_Port default_simulation_cluster_port() {
  // Slots without a line below stay null. For end_entity_handoffs that is how the header's wrapper
  // knows there is no window to end.
  Simulation_Cluster_Port port{};
  port.migrate_entities_out = migrate_simulation_unit_entities;
  port.read_entity_handoff_authority = local_entity_handoff_authority;
  port.request_simulation_unit_split_for_target = lone_split_request;
  port.request_simulation_unit_merge_for_target = lone_merge_request;
  port.self_database_live = never_live;
  port.broadcast_chunk_navigation_changed = no_peers;
  return port;
}

Simulation_Cluster_Port simulation_cluster_port = default_simulation_cluster_port();
QUORLS_REGISTER_PORT(Simulation_Cluster_Port, simulation_cluster_port);
