#pragma once
// The chunk relay between nodes. A client's node (the ingress) asks the node that runs a chunk
// (the authority) to stream it; the authority keeps a remote subscription per (ingress, player,
// chunk, token), sends the client's reset, snapshot and snapshot end, then every message for the
// chunk, each wrapped as CLIENT_CHUNK_PACKET; the ingress hands each on to the client unread.
// An ownership change comes back as CLIENT_CHUNK_INVALIDATE and the ingress routes again.
// Every relay message begins with the route header: the type byte, then player (u64), key x and
// y (s64) and token (u64), little-endian. Only nodes holding the cluster secret reach these
// receivers. The ingress records themselves are the chunk subscriptions (chunk_subscription.h).
// State: main thread only (the network phase and call handling).
#include <string>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "game/world/coordinates.h"
#include "generated/records.h"
#include "targets/server/adapters/replication/chunk_subscription.h"

struct Packet;
struct ServerNode;

constexpr s64 CLIENT_CHUNK_ROUTE_HEADER_BYTES = 33;
// The largest client message a relay packet carries.
constexpr s64 CLIENT_CHUNK_PACKET_MAX_BYTES = 1048576;

struct Client_Chunk_Route {
  u64 player = 0;
  chunk_key key{};
  u64 token = 0;
};

// The address of one client on another node, while its messages are produced here.
struct ClientChunkRelay {
  ServerNode* node = nullptr;
  u64 player = 0;
  chunk_key key{};
  u64 token = 0;
};

// Kept by the authority: one client of another node streaming one of this node's chunks.
struct RemoteChunkSubscription {
  ServerNode* source = nullptr;  // the ingress node; node records never move
  u64 player = 0;
  chunk_key key{};
  u64 token = 0;
  Chunk_Subscription_State state = Chunk_Subscription_State::SNAPSHOT_PENDING;
};

// What the relay asks of the rest of the server; tests record the node sends.
struct Client_Chunk_Relay_Port {
  bool (*send_to_node)(ServerNode* node, const Packet& packet);
  // The id of the node that runs the chunk, or empty (unallocated, dormant, or this node cannot
  // vouch for it).
  std::string (*owner_id)(chunk_key key);
};
QUORLS_PORT_SLOTS(Client_Chunk_Relay_Port, send_to_node, owner_id);
Client_Chunk_Relay_Port default_client_chunk_relay_port();
extern Client_Chunk_Relay_Port client_chunk_relay_port;

// Wire format.
void client_chunk_relay_write_route(Packet& packet, NODE_PACKET_TYPE type, u64 player, chunk_key key, u64 token);
// Reads after the type byte; true when the read held and player and token are not 0.
bool client_chunk_relay_read_route(Packet& packet, Client_Chunk_Route* route);
// A header-only message, only to a record with a peer that is connected.
bool client_chunk_relay_send_route(ServerNode* node, NODE_PACKET_TYPE type, u64 player, chunk_key key, u64 token);
// One client message wrapped for the relay's node. False for no relay, node or packet, a size
// outside 1..CLIENT_CHUNK_PACKET_MAX_BYTES, or a refused send.
bool client_chunk_relay_send_packet(const ClientChunkRelay* relay, const Packet* packet);

// Ingress receivers (types 7 and 8), the read head after the type byte.
void client_chunk_relay_receive_packet(ServerNode* source, Packet& packet);
void client_chunk_relay_receive_invalidate(ServerNode* source, Packet& packet);

// Authority receivers (types 5 and 6).
void client_chunk_relay_receive_subscribe(ServerNode* source, Packet& packet);
void client_chunk_relay_receive_unsubscribe(ServerNode* source, Packet& packet);

// Sends the message to every ACTIVE remote subscription of the chunk, in subscription order;
// the number sent. Costs the chunk's remote subscribers, not every subscription.
s64 client_chunk_relay_forward_delta(const Packet& packet, chunk_key key);
// The same by a walk of every remote subscription: the measure the index is judged against.
s64 client_chunk_relay_forward_delta_by_scan(const Packet& packet, chunk_key key);
// The reset, snapshot and end of a pending remote subscription; true when all went and it is
// ACTIVE. False (still pending) when the chunk is not READY in a unit this node runs.
bool client_chunk_relay_publish_remote_snapshot(RemoteChunkSubscription* subscription);
// Every pending remote subscription of the chunk: called when the chunk becomes READY.
void client_chunk_relay_publish_remote_snapshots(chunk_key key);
// Removes the remote subscriptions of source, player and key with that token (any token for 0).
void client_chunk_relay_remove_remote(ServerNode* source, u64 player, chunk_key key, u64 token);

// The once-a-second check (ingress and authority), called every frame.
void client_chunk_relay_update();
// The authority part of the check: every remote subscription stays only while this node runs
// its chunk and its ingress is usable; the others go, with INVALIDATE to a reachable ingress.
void client_chunk_relay_update_remote(bool authority_live);
// A node's connection ended: its streamed chunks wait for routing; its remote subscriptions go.
void client_chunk_relay_node_disconnected(ServerNode* node);
// Empties the remote subscriptions.
void reset_client_chunk_relay();

const std::vector<RemoteChunkSubscription>& remote_chunk_subscriptions();
// The record of (source, player, key), or null.
const RemoteChunkSubscription* client_chunk_relay_remote(const ServerNode* source, u64 player, chunk_key key);

// Fills the relay's slots of the node transport, the chunk subscriptions and the audiences.
void install_client_chunk_relay();
