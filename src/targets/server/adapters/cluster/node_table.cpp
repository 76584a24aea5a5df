#include "targets/server/adapters/cluster/server_nodes.h"

Server_Node_State server_node_state;

bool cluster_endpoint_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b) {
  return a.host == b.host && a.port == b.port;
}

// PLACEHOLDER (node-table helper replaces from here)
ServerNode* server_node_find_by_id(std::string_view) { return nullptr; }
ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint&) { return nullptr; }
ServerNode* server_node_find_by_peer(const Socket_Peer*) { return nullptr; }
bool server_node_is_self_endpoint(const Cluster_Endpoint&) { return false; }
bool server_node_sync_complete(const ServerNode* node) { return node && node->simulation_tick_seen; }
void server_node_reset_join(ServerNode*) {}
ServerNode* server_node_get_or_add(std::string_view, const Cluster_Endpoint&) { return nullptr; }
ServerNode* server_node_identify_peer(Socket_Peer*, std::string_view, const Cluster_Endpoint&) { return nullptr; }
void server_node_absorb_provisional(ServerNode*, ServerNode*, const Cluster_Endpoint&) {}
void server_validate_node_identity_merge() {}
void server_node_table_reset() { server_node_state.nodes.clear(); }
