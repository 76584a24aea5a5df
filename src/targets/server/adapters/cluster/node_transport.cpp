// The node transport (see node_transport.h). State: main thread only.
#include "targets/server/adapters/cluster/node_transport.h"

#include <algorithm>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/thread_group.h"
#include "engine/timing.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "game/simulation/simulation_tick.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/runtime_state.h"

namespace {

// Does nothing, so on_disconnect can call the relay hook without first testing whether the relay
// has filled it.
void relay_node_gone(ServerNode*) {}
void relay_drop(ServerNode*, Packet&) {}

std::string peer_text(const Socket_Peer* peer) {
  if (!peer) return log_peer_string(nullptr);
  Packet_Peer_Info info = packet_peer_info(peer);
  return log_peer_string(&info);
}

// The returned view points into the record's own id, so use it at once, as the log calls here do,
// and don't keep it past a change to that id.
std::string_view id_or_unknown(const ServerNode* node) {
  return node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
}

// Clearing the lowest set bit leaves zero only when one bit was set: 8 & 7 is 0, while 6 & 5 is 4.
// Zero needs its own test because it would pass the mask.
bool is_power_of_two(u64 n) { return n != 0 && (n & (n - 1)) == 0; }

std::string type_text(const u8* data, s64 size) {
  if (!data || size <= 0) return "Malformed";
  return tprint("%", NODE_PACKET_TYPE(data[0]));
}

// The type must be written first, because on_receive takes it from byte 0 and starts the body at
// byte 1.
Packet new_message(NODE_PACKET_TYPE type) {
  Packet packet;
  init_packet_to_write(packet);
  packet_write(packet, type);
  return packet;
}

// Greets on either side of a connection, whichever opened it. The record isn't marked connected
// here; that waits for an accepted HELLO.
void on_connect(Socket_Peer* peer) {
  if (!peer->data) {
    if (ServerNode* node = server_node_find_by_peer(peer)) peer->data = node;
  }
  server_node_send_hello(peer);
}

void on_disconnect(Socket_Peer* peer) {
  ServerNode* node = static_cast<ServerNode*>(peer->data);
  // A record may by now hold a different connection. The end of this one must then leave the
  // record alone, and only this peer's own link is cleared below.
  if (node && node->peer == peer) {
    server_node_reset_join(node);
    node->connected = false;
    server_simulation_unit_placement_requested = true;
    // Cleared before the relay is told, so a relay hook that tries server_node_send_packet on this
    // record gets false rather than reaching a closing connection.
    node->peer = nullptr;
    node->peer_outgoing = false;
    node->stale = true;
    node_relay_port.client_chunk_relay_node_disconnected(node);
    log_info(Log_Subsystem::NETWORK, "Node discovery: node disconnected id=%.", id_or_unknown(node));
  }
  // With the link gone, a second pass for the same peer finds no record and changes nothing.
  peer->data = nullptr;
}

void on_receive(Socket_Peer* peer, const Socket_Packet& message) {
  if (!message.data || message.size <= 0) {
    log_warning(Log_Subsystem::NETWORK, "Node discovery: dropping malformed packet.");
    return;
  }
  Packet packet;
  init_packet_to_read(packet, message.data, message.size);
  packet.readhead = 1;
  NODE_PACKET_TYPE type = NODE_PACKET_TYPE(message.data[0]);
  ServerNode* node = static_cast<ServerNode*>(peer->data);
  // The record and the connection must point at each other, and a HELLO must have been accepted on
  // it. A HEARTBEAT that arrives before the HELLO fails this test and ends the connection.
  bool authenticated = node && !node->id.empty() && node->connected && node->peer == peer;
  if (type != NODE_PACKET_TYPE::HELLO && !authenticated) {
    log_warning(Log_Subsystem::NETWORK, "node.discovery unauthenticated_packet type=%.", type);
    socket_peer_disconnect(peer, 0);
    return;
  }
  switch (type) {
    // HELLO gets the peer and not the record, since no record may be attached yet. The cases below
    // it run only after the check above, so their node is never null.
    case NODE_PACKET_TYPE::HELLO: server_node_handle_hello(peer, packet); break;
    case NODE_PACKET_TYPE::MEMBERSHIP: server_node_handle_membership(node, packet); break;
    case NODE_PACKET_TYPE::HEARTBEAT: server_node_handle_heartbeat(peer, node, packet); break;
    case NODE_PACKET_TYPE::NODE_RPC: server_node_handle_rpc(node, packet); break;
    case NODE_PACKET_TYPE::CLIENT_CHUNK_SUBSCRIBE: node_relay_port.receive_client_chunk_subscribe(node, packet); break;
    case NODE_PACKET_TYPE::CLIENT_CHUNK_UNSUBSCRIBE:
      node_relay_port.receive_client_chunk_unsubscribe(node, packet);
      break;
    case NODE_PACKET_TYPE::CLIENT_CHUNK_PACKET: node_relay_port.receive_client_chunk_packet(node, packet); break;
    case NODE_PACKET_TYPE::CLIENT_CHUNK_INVALIDATE: node_relay_port.receive_client_chunk_invalidate(node, packet); break;
    default: break;  // unknown types from an authenticated node are ignored
  }
}

}  // namespace

