// Sending, closing and the traffic counters of the socket layer. Every caller message is sealed
// before it reaches ENet. State: main thread only, through the peer and host it works on.
#include <algorithm>

#include "engine/log/log.h"
#include "engine/socket/socket_enet.h"

namespace {

// Flag 0 is ENet's plain unreliable mode, which still drops late packets by sequence number, so
// UNRELIABLE_SEQUENCED needs no flag of its own.
u32 enet_flags(Socket_Delivery delivery) {
  switch (delivery) {
    case Socket_Delivery::RELIABLE: return ENET_PACKET_FLAG_RELIABLE;
    case Socket_Delivery::UNSEQUENCED: return ENET_PACKET_FLAG_UNSEQUENCED;
    case Socket_Delivery::UNRELIABLE_SEQUENCED: return 0;
  }
  return 0;
}

// Lanes at or above ENET_MAX_CHANNELS - 1 all share ENet's last channel, so they also share its
// ordering.
u8 enet_channel_for_lane(u8 lane) { return static_cast<u8>(std::min<s64>(lane, ENET_MAX_CHANNELS - 1)); }

// Gathers every precondition of a send. The pointer tests stand first because the later ones read
// through pb, hb and peer. A peer that is DISCONNECTING is refused like one not yet connected, and
// an empty message is refused too.
bool send_refused(const Socket_Peer* peer, u8 channel, const void* data, s64 size) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  const ENet_Host_Backend* hb = peer ? enet_host_backend(peer->host) : nullptr;
  return !pb || !hb || !pb->enet || size <= 0 || size > SOCKET_MAX_MESSAGE_BYTES ||
         peer->state != Socket_Peer_State::CONNECTED || !data || channel >= hb->channel_count;
}

}  // namespace

bool socket_enet_send_raw(Socket_Peer* peer, u8 enet_channel, const u8* data, s64 size, u32 flags) {
  ENetPeer* enet = peer->backend->enet;
  if (!enet) return false;
  ENetPacket* packet = enet_packet_create(data, static_cast<size_t>(size), flags);
  if (!packet) return false;
  // ENet takes ownership of the packet only when it accepts it; after a negative result the packet
  // is still ours to free.
  if (enet_peer_send(enet, enet_channel, packet) < 0) {
    enet_packet_destroy(packet);
    return false;
  }
  return true;
}

// Checks the message, seals it straight into an ENet packet and queues that packet. Each outcome
// is recorded once in the traffic counters, except that a null peer has none to update.
bool socket_peer_send(Socket_Peer* peer, u8 channel, const void* data, s64 size, Socket_Delivery delivery) {
  if (send_refused(peer, channel, data, size)) {
    if (peer) socket_record_send(peer, size, false);
    return false;
  }
  ENet_Peer_Backend* pb = peer->backend;
  // Null data makes ENet allocate the buffer without filling it, so the seal can write there
  // without a second copy. The buffer must hold the message plus SOCKET_SEAL_OVERHEAD.
  ENetPacket* packet = enet_packet_create(nullptr, static_cast<size_t>(size + SOCKET_SEAL_OVERHEAD), enet_flags(delivery));
  if (!packet) {
    socket_record_send(peer, size, false);
    log_error(Log_Subsystem::NETWORK, "ENet message allocation failed connection=% channel=% bytes=% failures=%.",
              pb->connection_id, channel, size, peer->stats.send_failures);
    return false;
  }
  Socket_Session& session = pb->session;
  bool reliable = delivery == Socket_Delivery::RELIABLE;
  // A reference, so the increment after a successful send updates the session itself. Reliable
  // messages count per caller channel, unreliable ones share a single counter: two reliable sends
  // and one unreliable on channel 2 raise send_reliable[2] by 2 and send_unreliable by 1.
  u64& counter = reliable ? session.send_reliable[channel] : session.send_unreliable;
  Socket_Sealed_Header header{Socket_Wire_Kind::DATA, channel,
                              reliable ? Socket_Seal_Class::RELIABLE : Socket_Seal_Class::UNRELIABLE, counter};
  socket_seal(session, header, static_cast<const u8*>(data), size, packet->data);
  int result = enet_peer_send(pb->enet, enet_channel_for_lane(channel), packet);
  if (result < 0) {
    // Never queued, so its counter may be used again.
    enet_packet_destroy(packet);
    socket_record_send(peer, size, false);
    if (socket_failure_should_log(peer->stats.send_failures)) {
      log_warning(Log_Subsystem::NETWORK, "ENet send failed connection=% channel=% bytes=% delivery=% result=% failures=%.",
                  pb->connection_id, channel, size, delivery, result, peer->stats.send_failures);
    }
    return false;
  }
  // Must advance before the next seal, or two queued messages would carry the same counter.
  ++counter;
  socket_record_send(peer, size, true);
  return true;
}

