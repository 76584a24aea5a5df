// Node discovery (see node_discovery.h). State: main thread only.
#include "targets/server/adapters/cluster/node_discovery.h"

#include <algorithm>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/object/server_config.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

constexpr u32 NODE_PEER_TIMEOUT_MINIMUM_MS = 30000;  // three stale timeouts
constexpr u32 NODE_PEER_TIMEOUT_MAXIMUM_MS = 60000;

constexpr u8 NODE_CHANNEL_COUNT = 2;

std::string seeds_text(const std::vector<Cluster_Endpoint>& seeds) {
  if (seeds.empty()) return "none";
  std::string text;
  for (const Cluster_Endpoint& seed : seeds) {
    if (!text.empty()) text += ',';
    tprint_append(text, "%:%", seed.host, seed.port);
  }
  return text;
}

std::string_view id_or(const std::string& id, std::string_view fallback) {
  return id.empty() ? fallback : std::string_view(id);
}

bool record_live(const ServerNode& node) { return node.connected && !node.stale; }

// Dials the record's endpoint now; the record becomes connected only when its HELLO is accepted.
bool dial(ServerNode* node, const Cluster_Endpoint& endpoint, f64 now) {
  node->last_connect_attempt = now;
  Socket_Address address;
  address.port = endpoint.port;
  if (!socket_address_set_host(&address, endpoint.host)) {
    log_warning(Log_Subsystem::NETWORK, "Node discovery: could not resolve seed %:%.", endpoint.host, endpoint.port);
    return false;
  }
  Socket_Peer* peer = socket_host_connect(server_node_state.host, address, NODE_CHANNEL_COUNT, 0);
  if (!peer) {
    log_warning(Log_Subsystem::NETWORK, "Node discovery: failed to connect to %:%.", endpoint.host, endpoint.port);
    return false;
  }
  node->peer = peer;
  node->peer_outgoing = true;
  peer->data = node;
  return true;
}

void close_peer(Socket_Peer* peer) {
  peer->data = nullptr;
  socket_peer_disconnect(peer, 0);
}

void service_host() {
  Socket_Event event;
  while (server_node_state.host && socket_host_service(server_node_state.host, &event, 0) > 0) {
    server_node_process_event(&event);
  }
}

void send_heartbeats(f64 now) {
  if (now - server_node_state.last_heartbeat < NODE_HEARTBEAT_INTERVAL_SECONDS) return;
  for (ServerNode& node : server_node_state.nodes) {
    if (node.connected) server_node_send_heartbeat(&node);
  }
  server_node_state.last_heartbeat = now;
}

void mark_silent_nodes_stale(f64 now) {
  for (ServerNode& node : server_node_state.nodes) {
    if (!node.connected || node.stale || node.last_seen <= 0) continue;
    if (now - node.last_seen < NODE_STALE_TIMEOUT_SECONDS) continue;
    node.stale = true;
    log_warning(Log_Subsystem::NETWORK, "Node discovery: node stale id=%.", id_or(node.id, "<unknown>"));
  }
}

// A silent node whose lease the store no longer lists has died. Its connection is closed rather
// than left to the transport's timeout: a restart of that node binds the same address, and the
// dead connection's traffic would reach the new process's connections and break them; closed,
// the record is dialled again like any other.
void close_dead_connections() {
  if (!self_database_live) return;  // no current word from the store
  for (ServerNode& node : server_node_state.nodes) {
    if (node.connected && node.stale && !node.database_live) server_node_close_connection(&node);
  }
}

// A peer heard again after going stale may have missed this node's tick announcements: broadcasts
// passed it by, and it dropped those that reached it while this node was stale in its table. Tell
// it the current tick and finance mark, as after a HELLO, or lock-step never resumes.
void mark_heard(ServerNode* node) {
  node->last_seen = seconds_since_init();
  if (!node->stale) return;
  node->stale = false;
  if (node->connected && node->peer) server_node_send_simulation_tick_complete(node);
}

