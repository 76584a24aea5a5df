#pragma once
// The node transport: the messages between server nodes (HELLO, MEMBERSHIP, HEARTBEAT, node
// calls and the chunk relay's messages), their body readers and writers, the sends and the
// broadcast, and the single entry for the node host's events. A message is its type byte and
// then its body, little-endian with no padding; the transport delimits messages.
// State: main thread only (the network phase of the frame, or tick code on the main thread).
#include <string>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/cluster/server_nodes.h"

struct Socket_Event;

// The chunk relay's side of the node transport. The relay fills these; until then a node that
// goes away leaves nothing behind and the relay's messages are dropped.
struct Node_Relay_Port {
  void (*client_chunk_relay_node_disconnected)(ServerNode* node);
  // Types 5 and 6 go to the authority node's receivers, 7 and 8 to the ingress node's. The
  // packet's read head stands after the type byte.
  void (*receive_client_chunk_subscribe)(ServerNode* node, Packet& packet);
  void (*receive_client_chunk_unsubscribe)(ServerNode* node, Packet& packet);
  void (*receive_client_chunk_packet)(ServerNode* node, Packet& packet);
  void (*receive_client_chunk_invalidate)(ServerNode* node, Packet& packet);
};
QUORLS_PORT_SLOTS(Node_Relay_Port, client_chunk_relay_node_disconnected, receive_client_chunk_subscribe,
                  receive_client_chunk_unsubscribe, receive_client_chunk_packet, receive_client_chunk_invalidate);
Node_Relay_Port default_node_relay_port();
extern Node_Relay_Port node_relay_port;

// Sends the packet's written bytes reliably on channel 0. False at once without a peer or a
// packet; a failure is logged on the peer's first three failures and then at powers of two.
bool server_node_packet_send(Socket_Peer* peer, const Packet* packet);
// Through server_node_packet_send, only to a record that has a peer and is connected.
bool server_node_send_packet(ServerNode* node, const Packet& packet);
// To every connected, non-stale record with a peer, in record order; failures are only logged.
void node_packet_broadcast(const Packet& packet);
// Closes the record's connection at once, as its DISCONNECT would have (no event follows).
void server_node_close_connection(ServerNode* node);
// The packet's failed flag is set: logs the malformed-message warning and returns true (the
// caller drops the message; the connection stays).
bool server_node_packet_failed(const Packet& packet, const ServerNode* node, NODE_PACKET_TYPE type);

// Body pieces. A reader stops at the first failed field and returns false.
void node_packet_write_endpoint(Packet& packet, const Cluster_Endpoint& endpoint);
bool node_packet_read_endpoint(Packet& packet, Cluster_Endpoint* endpoint);
void node_packet_write_info(Packet& packet, const ServerNodeInfo& info);
bool node_packet_read_info(Packet& packet, ServerNodeInfo* info);
void node_packet_write_members(Packet& packet, const std::vector<ServerNodeInfo>& members);
// Sets the packet's failed flag itself for a count outside 0..4096, before any member is read.
bool node_packet_read_members(Packet& packet, std::vector<ServerNodeInfo>* members);
// A string as the node messages carry it: an s64 byte count (0..4096), then the bytes.
void node_packet_write_string(Packet& packet, std::string_view text);
bool node_packet_read_string(Packet& packet, std::string* text);

// This node first (when it has an id), then every named, non-stale record with an advertised
// host, in record order.
std::vector<ServerNodeInfo> server_node_collect_membership();

// HELLO and MEMBERSHIP go out only in cluster mode; HEARTBEAT only to a connected record.
void server_node_send_hello(Socket_Peer* peer);
void server_node_send_membership(Socket_Peer* peer);
void server_node_send_heartbeat(ServerNode* node);
// The sender's fresh lock-step marks (its current tick and applied finance high-water), sent on
// every accepted HELLO so lock-step resumes from them.
bool server_node_send_simulation_tick_complete(ServerNode* node);

// The simulation worker count a HELLO announces: the unit worker group's, at least 1.
s32 server_node_simulation_worker_count();

// Every event of the node host: attach and greet on CONNECT, forget on DISCONNECT, check the
// sender and dispatch on RECEIVE. A received message is released here in every case.
void server_node_process_event(Socket_Event* event);
// A node call from a record that is missing or stale is dropped with a warning; otherwise the
// generated dispatcher runs it with the record as its sender.
void server_node_handle_rpc(ServerNode* node, Packet& packet);
