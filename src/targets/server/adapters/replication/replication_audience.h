#pragma once
// The audiences of every packet the server sends to clients: one peer, one player, the
// subscribers of a chunk, one player's interest in a chunk, the subscribers of the creature that
// holds an item, every logged-in player; and the message that closes a chunk's snapshot.
// The subscription records, the relay to other nodes and the players' sessions belong to other
// parts; they are read through `replication_audience_port`, whose defaults serve a lone node
// with no subscriptions yet. State: main thread only.
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

struct Chunk;
struct Packet;
struct Socket_Peer;
struct ClientChunkRelay;  // a subscriber on another node, owned by the relay
struct ServerNode;

struct Replication_Audience_Port {
  // The session peer of a logged-in player of this node; none otherwise.
  Socket_Peer* (*player_session_peer)(u64 player_id);
  // The players holding an ACTIVE subscription to the chunk, for chunks whose authority is this
  // node, in subscription-list order (a player with two such subscriptions is listed twice).
  // None when there are none.
  const std::vector<u64>* (*active_local_subscribers)(chunk_key key);
  // Sends the packet to every ACTIVE remote subscription of the chunk; the deliveries made.
  s64 (*forward_to_remote_subscribers)(chunk_key key, const Packet& packet);
  // The first ACTIVE remote subscription of the player to the chunk (of `source` when given)
  // that takes the packet; false when none does.
  bool (*send_to_remote_interest)(u64 player_id, chunk_key key, const ServerNode* source, const Packet& packet);
  // Wraps the packet for the relay's node; false when refused.
  bool (*relay_send_packet)(const ClientChunkRelay* relay, const Packet& packet);
};
QUORLS_PORT_SLOTS(Replication_Audience_Port, player_session_peer, active_local_subscribers,
                  forward_to_remote_subscribers, send_to_remote_interest, relay_send_packet);
Replication_Audience_Port default_replication_audience_port();
extern Replication_Audience_Port replication_audience_port;

// What the caller of a send sets around it: a snapshot produced for a subscriber on another
// node goes through its relay, and a snapshot in progress learns of any failed send.
struct Replication_Send_Context {
  const ClientChunkRelay* client_chunk_relay = nullptr;
  bool* chunk_snapshot_failed = nullptr;
  // While set, a packet addressed to a peer is kept here instead of sent, so a test can read the
  // bytes a send would carry.
  std::vector<std::vector<u8>>* captured = nullptr;
};
extern Replication_Send_Context replication_send_context;

// Reliable, channel 0. False for no packet, no peer (without a relay) or a refused send.
bool server_send_packet(Socket_Peer* peer, const Packet* packet, u8 channel = 0);
bool packet_send_to_player_id(const Packet& packet, u64 player_id);
// Successful deliveries, local and relayed.
s64 packet_send_to_chunk_subscribers(const Packet& packet, chunk_key key);
bool packet_send_to_player_interest(const Packet& packet, u64 player_id, chunk_key key, const ServerNode* source);
// Only creatures are served: the subscribers of the creature's chunk; false for other owners.
bool packet_send_to_entity_owner_subscribers(const Packet& packet, ItemOwner owner);
// Every logged-in player with a session here, in player-table order; results ignored.
void packet_broadcast(const Packet& packet);
// 9, key.x, key.y, the unit's id, this node's id: 33 + its length bytes. False without a chunk
// or a unit.
bool send_chunk_snapshot_end(const Chunk* chunk, Socket_Peer* peer);

// The chunk of a level-0 tile: an arithmetic shift per axis, so tile -1 is in chunk -1.
inline chunk_key replication_tile_chunk(vec2l tile) { return make_chunk_key(tile.x >> 5, tile.y >> 5); }