void redial(f64 now) {
  if (now - server_node_state.last_reconnect < NODE_RECONNECT_INTERVAL_SECONDS) return;
  bool any_live = std::any_of(server_node_state.nodes.begin(), server_node_state.nodes.end(), record_live);
  if (!any_live) {
    for (const Cluster_Endpoint& seed : server_node_state.seeds) server_node_connect_endpoint(seed, now);
  }
  // Dialling may add provisional records, but never named ones; the table never reallocates.
  for (size_t i = 0; i < server_node_state.nodes.size(); i++) {
    ServerNode& node = server_node_state.nodes[i];
    if (!node.id.empty() && !node.connected && !node.advertise.host.empty()) {
      server_node_connect_endpoint(node.advertise, now);
    }
  }
  server_node_state.last_reconnect = now;
}

}  // namespace

bool server_node_id_sorts_before(std::string_view a, std::string_view b) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  return a.compare(b) < 0;
}

bool server_nodes_start(const Server_Config& config) {
  server_node_state = Server_Node_State{};
  server_validate_node_identity_merge();
  server_node_table_reset();
  server_node_state.self.id = config.node_id.empty() ? std::string("single-node") : config.node_id;
  server_node_state.self.advertise = config.node_advertise;
  server_node_state.self_game_port = config.port;
  server_node_state.configured = !config.node_advertise.host.empty();
  server_node_state.seeds = config.node_seeds;
  if (!server_node_state.configured) {
    log_info(Log_Subsystem::NETWORK, "Node discovery: single-node server (no node advertise endpoint configured).");
    return true;
  }
  const Cluster_Endpoint& advertise = server_node_state.self.advertise;
  // Every peer proves the secret before its first message arrives; start-up refuses cluster mode
  // without one, and a node host never runs unproven.
  const std::span<const u8> secret = server_cluster_secret();
  if (static_cast<s64>(secret.size()) < SOCKET_CLUSTER_SECRET_MIN_BYTES) {
    log_error(Log_Subsystem::NETWORK, "%", CLUSTER_SECRET_REQUIRED_MESSAGE);
    return false;
  }
  server_node_state.host =
      config.bind_host.empty()
          ? socket_host_create_server(advertise.port, NODE_MAX_PEERS, NODE_CHANNEL_COUNT, 0, 0)
          : socket_host_create_server_at(config.bind_host, advertise.port, NODE_MAX_PEERS, NODE_CHANNEL_COUNT);
  if (!server_node_state.host) {
    log_error(Log_Subsystem::NETWORK, "Node discovery: could not bind server-to-server host on port %.", advertise.port);
    return false;
  }
  // A silent peer is first marked stale and keeps its connection; the transport must not end it
  // sooner, or a short silence would become a disconnect and a new join.
  socket_host_set_peer_timeout_ms(server_node_state.host, NODE_PEER_TIMEOUT_MINIMUM_MS, NODE_PEER_TIMEOUT_MAXIMUM_MS);
  if (!socket_host_set_cluster_secret(server_node_state.host, secret.data(), static_cast<s64>(secret.size()))) {
    log_error(Log_Subsystem::NETWORK, "Node discovery: the cluster secret could not be set on the node host.");
    socket_host_destroy(server_node_state.host);
    server_node_state.host = nullptr;
    return false;
  }
  log_info(Log_Subsystem::NETWORK, "Node discovery: node id=% advertise=%:% seeds=%.", server_node_state.self.id,
           advertise.host, advertise.port, seeds_text(server_node_state.seeds));
  f64 now = seconds_since_init();
  for (const Cluster_Endpoint& seed : server_node_state.seeds) server_node_connect_endpoint(seed, now);
  return true;
}

void server_nodes_update_traffic(f64 now) {
  if (!server_node_state.host) return;
  service_host();
  send_heartbeats(now);
  mark_silent_nodes_stale(now);
  close_dead_connections();
  redial(now);
}

void server_nodes_update() {
  if (server_node_state.host) server_nodes_update_traffic(seconds_since_init());
  server_nodes_update_admission(seconds_since_init());
  server_update_simulation_unit_placement();
}

