#pragma once
// The control node's placement plan: which live node owns which simulation unit, decided from
// the tick cost each unit's owner last published against each node's simulation workers. The
// plan only rewrites the owners of the list it is given; when no plan can give every live node
// work without overloading one, it asks for more units instead (a split of the heaviest unit,
// or growth of the world root) and changes nothing.
// State: main thread only (the requests it may raise are the placement driver's flags).
#include <span>
#include <string>
#include <vector>

#include "engine/base.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

// The tick cost (µs) one simulation worker may carry; a unit at or below it never blocks a plan
// by itself.
inline constexpr u64 worker_budget = 3333;
inline constexpr s64 SIMULATION_UNIT_MIN_SPLITTABLE_SIZE = 2;

// Why a plan over sound input does not exist: a unit to split first, or every unit is a single
// chunk and the root must grow.
enum class Simulation_Unit_Plan_Need : u8 { NONE, SPLIT, ROOT_GROWTH };

struct Simulation_Unit_Plan {
  bool planned = false;
  bool changed = false;  // some owner differs from the one given
  Simulation_Unit_Plan_Need need = Simulation_Unit_Plan_Need::NONE;
  // With SPLIT: the unit and the owner it had before planning (empty for none).
  u64 split_unit_id = 0;
  u64 split_authority_epoch = 0;
  std::string split_owner_node_id;
};

// The plan over `placements` (the store's order) for the live nodes (the store's order, the
// control node first); `node_workers[i]` is the simulation workers of `live_node_ids[i]`, 0 when
// the node has no record. Deterministic: the same input always gives the same owners. Writes
// `owner_node_id` only when it answers planned; any invalid input gives (false, false).
// With `request_blocking_split`, a missing plan raises its request: a split of a unit this node
// owns becomes server_forced_simulation_unit_split, one of a peer's unit a
// SIMULATION_UNIT_SPLIT_REQUEST to that peer when it is connected and not stale, and root growth
// server_simulation_root_growth_requested. Writes no log line.
Simulation_Unit_Plan server_plan_simulation_unit_placement(std::span<SimulationUnitPlacement> placements,
                                                           std::span<const std::string> live_node_ids,
                                                           std::span<const s64> node_workers,
                                                           bool request_blocking_split);
// The same with the workers taken from this node's own count and the peers' node records.
Simulation_Unit_Plan server_plan_simulation_unit_placement(std::span<SimulationUnitPlacement> placements,
                                                           std::span<const std::string> live_node_ids,
                                                           bool request_blocking_split);
// Each live node's simulation workers: this node's own count, a peer's from its node record,
// 0 for a node without one.
std::vector<s64> server_planner_node_workers(std::span<const std::string> live_node_ids);

// The lease renewal's cost check on the control node: a dry run over a copy of the stored
// placement with blocking splits requested; a plan that moves an owner sets
// server_simulation_unit_placement_requested.
void server_plan_placement_from_published_costs(const std::vector<SimulationUnitPlacement>& placements,
                                                const std::vector<std::string>& live_node_ids);
