#pragma once
// The calls between server nodes (the `calls rpc_node` table of cluster.records): the receiving
// dispatch, the two calls served in place here, and the navigation announcement of the
// per-tick refresh. The other calls get their receivers with the logic they feed; until then
// the dispatch drops them with a warning naming the call.
// State: main thread only (it owns the node transport and every ServerNode record).
#include "engine/base.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

struct Packet;
struct ServerNode;

// What a node call's receiver is given: the record of the node that sent it (null: none).
struct Node_Call_Context {
  ServerNode* network_node = nullptr;
};

// Installs the receivers this node serves into rpc_node_procedures. Start-up.
void install_node_call_procedures();

// Reads the call id and the call's arguments from the packet's read head (just behind the
// NODE_RPC byte) and runs the receiver with `from_node` as the sender. A packet cut short is
// dropped as malformed, an id no call has as unknown and a call this node does not serve yet
// with a warning; the receiver is never run on a partial read. Bytes after the last argument are
// ignored.
void dispatch_rpc_node(Packet& packet, ServerNode* from_node);

// The sender's lock-step marks (tick seen, received and completed tick, finance high-water) and
// this node's required finance high-water; every mark only grows.
void node_rpc_simulation_tick_complete(const Node_Call_Context& context, const RpcNodeSimulationTickCompleteArgs& args);
// Applies a peer's new summary to the navigation cache when the sender is a live peer, the
// cached entry is available and of that unit and epoch, its revision is lower and the sender owns
// it; otherwise ignores it without a log line.
void node_rpc_chunk_navigation_changed(const Node_Call_Context& context, const RpcNodeChunkNavigationChangedArgs& args);

// Route searches trust a summary a peer owns only while that peer is known, connected, not stale
// and live in the store (navigation_ports().peer_node_is_live). Start-up.
void install_node_navigation_liveness();

// CHUNK_NAVIGATION_CHANGED to every live peer, with the mask this node's cache holds for the
// chunk at that revision (the refresh stores it before announcing it); nothing when it holds
// another revision.
void server_broadcast_chunk_navigation_changed(chunk_key key, u64 unit_id, u64 authority_epoch, u64 revision);
