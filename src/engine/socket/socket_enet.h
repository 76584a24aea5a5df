#pragma once
// Library side of the socket layer: the ENet records behind Socket_Host and Socket_Peer and the
// procedures the layer's files share. State: main thread only, like the layer.
#include <enet/enet.h>

#include <deque>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "engine/socket/socket_crypto.h"

// ENet's channel ids are a byte below 255; lane 255 of a 256-lane host rides on channel 254 and
// its true lane travels inside the sealed header.
constexpr s64 ENET_MAX_CHANNELS = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
// ENet slots beyond the peer limit, so a connection over the limit is refused explicitly
// (the far side learns at once) instead of being ignored until it times out.
constexpr s64 ENET_SPARE_PEER_SLOTS = 8;
constexpr u32 ENET_DISCONNECT_REASON = 1000;  // logged as the reason of a close the far side asked for
constexpr u32 ENET_KEY_EXCHANGE_TIMEOUT_MS = 5000;
// Messages failing authentication that a peer may send before it is disconnected.
constexpr u64 ENET_AUTHENTICATION_FAILURE_LIMIT = 4;

// Where a connection stands in the key exchange.
enum class ENet_Exchange : u8 {
  WAITING_FOR_TRANSPORT,  // outgoing, ENet not yet connected
  WAITING_FOR_HELLO,      // our key sent (or about to be), theirs not yet seen
  WAITING_FOR_FINISH,     // server side: keys derived, the client's first sealed message not yet seen
  DONE,
};

struct ENet_Peer_Backend {
  ENetPeer* enet = nullptr;  // nullptr once the ENet connection is gone
  u32 enet_connect_id = 0;   // ENet's id of this connection; guards against ENet reusing the slot
  u32 connection_id = 0;     // our own serial, unique in the process, kept for log lines
  u16 outgoing_peer_id = 0;
  u16 incoming_peer_id = 0;
  ENetAddress remote_address = {};
  s64 channel_count = 0;     // lanes of this connection
  bool outgoing = false;     // we called connect (the client role in the exchange)
  bool connect_queued = false;
  bool disconnect_queued = false;
  bool closed_by_peer = false;  // the far side's sealed close arrived
  bool reclaimable = false;     // the caller is done with the record; freed at the next service
  u32 disconnect_data = 0;
  u32 exchange_started_ms = 0;  // ENet clock when the transport came up
  ENet_Exchange exchange = ENet_Exchange::WAITING_FOR_TRANSPORT;
  Socket_Session session;
  u64 authentication_failures = 0;
  u64 replayed_messages = 0;
  u64 flush_failures = 0;
  s64 index = -1;  // position in the host's peers
};

struct ENet_Queued_Event {
  Socket_Event_Type type = Socket_Event_Type::NONE;
  Socket_Peer* peer = nullptr;
  u8 channel_id = 0;
  u32 data = 0;
  Socket_Packet packet;
};

struct ENet_Host_Backend {
  ENetHost* enet = nullptr;
  bool listening = false;
  s64 peer_limit = 0;
  s64 channel_count = 0;
  std::deque<ENet_Queued_Event> events;  // first in, first out
  Allocator allocator;                    // the host, its backend and its peers are freed with it
  bool has_identity = false;
  Socket_Identity identity = {};
  bool has_pinned_key = false;
  u8 pinned_key[32] = {};
  u64 authentication_failures = 0;
  u64 service_sleeps = 0;  // 1 ms sleeps taken while waiting for events
};

ENet_Peer_Backend* enet_peer_backend(const Socket_Peer* peer);
ENet_Host_Backend* enet_host_backend(const Socket_Host* host);

// Shared between the layer's files.
Socket_Peer* socket_enet_make_peer(Socket_Host* host, ENetPeer* enet, s64 channel_count, bool outgoing);
void socket_enet_queue_event(Socket_Host* host, Socket_Event_Type type, Socket_Peer* peer, u32 data);
void socket_enet_finish_peer(Socket_Peer* peer, u32 data);
void socket_enet_drop_queued_events(Socket_Host* host, Socket_Peer* peer);
void socket_enet_detach(Socket_Peer* peer);
void socket_enet_handle_receive(Socket_Host* host, Socket_Peer* peer, ENetPacket* packet, u8 enet_channel);
void socket_enet_start_exchange(Socket_Peer* peer);
void socket_enet_send_close(Socket_Peer* peer);
bool socket_enet_send_raw(Socket_Peer* peer, u8 enet_channel, const u8* data, s64 size, u32 flags);
bool socket_enet_parse_address(std::string_view host, u16 port, ENetAddress* out);
