#pragma once
// The statements that change the simulation unit topology: the bootstrap of the first unit, the
// growth of the world square, the application of a placement plan, the abandonment of a warming
// node's units, the readiness mark after hydration and the publication of measured tick costs.
// Each is one statement that checks all its fences (topology lock, expected revision, structural
// tick, the caller's lease, the epochs and revisions of every row it touches) and changes all
// or nothing.
// State: main thread only, synchronous main connection (callers bracket each call with a
// barrier while the pipelined writer runs).
#include <span>
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

struct SimulationUnit;

// The first unit, covering the whole world square, owned by the first warming node of a cluster
// with no ready node and no unit. Rows: the new root, or none (ok true) when another node
// bootstrapped, units exist, the revision moved or this node may not bootstrap.
Db_List_Result<SimulationUnitPlacement> db_bootstrap_simulation_root(DatabaseState& db, std::string_view owner_node_id,
                                                                     u64 owner_lease_token, u64 candidate_unit_id,
                                                                     u64 expected_topology_revision, u64 structural_tick);

// The units without an owner, taken by the first warming node of a cluster with no ready node,
// each at a new epoch and not ready. Rows: the claimed units, or none (ok true) when no unit
// lacks an owner, the revision moved or this node may not claim.
Db_List_Result<SimulationUnitPlacement> db_claim_ownerless_simulation_units(DatabaseState& db,
                                                                            std::string_view owner_node_id,
                                                                            u64 owner_lease_token,
                                                                            u64 expected_topology_revision,
                                                                            u64 structural_tick);

// Doubles the world square toward positive coordinates: the old square becomes the south-west
// quarter and the control node gets three new units (east, north, north-east of it, in the
// order of `child_ids`). Only when every unit is ready. Value: the new topology revision.
Db_Result<u64> db_grow_simulation_root(DatabaseState& db, std::string_view owner_node_id, u64 owner_lease_token,
                                       const u64 (&child_ids)[3], u64 expected_topology_revision, u64 structural_tick);

// Applies the control node's plan: every unit with its current epoch and desired owner. Units
// that change owner move to a new epoch, not ready, with their active tasks and summaries;
// a unit leaves a live node only when that node saved every creature's behaviour state.
// Value: the new topology revision.
Db_Result<u64> db_place_simulation_units(DatabaseState& db, std::span<const SimulationUnitPlacement> placements,
                                         std::string_view caller_node_id, u64 caller_lease_token,
                                         u64 expected_topology_revision, u64 structural_tick);

// A warming node gives up all its units (no owner, new epoch, not ready) and ends its lease.
// Value: the units were abandoned.
Db_Result<bool> db_abandon_simulation_units(DatabaseState& db, std::string_view owner_node_id, u64 owner_lease_token,
                                            u64 expected_topology_revision);

// Marks the node's hydrated units ready under a new epoch, when every chunk of every owned unit
// has its navigation summary; their summaries and active tasks follow the epoch and their
// creatures' saved behaviour states are cleared. Value: the topology revision, 0 when nothing
// was marked (ok stays true).
Db_Result<u64> db_mark_simulation_units_ready(DatabaseState& db, std::string_view owner_node_id, u64 owner_lease_token,
                                              u64 expected_topology_revision);

// Writes each unit's smoothed tick cost (whole microseconds, never negative) where the unit is
// still the ready node's at that epoch. Value: rows written; fewer than sent means an
// authority fence changed meanwhile.
// The rows are copies, so the statement may run on a connection of another thread.
struct Db_Simulation_Unit_Cost {
  u64 id = 0;
  u64 authority_epoch = 0;
  f64 tick_cost_ema_us = 0;
};
Db_Result<s64> db_update_simulation_unit_costs(DatabaseState& db, std::span<const Db_Simulation_Unit_Cost> units,
                                               std::string_view owner_node_id, u64 owner_lease_token);
