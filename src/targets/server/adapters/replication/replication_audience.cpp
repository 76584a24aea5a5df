// The audiences of client packets (see replication_audience.h). Main thread only.
#include "targets/server/adapters/replication/replication_audience.h"

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/runtime_state.h"

namespace replication_audience {

// The player must both be marked logged in and have a session peer; a session whose player is not
// yet, or no longer, logged in gets null.
Socket_Peer* logged_in_session_peer(u64 player_id) {
  const Player* player = get_player(player_id);
  if (!player || !player->logged_in) return nullptr;
  return server_player_session_peer(player_id);
}
const std::vector<u64>* no_subscribers(chunk_key) { return nullptr; }
s64 no_remote_subscribers(chunk_key, const Packet&) { return 0; }
bool no_remote_interest(u64, chunk_key, const ServerNode*, const Packet&) { return false; }
bool no_relay(const ClientChunkRelay*, const Packet&) { return false; }

// The level is tested first, so the peer description is built only when it will be logged.
void trace_out(Socket_Peer* peer, std::string_view label, u8 channel, const Packet& packet) {
  if (current_thread_log_level() != VERY_VERBOSE) return;
  Packet_Peer_Info info = packet_peer_info(peer);
  log_packet(label, &info, channel, packet.buffer, packet.writehead);
}

// Subtracting 1 flips the lowest set bit and all below it: 8 & 7 is 0, while 6 & 5 leaves 4. Zero
// would pass that test, so it is excluded separately.
bool is_power_of_two(u64 n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace replication_audience

Replication_Audience_Port default_replication_audience_port() {
  using namespace replication_audience;
  // The values fill the port's members by position, so their order must follow the struct's
  // declaration.
  return {logged_in_session_peer, no_subscribers, no_remote_subscribers, no_remote_interest, no_relay};
}
Replication_Audience_Port replication_audience_port = default_replication_audience_port();
QUORLS_REGISTER_PORT(Replication_Audience_Port, replication_audience_port);
// Shared by every send through server_send_packet: what is set here redirects or observes sends
// without the senders knowing. Whoever sets a member must clear it, or later packets take the same
// route.
Replication_Send_Context replication_send_context;

// Picks one destination in a fixed order: the relay, then the capture list, then the transport.
// True means the chosen one accepted the packet, which for a capture is just that its bytes were
// copied.
bool server_send_packet(Socket_Peer* peer, const Packet* packet, u8 channel) {
  if (!packet) return false;
  // Tested before the peer, because a relayed packet does not use one and the caller may pass
  // null.
  if (replication_send_context.client_chunk_relay) {
    bool sent = replication_audience_port.relay_send_packet(replication_send_context.client_chunk_relay, *packet);
    // The flag is raised but never lowered here, so one lost packet among many stays visible to
    // the code that started the snapshot.
    if (!sent && replication_send_context.chunk_snapshot_failed) *replication_send_context.chunk_snapshot_failed = true;
    return sent;
  }
  if (!peer) return false;
  if (replication_send_context.captured) {
    replication_send_context.captured->emplace_back(packet->buffer, packet->buffer + packet->writehead);
    return true;
  }
  replication_audience::trace_out(peer, "OUT", channel, *packet);
  // Every client packet travels reliably on channel 0 (the session transport's only channel).
  bool sent = session_transport.send(peer, packet->buffer, packet->writehead);
  if (!sent) {
    if (replication_send_context.chunk_snapshot_failed) *replication_send_context.chunk_snapshot_failed = true;
    const u64 failures = peer->stats.send_failures;
    // Limits the log for a peer that keeps failing: counts 1 to 4 are reported, then 8, 16, 32 and
    // so on, with silence between.
    if (failures < 4 || replication_audience::is_power_of_two(failures)) {
      log_warning(Log_Subsystem::NETWORK, "transport.send failed t=% frame=% peer=(%) channel=% bytes=% packet=% failures=%.",
                  seconds_since_init(), server_runtime_state.frame, session_peer_text(peer), u32(channel),
                  packet->writehead, log_packet_label(packet->buffer, packet->writehead), failures);
    }
  }
  return sent;
}

bool packet_send_to_player_id(const Packet& packet, u64 player_id) {
  Socket_Peer* peer = replication_audience_port.player_session_peer(player_id);
  return peer ? server_send_packet(peer, &packet, 0) : false;
}

// Counts successful sends, not subscribers, and adds what the relay reports for other nodes.
// Players are taken as listed, so one listed twice is sent the packet twice.
s64 packet_send_to_chunk_subscribers(const Packet& packet, chunk_key key) {
  s64 delivered = 0;
  if (const std::vector<u64>* players = replication_audience_port.active_local_subscribers(key)) {
    for (u64 player : *players) delivered += packet_send_to_player_id(packet, player) ? 1 : 0;
  }
  return delivered + replication_audience_port.forward_to_remote_subscribers(key, packet);
}

// Without a source node the player's session here is tried first, and a missing peer or failed
// send falls through to the remote route. With a source the local session is skipped.
bool packet_send_to_player_interest(const Packet& packet, u64 player_id, chunk_key key, const ServerNode* source) {
  if (!source && packet_send_to_player_id(packet, player_id)) return true;
  return replication_audience_port.send_to_remote_interest(player_id, key, source, packet);
}

// The audience is everyone watching the chunk the owning creature stands in. False covers an owner
// that is not a creature, one that cannot be found, and a packet that reached nobody.
bool packet_send_to_entity_owner_subscribers(const Packet& packet, ItemOwner owner) {
  if (owner.kind != OWNER_KIND::ENTITY) return false;
  const Entity* entity = get_entity_raw(owner.key);
  if (!entity) return false;
  return packet_send_to_chunk_subscribers(packet, world_to_chunk(entity->p)) > 0;
}

// Calls the transport directly, so a capture list does not collect broadcasts either, and a failed
// send neither marks a snapshot failed nor stops the loop.
void packet_broadcast(const Packet& packet) {
  // The relay is never used: a broadcast always reaches this node's own clients.
  for (auto& entry : authoritative_players) {
    if (!entry.value.logged_in) continue;
    Socket_Peer* peer = replication_audience_port.player_session_peer(u64(entry.value.id));
    if (!peer) continue;
    replication_audience::trace_out(peer, "BROADCAST", 0, packet);
    session_transport.send(peer, packet.buffer, packet.writehead);
  }
}

// The chunk form of the server's calls: its subscribers here and through other nodes.
void rpc_server_send_packet_to_chunk(vec2l key, const Packet& packet) {
  packet_send_to_chunk_subscribers(packet, make_chunk_key(key.x, key.y));
}

// The chunk needs its simulation unit because the message carries the unit's id. It leaves through
// server_send_packet like other packets, so an active relay or capture receives it too and a
// failure marks the snapshot.
bool send_chunk_snapshot_end(const Chunk* chunk, Socket_Peer* peer) {
  if (!chunk || !chunk->unit) return false;
  Packet packet;
  packet_write(packet, u8(PACKET_TYPE::CHUNK_SNAPSHOT_END));
  const std::string& node = server_node_id();
  // A node without an id is announced as single-node, so the field is never empty.
  packet_write(packet, ChunkSnapshotEnd{vec2l{chunk->key.x, chunk->key.y}, chunk->unit->id,
                                        string_view_of(node.empty() ? std::string_view("single-node") : std::string_view(node))});
  return server_send_packet(peer, &packet, 0);
}