// The values are positional and must follow the field order of Node_Relay_Port: the disconnect
// hook first, then the four receivers.
Node_Relay_Port default_node_relay_port() { return {relay_node_gone, relay_drop, relay_drop, relay_drop, relay_drop}; }
Node_Relay_Port node_relay_port = default_node_relay_port();
QUORLS_REGISTER_PORT(Node_Relay_Port, node_relay_port);

bool server_node_packet_send(Socket_Peer* peer, const Packet* packet) {
  if (!peer || !packet) return false;
  bool sent = socket_peer_send(peer, 0, packet->buffer, packet->writehead, Socket_Delivery::RELIABLE);
  if (!sent) {
    const u64 failures = peer->stats.send_failures;
    // Limits the log on a peer that keeps failing: failures 1, 2 and 3 are logged, then 4, 8 and
    // 16, while 5 to 7 pass silently.
    if (failures < 4 || is_power_of_two(failures)) {
      log_warning(Log_Subsystem::NETWORK, "transport.node_send failed t=% frame=% peer=(%) bytes=% packet=% failures=%.",
                  seconds_since_init(), server_runtime_state.frame, peer_text(peer), packet->writehead,
                  type_text(packet->buffer, packet->writehead), failures);
    }
  }
  return sent;
}

// Refuses until a HELLO has been accepted, which is why HELLO itself goes through
// server_node_packet_send with a bare peer. Unlike the broadcast, it doesn't look at the stale
// flag.
bool server_node_send_packet(ServerNode* node, const Packet& packet) {
  if (!node || !node->peer || !node->connected) return false;
  return server_node_packet_send(node->peer, &packet);
}

void node_packet_broadcast(const Packet& packet) {
  for (ServerNode& node : server_node_state.nodes) {
    if (node.connected && !node.stale && node.peer) server_node_packet_send(node.peer, &packet);
  }
}

// Only reads the flag, so call it after the body has been read.
bool server_node_packet_failed(const Packet& packet, const ServerNode* node, NODE_PACKET_TYPE type) {
  if (!packet.failed) return false;
  log_warning(Log_Subsystem::NETWORK, "Dropping malformed node packet type=% from node=%.", type, id_or_unknown(node));
  return true;
}

// "node-a" takes 14 bytes: eight for the count 6, then six characters. The length isn't checked
// here, and the reader refuses a count above PACKET_MAX_ELEMENT_COUNT, so callers must stay within
// it.
void node_packet_write_string(Packet& packet, std::string_view text) {
  packet_write(packet, s64(text.size()));
  pw_bytes(packet, text.data(), s64(text.size()));
}

bool node_packet_read_string(Packet& packet, std::string* text) {
  s64 count = 0;
  if (!packet_read(packet, &count)) return false;
  // The count comes from the sender, so its range is checked before it is used to claim bytes or
  // size the string.
  if (count < 0 || count > PACKET_MAX_ELEMENT_COUNT) return packet_fail(packet);
  const u8* bytes = pr_claim(packet, count);
  if (!bytes) return packet_fail(packet);
  text->assign(reinterpret_cast<const char*>(bytes), size_t(count));
  return true;
}

void node_packet_write_endpoint(Packet& packet, const Cluster_Endpoint& endpoint) {
  node_packet_write_string(packet, endpoint.host);
  packet_write(packet, endpoint.port);
}

// Reads in the writer's order, host then port. If the host fails the port isn't read, so use the
// endpoint only when this returns true.
bool node_packet_read_endpoint(Packet& packet, Cluster_Endpoint* endpoint) {
  return node_packet_read_string(packet, &endpoint->host) && packet_read(packet, &endpoint->port);
}

void node_packet_write_info(Packet& packet, const ServerNodeInfo& info) {
  node_packet_write_string(packet, info.id);
  node_packet_write_endpoint(packet, info.advertise);
}

bool node_packet_read_info(Packet& packet, ServerNodeInfo* info) {
  return node_packet_read_string(packet, &info->id) && node_packet_read_endpoint(packet, &info->advertise);
}

