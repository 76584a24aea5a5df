#pragma once
// Admission of a warming node into the running simulation at one exact tick that every active
// node agrees on, with the same world clock, and the store's three readiness questions it asks.
// The warming node drives the exchange (PAUSE, ALIGN, COMMIT); each active node answers and holds
// back its own ticks meanwhile (the admission fence on the warming node's record). With no active
// node (a node alone, or the first of a cluster) the node aligns on its own current tick at once.
// The announcement of a completed tick lives here too: it is what sends ALIGNED.
// State: main thread only (per frame in the network phase, node-call handling, tick completion).
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"
#include "targets/server/adapters/cluster/node_calls.h"

struct ServerNode;

constexpr f64 NODE_ADMISSION_TIMEOUT_SECONDS = 12.0;
constexpr f64 NODE_ADMISSION_RETRY_SECONDS = 2.0;
// A warming node that nothing brings closer to admission for this long (no unit hydrating here,
// no admission succeeding) ends with code 1: its supervisor starts it again, and a new start
// asks the store afresh instead of waiting at tick 0 for ever.
constexpr f64 NODE_UNADMITTED_EXIT_SECONDS = 30.0;
constexpr u64 SIMULATION_UNIT_ADMISSION_STABLE_TICKS = 64;

struct Store_Answer {
  bool value = false;
  bool ok = false;  // false: the store gave no answer
};
struct Store_Revision_Answer {
  u64 revision = 0;  // 0: the fence did not hold
  bool ok = false;
};

Store_Answer server_game_node_simulation_ready(std::string_view node_id, u64 lease_token);
Store_Answer server_game_node_is_first_warming(std::string_view node_id, u64 lease_token);
Store_Revision_Answer server_mark_game_node_simulation_ready(std::string_view node_id, u64 lease_token,
                                                            u64 admission_tick);

// SIMULATION_JOIN with this node's current world clock. False when the record has no connection
// or the transport refused the message.
bool server_node_send_simulation_join(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 lease_token, u64 tick);

// The per-frame admission step: on an active node releases fences that expired or lost their
// peer, then runs this node's own admission.
void server_nodes_update_admission(f64 now);

// --- the warming side ---
void server_node_update_self_admission(f64 now);
void server_node_begin_self_admission(f64 now);
void server_node_finish_self_admission();
// Only while an admission runs: CANCEL to the peers in it, then the units go back to the store
// ownerless and the node stays failed closed until a restart.
void server_node_cancel_self_admission(std::string_view reason);
// Forgets this node's own admission without telling anyone (a new lease starts from nothing).
void server_node_clear_self_admission();

// --- the active side ---
// The receiver of SIMULATION_JOIN; `node` is the sender's record.
void server_receive_node_simulation_join(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 lease_token, u64 tick,
                                         f64 elapsed_game_seconds, f64 rate_multiplier);
void node_rpc_simulation_join(const Node_Call_Context& context, const RpcNodeSimulationJoinArgs& args);
// ALIGNED to a warming record in ALIGN once this node's tick is the agreed one.
void server_node_send_aligned(ServerNode* node);
// Logs the refusal (sparsely when it repeats), sends CANCEL to a live sender and, with
// `reset_join`, forgets the admission stored under that token.
void server_node_reject_admission(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 lease_token, u64 tick,
                                  std::string_view reason, bool reset_join);

// A completed tick: SIMULATION_TICK_COMPLETE to the live peers (cluster mode), then ALIGNED to
// every warming record that waited for this tick.
void server_nodes_complete_simulation_tick(u64 tick);