void socket_peer_disconnect(Socket_Peer* peer, u32 data) {
  ENet_Peer_Backend* pb = enet_peer_backend(peer);
  if (!pb || !pb->enet || peer->state == Socket_Peer_State::DISCONNECTING) return;
  // Queued before ENet starts disconnecting, because ENet refuses new packets on a peer that is no
  // longer connected.
  socket_enet_send_close(peer);
  pb->disconnect_data = data;
  peer->state = Socket_Peer_State::DISCONNECTING;
  ENetPeer* enet = pb->enet;
  // Lingers until the queued messages are out; the local DISCONNECT follows ENet's.
  enet_peer_disconnect_later(enet, data);
  if (enet->state == ENET_PEER_STATE_DISCONNECTED) {  // ENet was not connected yet: gone at once
    socket_enet_detach(peer);
    socket_enet_finish_peer(peer, data);
  }
}

// Closes without waiting for queued messages to be acknowledged, and also cuts short a peer
// already DISCONNECTING.
void socket_peer_disconnect_now(Socket_Peer* peer, u32 data) {
  ENet_Peer_Backend* pb = enet_peer_backend(peer);
  if (!pb || !pb->enet) return;
  socket_enet_send_close(peer);
  ENetPeer* enet = pb->enet;
  socket_enet_detach(peer);
  // ENet discards the peer's outgoing queue in the immediate disconnect, so without this flush the
  // close message would be lost.
  if (peer->host && peer->host->backend) enet_host_flush(peer->host->backend->enet);  // the close goes out first
  enet_peer_disconnect_now(enet, data);
  peer->state = Socket_Peer_State::DISCONNECTED;
  pb->disconnect_queued = true;  // no DISCONNECT event follows
  socket_session_wipe(&pb->session);
  socket_enet_drop_queued_events(peer->host, peer);
  pb->reclaimable = true;
}

void socket_peer_reset(Socket_Peer* peer) { socket_peer_disconnect_now(peer, 0); }

void socket_packet_destroy(Socket_Packet* packet) {
  if (!packet || !packet->backend) return;
  enet_packet_destroy(static_cast<ENetPacket*>(packet->backend));
  *packet = Socket_Packet{};
}

void socket_record_connect(Socket_Peer* peer) {
  if (peer && peer->host) ++peer->host->stats.connect_events;
}

void socket_record_disconnect(Socket_Peer* peer) {
  if (peer && peer->host) ++peer->host->stats.disconnect_events;
}

void socket_record_receive(Socket_Peer* peer, s64 size) {
  if (!peer) return;
  u64 bytes = size > 0 ? static_cast<u64>(size) : 0;
  ++peer->stats.packets_received;
  peer->stats.bytes_received += bytes;
  if (!peer->host) return;
  ++peer->host->stats.traffic.packets_received;
  peer->host->stats.traffic.bytes_received += bytes;
}

// Updates the peer and, if it has one, its host. A failure adds no bytes; a success adds the
// caller's size, so a 100-byte message counts as 100 without the seal overhead.
void socket_record_send(Socket_Peer* peer, s64 size, bool sent) {
  if (!peer) return;
  Socket_Traffic_Stats* host_stats = peer->host ? &peer->host->stats.traffic : nullptr;
  if (!sent) {
    ++peer->stats.send_failures;
    if (host_stats) ++host_stats->send_failures;
    return;
  }
  u64 bytes = size > 0 ? static_cast<u64>(size) : 0;
  ++peer->stats.packets_sent;
  peer->stats.bytes_sent += bytes;
  if (!host_stats) return;
  ++host_stats->packets_sent;
  host_stats->bytes_sent += bytes;
}

void socket_record_service_failure(Socket_Host* host) {
  if (host) ++host->stats.service_failures;
}

bool socket_failure_should_log(u64 count) { return should_log_repeated_failure(count); }
