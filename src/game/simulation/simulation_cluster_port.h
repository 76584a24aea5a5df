#pragma once
// What split, merge, payload migration and the navigation refresh use of the cluster layer:
// the entity hand-on, the durable split and merge requests, the forced split, the node's
// database membership and the navigation broadcast to peers. The cluster layer installs its
// procedures at start-up; until then the defaults serve a node that runs alone: entities are
// handed on between its own units only, a request carries out the runtime change directly, the
// node is never listed live and has no peers.
// State: main thread only (installed at start-up, called outside the unit phase).
#include "engine/base.h"
#include "game/world/coordinates.h"

struct SimulationUnit;

struct Simulation_Cluster_Port {
  // Moves every live entity of the unit that lies in another unit on to that unit.
  void (*migrate_entities_out)(SimulationUnit* unit);
  // Checks the request again, makes it durable and runs split_simulation_unit /
  // merge_simulation_units; true when the change took effect.
  bool (*request_simulation_unit_split_for_target)(SimulationUnit* unit);
  bool (*request_simulation_unit_merge_for_target)(SimulationUnit* anchor);
  // This node was listed live at the last membership refresh.
  bool (*self_database_live)();
  // CHUNK_NAVIGATION_CHANGED to every connected peer.
  void (*broadcast_chunk_navigation_changed)(chunk_key key, u64 unit_id, u64 authority_epoch, u64 revision);
};
extern Simulation_Cluster_Port simulation_cluster_port;
Simulation_Cluster_Port default_simulation_cluster_port();

// A unit the control node asked this node to split; 0 for none. A successful split clears it.
extern u64 server_forced_simulation_unit_split;

inline void migrate_entities_out(SimulationUnit* unit) { simulation_cluster_port.migrate_entities_out(unit); }

// The lone node's hand-on: an entity whose position lies in another ready unit of this node
// moves there with the stacks it carries (all or none) and is journalled as an UPDATE. An entity
// whose new unit already holds a live copy stays.
void migrate_entities_out_locally(SimulationUnit* unit);