void server_nodes_shutdown() {
  if (!server_node_state.host) return;
  for (ServerNode& node : server_node_state.nodes) {
    if (node.peer) {
      node.peer->data = nullptr;
      socket_peer_disconnect_now(node.peer, 0);
    }
    node.peer = nullptr;
    node.connected = false;
  }
  socket_host_destroy(server_node_state.host);
  server_node_state.host = nullptr;
}

bool server_node_connect_endpoint(const Cluster_Endpoint& endpoint, f64 now) {
  if (!server_node_state.host || endpoint.host.empty()) return false;
  if (server_node_is_self_endpoint(endpoint)) return false;
  ServerNode* node = server_node_find_by_endpoint(endpoint);
  if (!node) {
    node = server_node_get_or_add("", endpoint);
    if (!node) return false;
    return dial(node, endpoint, now);
  }
  if (node->connected) return true;
  if (node->last_connect_attempt > 0 && now - node->last_connect_attempt < NODE_RECONNECT_INTERVAL_SECONDS) return false;
  return dial(node, endpoint, now);
}

void server_node_handle_hello(Socket_Peer* peer, Packet& packet) {
  const bool outgoing = peer->data != nullptr;
  u16 version = 0;
  std::string id;
  Cluster_Endpoint endpoint;
  s32 workers = 0;
  u16 game_port = 0;
  bool read = packet_read(packet, &version) && node_packet_read_string(packet, &id) &&
              node_packet_read_endpoint(packet, &endpoint) && packet_read(packet, &workers);
  // An older node's HELLO ends before the game port: its version is the reason it is refused.
  if (read && version == NODE_PROTOCOL_VERSION) read = packet_read(packet, &game_port);
  if (!read) packet.failed = true;
  // A cut-short HELLO names no sender yet.
  if (server_node_packet_failed(packet, nullptr, NODE_PACKET_TYPE::HELLO)) return;
  if (endpoint.port == 0 || endpoint.host.empty() || id.empty() || workers <= 0 ||
      (version == NODE_PROTOCOL_VERSION && game_port == 0)) {
    log_warning(Log_Subsystem::NETWORK, "node.discovery invalid_hello node=% endpoint=%:%.", id_or(id, "<empty>"),
                endpoint.host, endpoint.port);
    socket_peer_disconnect(peer, 0);
    return;
  }
  if (version != NODE_PROTOCOL_VERSION) {
    log_warning(Log_Subsystem::NETWORK, "Node discovery: rejecting node % with protocol version %.", id, version);
    socket_peer_disconnect(peer, 0);
    return;
  }
  if (id == server_node_state.self.id) {
    log_warning(Log_Subsystem::NETWORK, "Node discovery: rejecting duplicate/self node id %.", id);
    socket_peer_disconnect(peer, 0);
    return;
  }
  ServerNode* node = server_node_identify_peer(peer, id, endpoint);
  if (!node) {
    socket_peer_disconnect(peer, 0);
    return;
  }

  // Both ends keep the connection dialled by the node whose id sorts first. A stale connection
  // gives way to any new one: a node that restarted dials again from a fresh process, while its
  // old connection lingers here until the transport times it out, tens of seconds later.
  const bool prefer_outgoing = server_node_id_sorts_before(server_node_state.self.id, id);
  if (node->connected && node->peer && node->peer != peer) {
    bool new_preferred = outgoing == prefer_outgoing;
    bool old_preferred = node->peer_outgoing == prefer_outgoing;
    if (!node->stale && (!new_preferred || old_preferred)) {
      close_peer(peer);
      return;
    }
    node->peer->data = nullptr;
    socket_peer_disconnect_now(node->peer, 0);
  }

  const bool was_live = node->connected && !node->stale;
  f64 now = seconds_since_init();
  node->peer = peer;
  node->peer_outgoing = outgoing;
  node->simulation_workers = workers;
  node->game_port = game_port;
  node->connected = true;
  node->stale = false;
  node->last_seen = now;
  server_simulation_unit_placement_requested = true;
  peer->data = node;
  if (!was_live) {
    log_info(Log_Subsystem::NETWORK, "Node discovery: node joined id=% endpoint=%:%.", node->id, node->advertise.host,
             node->advertise.port);
  }

  server_node_send_membership(peer);
  server_node_reset_join(node);
  node->completed_simulation_tick = 0;
  node->received_simulation_tick = 0;
  node->finance_high_water = 0;
  node->simulation_tick_seen = false;
  server_node_send_simulation_tick_complete(node);
}

