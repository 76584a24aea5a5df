#pragma once
// Node discovery: the seeds become a mesh of node connections, each peer's liveness is kept by
// heartbeats, MEMBERSHIP messages and the store's live-node list teach further peers, and the
// owner of a chunk is looked up here. A node without an advertised endpoint runs alone: no node
// host, no traffic, and still its own admission every frame.
// State: main thread only (start-up, the network phase of each frame, quit).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "game/world/coordinates.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/cluster/server_nodes.h"

struct Server_Config;

// False only when the node host cannot be bound.
bool server_nodes_start(const Server_Config& config);
// The per-frame step: the node traffic (when there is a host), then admission and placement.
void server_nodes_update();
// The node traffic of one frame at `now`: the host's events, heartbeats, staleness, redials.
void server_nodes_update_traffic(f64 now);
// Closes every node connection at once and destroys the node host.
void server_nodes_shutdown();

// Dials unless the endpoint is this node's own, already connected, or dialled less than
// NODE_RECONNECT_INTERVAL_SECONDS ago.
bool server_node_connect_endpoint(const Cluster_Endpoint& endpoint, f64 now);

void server_node_handle_hello(Socket_Peer* peer, Packet& packet);
void server_node_handle_membership(ServerNode* node, Packet& packet);
void server_node_handle_heartbeat(Socket_Peer* peer, ServerNode* node, Packet& packet);
void server_node_merge_membership(const std::vector<ServerNodeInfo>& members);
// The store's live, simulation-ready node ids (from the ownership reconcile).
void server_nodes_apply_database_membership(const std::vector<std::string>& live_node_ids);

// The node that may serve the chunk: empty when none may (no store, no live owner, or a local
// unit this node cannot vouch for).
std::string server_node_owner_id_for_chunk(chunk_key key);
// The owner's record; null when the owner is this node, unknown, or there is none.
ServerNode* server_node_owner_for_chunk(chunk_key key);

// Byte-wise order of node ids (a proper prefix sorts first): the smaller id's dial is kept.
bool server_node_id_sorts_before(std::string_view a, std::string_view b);

struct Server_Node_Counts {
  s64 known = 0;
  s64 connected = 0;
  s64 database_live = 0;
  s64 stale = 0;
};
// The metrics' view of the node table, this node included: known is 1 and the named records,
// connected 1 and the live records, database_live the database-live records and 1 when this
// node is, stale the named records marked stale.
Server_Node_Counts server_node_counts();
