#pragma once
// The placement driver of a node without peers: when a re-plan was requested and this node may
// do control work, it reads the topology again and, when root growth was asked for, doubles the
// world square; the new quadrants become this node's units and the next reconcile hydrates them.
// The planner and the placement exchange between nodes come with the cluster.
// State: main thread only (per frame, in the network phase).
#include "engine/base.h"

// The placement cycle this node controls, when it holds one open: its topology revision and the
// tick its nodes drain at. The exchange between nodes sets them; a node alone never does.
extern bool server_simulation_unit_placement_control;
extern u64 server_simulation_unit_placement_revision;
extern u64 server_simulation_unit_placement_tick;

// A node alone never holds a placement cycle open, so this only tries to start one.
void server_update_simulation_unit_placement();
// Allocates three unit ids and grows the root in the store; true when it grew.
bool server_grow_simulation_root();
// The lease allows simulation, this node is active and it is the cached control node.
bool authoritative_control_work_allowed(u64 tick);
