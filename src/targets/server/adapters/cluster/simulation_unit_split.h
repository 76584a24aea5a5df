#pragma once
// Split and merge of this node's simulation units, made durable before the runtime changes: the
// checks that the change may happen now, the persistence fence over every task (and towing pair)
// it moves, the store's statement behind a barrier, then the runtime change and the tasks'
// revisions brought level with the store. A refusal changes nothing; anything the node cannot
// square with a committed store change fails it closed. Also the receiver of the control node's
// request to split a unit regardless of pressure.
// State: main thread only, inside the tick's rebalance step (after the unit workers finished);
// every store access is synchronous behind a barrier.
#include <string>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "generated/records.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

struct SimulationUnit;
struct Node_Call_Context;

// The placement planner's dry run that a merge asks before it commits: true when the hypothetical
// placement list (owners may be rewritten in place) has a usable plan over the live node ids,
// without requesting a blocking split. Null: the merge cannot be checked and is refused.
struct Simulation_Unit_Merge_Planner_Port {
  bool (*plan_placement)(std::vector<SimulationUnitPlacement>& placements,
                         const std::vector<std::string>& live_node_ids) = nullptr;
};
QUORLS_PORT_SLOTS(Simulation_Unit_Merge_Planner_Port, plan_placement);
extern Simulation_Unit_Merge_Planner_Port simulation_unit_merge_planner_port;

// Splits the unit into its four quadrants, in the store first; true only when it happened.
bool request_simulation_unit_split_for_target(SimulationUnit* unit);
// Merges the south-west unit with its three siblings, in the store first; true only when it
// happened.
bool request_simulation_unit_merge_for_target(SimulationUnit* anchor);

// SIMULATION_UNIT_SPLIT_REQUEST: when the sender is the store's control node, the revision is
// current and the unit runs here at that epoch with a side above 1, the next rebalance splits it
// regardless of pressure. Anything else is ignored without a log line.
void server_receive_simulation_unit_split_request(const Node_Call_Context& context,
                                                  const RpcNodeSimulationUnitSplitRequestArgs& args);