void node_packet_write_members(Packet& packet, const std::vector<ServerNodeInfo>& members) {
  packet_write(packet, s64(members.size()));
  for (const ServerNodeInfo& member : members) node_packet_write_info(packet, member);
}

bool node_packet_read_members(Packet& packet, std::vector<ServerNodeInfo>* members) {
  s64 count = 0;
  if (!packet_read(packet, &count)) return false;
  // Checked before the resize, so a bad count can't cause a huge allocation.
  if (count < 0 || count > PACKET_MAX_ELEMENT_COUNT) return packet_fail(packet);
  members->resize(size_t(count));
  for (ServerNodeInfo& member : *members) {
    // The list already has its full size here, so after a failure its tail holds empty entries and
    // the caller must discard it.
    if (!node_packet_read_info(packet, &member)) return false;
  }
  return true;
}

std::vector<ServerNodeInfo> server_node_collect_membership() {
  std::vector<ServerNodeInfo> members;
  if (!server_node_state.self.id.empty()) members.push_back(server_node_state.self);
  for (const ServerNode& node : server_node_state.nodes) {
    // Being connected isn't required, but on_disconnect marks a record stale, so a dropped node
    // leaves the list at once.
    if (!node.id.empty() && !node.stale && !node.advertise.host.empty()) members.push_back({node.id, node.advertise});
  }
  return members;
}

// Eight running workers give 8. With none running, the processor count stands in, and 1 if that is
// lower.
s32 server_node_simulation_worker_count() {
  s32 workers = simulation_unit_workers.thread_count();
  return workers > 0 ? workers : std::max<s32>(1, processor_count());
}

void server_node_close_connection(ServerNode* node) {
  Socket_Peer* peer = node ? node->peer : nullptr;
  if (!peer) return;
  // Runs first because no event will follow to do it, and the local peer is needed since this
  // clears node->peer. It finds the record through peer->data, so that link must be in place for
  // the record to be reset.
  on_disconnect(peer);
  socket_peer_disconnect_now(peer, 0);
}

// The field order is part of the protocol: version, id, endpoint, worker count, game port.
// Changing it means changing the HELLO reader as well.
void server_node_send_hello(Socket_Peer* peer) {
  if (!peer || !server_node_state.configured) return;
  Packet packet = new_message(NODE_PACKET_TYPE::HELLO);
  packet_write(packet, NODE_PROTOCOL_VERSION);
  node_packet_write_string(packet, server_node_state.self.id);
  node_packet_write_endpoint(packet, server_node_state.self.advertise);
  packet_write(packet, server_node_simulation_worker_count());
  packet_write(packet, server_node_state.self_game_port);
  server_node_packet_send(peer, &packet);
}

void server_node_send_membership(Socket_Peer* peer) {
  if (!peer || !server_node_state.configured) return;
  Packet packet = new_message(NODE_PACKET_TYPE::MEMBERSHIP);
  node_packet_write_members(packet, server_node_collect_membership());
  server_node_packet_send(peer, &packet);
}

void server_node_send_heartbeat(ServerNode* node) {
  if (!node || !node->connected || !node->peer) return;
  Packet packet = new_message(NODE_PACKET_TYPE::HEARTBEAT);
  node_packet_write_string(packet, server_node_state.self.id);
  server_node_packet_send(node->peer, &packet);
}

void server_node_process_event(Socket_Event* event) {
  if (!event || !event->peer) return;
  switch (event->type) {
    case Socket_Event_Type::CONNECT: on_connect(event->peer); break;
    case Socket_Event_Type::DISCONNECT: on_disconnect(event->peer); break;
    case Socket_Event_Type::RECEIVE:
      on_receive(event->peer, event->packet);
      // Released after on_receive returns, so its early exits need no release of their own.
      socket_packet_destroy(&event->packet);
      break;
    case Socket_Event_Type::NONE: break;
  }
}

void server_node_handle_rpc(ServerNode* node, Packet& packet) {
  // on_receive doesn't test staleness, so a connected but stale node gets this far. Its calls are
  // dropped while its other messages still reach their handlers.
  if (!node || node->stale) {
    log_warning(Log_Subsystem::NETWORK, "Node discovery: dropping node RPC from unknown/stale peer.");
    return;
  }
  dispatch_rpc_node(packet, node);
}

// Both marks are read at the moment of the call, so the peer gets this node's current values and
// not ones kept in its record.
bool server_node_send_simulation_tick_complete(ServerNode* node) {
  return send_node_rpc_simulation_tick_complete(node, game_simulation.simulation_tick,
                                                server_finance_high_water_applied);
}