void server_node_handle_membership(ServerNode* node, Packet& packet) {
  std::vector<ServerNodeInfo> members;
  bool read = node_packet_read_members(packet, &members);
  if (!read) packet.failed = true;
  if (server_node_packet_failed(packet, node, NODE_PACKET_TYPE::MEMBERSHIP)) return;
  if (node) mark_heard(node);
  server_node_merge_membership(members);
}

void server_node_handle_heartbeat(Socket_Peer* peer, ServerNode* node, Packet& packet) {
  std::string received;
  if (!node_packet_read_string(packet, &received)) packet.failed = true;
  if (server_node_packet_failed(packet, node, NODE_PACKET_TYPE::HEARTBEAT)) return;
  if (node && !node->id.empty() && node->id == received) {
    mark_heard(node);
    return;
  }
  log_warning(Log_Subsystem::NETWORK, "node.discovery heartbeat_identity_mismatch expected_node=% received_node=%.",
              node ? id_or(node->id, "<unauthenticated>") : std::string_view("<unauthenticated>"),
              id_or(received, "<empty>"));
  socket_peer_disconnect(peer, 0);
}

void server_node_merge_membership(const std::vector<ServerNodeInfo>& members) {
  f64 now = seconds_since_init();
  for (const ServerNodeInfo& member : members) {
    if (member.id.empty() || member.advertise.host.empty() || member.id == server_node_state.self.id) continue;
    ServerNode* node = server_node_get_or_add(member.id, member.advertise);
    if (node && !node->connected) server_node_connect_endpoint(node->advertise, now);
  }
}

void server_nodes_apply_database_membership(const std::vector<std::string>& live_node_ids) {
  self_database_live = false;
  for (ServerNode& node : server_node_state.nodes) node.database_live = false;
  for (const std::string& id : live_node_ids) {
    if (id == server_node_state.self.id) {
      self_database_live = true;
      continue;
    }
    if (ServerNode* node = server_node_get_or_add(id, Cluster_Endpoint{})) node->database_live = true;
  }
}

std::string server_node_owner_id_for_chunk(chunk_key key) {
  if (!server_database.connection) return {};
  Server_Unit_Authority authority = server_read_simulation_unit_authority(vec2l{key.x, key.y});
  if (!authority.ok || !authority.found || !authority.lease_active) return {};
  if (authority.owner_node_id != server_node_state.self.id) return authority.owner_node_id;
  // Served from here only while this node can vouch for the local unit.
  const Chunk* chunk = get_chunk(key);
  const SimulationUnit* unit = chunk ? chunk->unit : nullptr;
  bool vouched = self_database_live && unit && simulation_unit_runs(*unit) && unit->id == authority.unit_id &&
                 unit->authority_epoch == authority.authority_epoch &&
                 authority.lease_token == server_game_node_lease_token && !server_topology_failed_closed &&
                 server_game_node_lease_active();
  return vouched ? authority.owner_node_id : std::string();
}

ServerNode* server_node_owner_for_chunk(chunk_key key) {
  std::string owner = server_node_owner_id_for_chunk(key);
  if (owner.empty() || owner == server_node_state.self.id) return nullptr;
  return server_node_find_by_id(owner);
}

Server_Node_Counts server_node_counts() {
  Server_Node_Counts counts{1, 1, self_database_live ? 1 : 0, 0};
  for (const ServerNode& node : server_node_state.nodes) {
    if (node.id.empty()) continue;
    counts.known++;
    if (record_live(node)) counts.connected++;
    if (node.database_live) counts.database_live++;
    if (node.stale) counts.stale++;
  }
  return counts;
}
