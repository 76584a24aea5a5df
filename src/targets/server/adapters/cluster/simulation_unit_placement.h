#pragma once
// The placement exchange: units change owner only at one agreed tick, with every live node
// stopped there and everything it holds durably written. The control node opens a cycle when a
// dry run of the planner moves an owner (PREPARE to every live peer for the next tick); each node
// drains at exactly that tick (resident checkpoint, forced writes, writer held in a barrier) and
// says so (DRAINED); the control node plans again on fresh reads, writes the plan in one fenced
// statement and tells everyone what it committed (COMMIT, 0: nothing); every node then finishes:
// it reconciles with the store, clears the checkpoints it took and resumes. A cycle that does
// not end within two seconds is cancelled. The same driver grows the world root when the planner
// asked for more units and none can be split. Whatever this node cannot be sure of on that path
// fails it closed.
// State: main thread only (per frame in the network phase, and the node-call receivers).
#include <span>
#include <string>

#include "engine/base.h"
#include "generated/records.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/simulation_unit_planner.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

struct ServerNode;

constexpr f64 SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS = 2.0;
// After a cycle timed out, the control node waits before it opens another: twice its last wait,
// starting at the timeout and never more than this. A commit forgets the wait.
constexpr f64 SIMULATION_UNIT_PLACEMENT_RETRY_MAX_SECONDS = 60.0;

// The open cycle (revision 0: none): its topology revision, the tick every node drains at, the
// time (seconds since start-up) by which it must end and the node that opened it.
extern bool server_simulation_unit_placement_control;  // this node opened the open cycle
extern u64 server_simulation_unit_placement_revision;
extern u64 server_simulation_unit_placement_tick;
extern f64 server_simulation_unit_placement_deadline;
extern std::string server_simulation_unit_placement_controller_id;
// The live nodes counted last frame (-1: not counted yet) and the tick the last cycle opened at.
extern s64 server_simulation_unit_placement_live_nodes;
extern u64 server_simulation_unit_placement_last_tick;
// The control node's wait after timed-out cycles (0: none) and the earliest time of the next
// opening.
extern f64 server_simulation_unit_placement_retry_wait;
extern f64 server_simulation_unit_placement_retry_at;

// The control node's planner (simulation_unit_planner.h), behind a pointer so a test can answer
// in its place. Never null.
using Simulation_Unit_Planner = Simulation_Unit_Plan (*)(std::span<SimulationUnitPlacement> placements,
                                                         std::span<const std::string> live_nodes,
                                                         bool request_blocking_split);
extern Simulation_Unit_Planner server_simulation_unit_planner;

// The per-frame driver (at `now`, seconds since start-up; the first form reads the clock).
void server_update_simulation_unit_placement();
void server_update_simulation_unit_placement(f64 now);
// The receivers of PREPARE, DRAINED and COMMIT; `from` is the sender's record (null: unknown).
void server_receive_simulation_unit_placement_prepare(ServerNode* from, u64 topology_revision, u64 tick, f64 now);
void server_receive_simulation_unit_placement_drained(ServerNode* from, u64 topology_revision, u64 tick);
void server_receive_simulation_unit_placement_commit(ServerNode* from, u64 topology_revision, u64 tick,
                                                     u64 committed_revision);
// The same, as the node-call dispatch runs them.
void node_rpc_simulation_unit_placement_prepare(const Node_Call_Context& context,
                                                const RpcNodeSimulationUnitPlacementPrepareArgs& args);
void node_rpc_simulation_unit_placement_drained(const Node_Call_Context& context,
                                                const RpcNodeSimulationUnitPlacementDrainedArgs& args);
void node_rpc_simulation_unit_placement_commit(const Node_Call_Context& context,
                                               const RpcNodeSimulationUnitPlacementCommitArgs& args);
// Stops this node at the cycle's tick with everything durably written and the writer held in a
// barrier; true once drained (again true while paused for the same cycle). A failure that leaves
// the store's state unknown fails the node closed, paused until the controller's COMMIT.
bool server_drain_for_simulation_unit_placement(u64 topology_revision, u64 tick);
// Ends the open cycle with what the controller committed (0: nothing): settles, reconciles,
// clears the drain's checkpoints and resumes persistence when paused; broadcasts the topology
// view to the players when the topology moved on.
void server_finish_simulation_unit_placement(u64 committed_revision);
// Allocates three unit ids and grows the root in the store; true when it grew.
bool server_grow_simulation_root();
// The lease allows simulation, this node is active and it is the cached control node.
bool authoritative_control_work_allowed(u64 tick);
// Closes any cycle and forgets the counts and the wait (tests, a fresh start).
void reset_server_simulation_unit_placement_state();
