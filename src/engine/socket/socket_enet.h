#pragma once
// Library side of the socket layer: the ENet records behind Socket_Host and Socket_Peer and the
// procedures the layer's files share. State: main thread only, like the layer.
#include <enet/enet.h>

#include <deque>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "engine/socket/socket_crypto.h"

// ENet's channel ids are a byte below 255; lane 255 of a 256-lane host rides on channel 254 and
// its true lane travels inside the sealed header.
constexpr s64 ENET_MAX_CHANNELS = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
// ENet slots beyond the peer limit, so a connection over the limit is refused explicitly
// (the far side learns at once) instead of being ignored until it times out.
constexpr s64 ENET_SPARE_PEER_SLOTS = 8;
static_assert(SOCKET_HOST_MAX_PEERS + ENET_SPARE_PEER_SLOTS == ENET_PROTOCOL_MAXIMUM_PEER_ID);
constexpr u32 ENET_DISCONNECT_REASON = 1000;  // logged as the reason of a close the far side asked for
constexpr u32 ENET_KEY_EXCHANGE_TIMEOUT_MS = 5000;
// Caller messages a node peer may send ahead of its FINISH (on other lanes) before it is cut off.
constexpr s64 ENET_NODE_HELD_MESSAGE_LIMIT = 64;
// Messages failing authentication that a peer may send before it is disconnected.
constexpr u64 ENET_AUTHENTICATION_FAILURE_LIMIT = 4;
// The largest datagram payload ENet reassembles: the largest caller message once sealed. A
// fragment announcing a longer message is dropped before ENet allocates for it.
constexpr size_t ENET_MAXIMUM_PACKET_BYTES = static_cast<size_t>(SOCKET_MAX_MESSAGE_BYTES + SOCKET_SEAL_OVERHEAD);
// What one peer may hold in messages being reassembled or not yet taken by the caller; the
// caller drains every frame, so this is room for a few of the largest messages.
constexpr size_t ENET_MAXIMUM_WAITING_BYTES = 4 * ENET_MAXIMUM_PACKET_BYTES;
// Connections from one source address that may be in their handshake (ENet's or our key
// exchange) at once; further connection requests from it are dropped until one finishes or
// times out, so one address cannot hold more than a quarter of the 32 client slots. ENet resends
// a dropped request after 0.5, 1.5 and 3.5 s, so up to 32 players behind one address who all
// connect at once are in within about 3.5 s.
constexpr s64 ENET_UNAUTHENTICATED_PEERS_PER_ADDRESS = 8;
// Refused connections write at most one warning per second per host; the next line says how
// many were held back.
constexpr u32 ENET_REFUSAL_LOG_INTERVAL_MS = 1000;

// Where a connection stands in the key exchange.
enum class ENet_Exchange : u8 {
  WAITING_FOR_TRANSPORT,  // outgoing, ENet not yet connected
  WAITING_FOR_HELLO,      // our key sent (or about to be), theirs not yet seen
  WAITING_FOR_FINISH,     // server side: keys derived, the client's first sealed message (with a cluster
                          // secret: its FINISH and proof) not yet seen
  DONE,
};

struct ENet_Queued_Event {
  Socket_Event_Type type = Socket_Event_Type::NONE;
  Socket_Peer* peer = nullptr;
  u8 channel_id = 0;
  u32 data = 0;
  Socket_Packet packet;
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
  // Node exchange, server side: sealed caller messages that arrived (on another lane) before
  // the client's proof; announced right after the CONNECT.
  std::vector<ENet_Queued_Event> held;
  u64 flush_failures = 0;
  s64 index = -1;  // position in the host's peers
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
  u8 ciphers = 0;  // what its connections may seal with: the process's choice at start-up
  bool has_pinned_key = false;
  u8 pinned_key[32] = {};
  Socket_Node_Keys* node_keys = nullptr;  // sodium_malloc'd; set only with a cluster secret
  u32 key_exchange_timeout_ms = ENET_KEY_EXCHANGE_TIMEOUT_MS;
  u32 peer_timeout_minimum_ms = 0;  // 0: the transport's own peer timeouts
  u32 peer_timeout_maximum_ms = 0;
  u64 authentication_failures = 0;
  u64 service_sleeps = 0;  // 1 ms sleeps taken while waiting for events
  u32 refusal_logged_ms = 0;     // ENet clock of the last refusal line
  bool refusal_logged = false;
  u64 refusals_unlogged = 0;     // refusals since the last line
};

// A refused connection's warning is written when the host's last one is a second old; returns
// true then, with *suppressed set to the refusals held back since.
bool socket_enet_refusal_should_log(ENet_Host_Backend* host, u32 now_ms, u64* suppressed);
// True when the datagram is a connection request (ENet addresses it to no peer yet).
bool socket_enet_is_connection_request(const u8* data, size_t size);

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
void socket_enet_count_cluster_auth_failure(Socket_Cluster_Auth_Failure reason);
void socket_enet_release_held(Socket_Peer* peer);
bool socket_enet_parse_address(std::string_view host, u16 port, ENetAddress* out);
