#pragma once
// The placement driver of a node without peers: when a re-plan was requested and this node may
// do control work, it reads the topology again and, when root growth was asked for, doubles the
// world square; the new quadrants become this node's units and the next reconcile hydrates them.
// The planner and the placement exchange between nodes come with the cluster.
// State: main thread only (per frame, in the network phase).
#include "engine/base.h"

// A node alone never holds a placement cycle open, so this only tries to start one.
void server_update_simulation_unit_placement();
// Allocates three unit ids and grows the root in the store; true when it grew.
bool server_grow_simulation_root();
// The lease allows simulation, this node is active and it is the cached control node.
bool authoritative_control_work_allowed(u64 tick);
