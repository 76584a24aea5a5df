#pragma once
// The transport socket layer: hosts, peers and events over ENet, every connection encrypted.
// State: main thread only. Hosts, peers, event queues and counters carry no locks; one thread
// creates, services and destroys every host. A host may be lent to another thread between calls
// (the lender waits until it is handed back before it touches the host or its peers again).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

enum class Socket_Event_Type : u8 { NONE = 0, CONNECT = 1, DISCONNECT = 2, RECEIVE = 3 };
enum class Socket_Delivery : u8 { UNRELIABLE_SEQUENCED = 0, RELIABLE = 1, UNSEQUENCED = 2 };
enum class Socket_Peer_State : u8 { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3 };
enum class NETWORK_TRANSPORT_TYPE : u8 { ENET = 0, GAME_NETWORKING_SOCKETS = 1 };

constexpr NETWORK_TRANSPORT_TYPE SOCKET_TRANSPORT = NETWORK_TRANSPORT_TYPE::ENET;
constexpr s64 SOCKET_MAX_MESSAGE_BYTES = 524288;  // the caller's payload; sealing adds its own bytes
constexpr s64 SOCKET_MAX_CHANNELS = 256;
// The most peers one host may be created for: the transport numbers at most 4095 peers and keeps
// a few slots beyond the limit to refuse the connections over it.
constexpr s64 SOCKET_HOST_MAX_PEERS = 4087;

std::string_view socket_event_type_name(Socket_Event_Type type);
std::string_view socket_delivery_name(Socket_Delivery delivery);
std::string_view socket_peer_state_name(Socket_Peer_State state);
void format_arg(std::string& out, Socket_Event_Type v);
void format_arg(std::string& out, Socket_Delivery v);
void format_arg(std::string& out, Socket_Peer_State v);

struct Socket_Traffic_Stats {
  u64 packets_received = 0;
  u64 bytes_received = 0;
  u64 packets_sent = 0;
  u64 bytes_sent = 0;
  u64 send_failures = 0;
};

struct Socket_Host_Stats {
  Socket_Traffic_Stats traffic;  // totals over the host's peers
  u64 connect_events = 0;
  u64 disconnect_events = 0;
  u64 service_failures = 0;
};

struct Socket_Address {
  std::string host;  // a literal IPv4 address or a name to resolve
  u16 port = 0;
};

struct ENet_Host_Backend;
struct ENet_Peer_Backend;
struct Socket_Host;

struct Socket_Peer {
  ENet_Peer_Backend* backend = nullptr;
  Socket_Host* host = nullptr;
  void* data = nullptr;  // the caller's; never touched here
  Socket_Peer_State state = Socket_Peer_State::DISCONNECTED;
  Socket_Traffic_Stats stats;
};

// A host's live peer records. A record stays valid until the host's next service call after the
// caller has seen its DISCONNECT event (or after socket_peer_disconnect_now); then it is freed.
struct Socket_Host {
  ENet_Host_Backend* backend = nullptr;
  std::vector<Socket_Peer*> peers;
  Socket_Host_Stats stats;
};

struct Socket_Packet {
  void* backend = nullptr;  // the library's received packet
  const u8* data = nullptr;
  s64 size = 0;
};

struct Socket_Event {
  Socket_Event_Type type = Socket_Event_Type::NONE;
  Socket_Peer* peer = nullptr;
  u8 channel_id = 0;  // the lane of a RECEIVE
  u32 data = 0;       // the application code of a DISCONNECT
  Socket_Packet packet;
};

struct Socket_Peer_Metrics {
  bool available = false;
  u32 round_trip_time_ms = 0;
  u32 round_trip_time_variance_ms = 0;
  f64 packet_loss_percent = 0;
  f64 incoming_packets_per_second = 0;
  f64 incoming_bytes_per_second = 0;
  f64 outgoing_packets_per_second = 0;
  f64 outgoing_bytes_per_second = 0;
  s64 send_rate_bytes_per_second = 0;
  s64 pending_unreliable_bytes = 0;
  s64 pending_reliable_bytes = 0;
  s64 sent_unacked_reliable_bytes = 0;
};

bool socket_initialize();
void socket_shutdown();

// On failure (nullptr) errno holds the reason: the system's for the socket and its bind
// (EADDRINUSE for a port in use), EINVAL for bad arguments, ENOMEM when memory ran out.
Socket_Host* socket_host_create_server(u16 port, s64 peer_count, s64 channel_count, u32 incoming_bandwidth,
                                       u32 outgoing_bandwidth);
// A listening host bound to one literal IPv4 address instead of every address, so servers on
// one machine can each hold the same port on their own loopback address. EINVAL when the text
// is no literal address; the bind's errno otherwise.
Socket_Host* socket_host_create_server_at(std::string_view host, u16 port, s64 peer_count, s64 channel_count);
Socket_Host* socket_host_create_client(s64 peer_count, s64 channel_count, u32 incoming_bandwidth,
                                       u32 outgoing_bandwidth);
// A client host whose connections leave from the given local IPv4 address (any free port), so
// one machine can stand in for clients at many loopback addresses; EINVAL when the text is no
// address.
Socket_Host* socket_host_create_client_at(std::string_view local_host, s64 peer_count, s64 channel_count);
void socket_host_destroy(Socket_Host* host);
// A process-wide check of every datagram's sender, on every host, before the transport reads
// it: false drops the datagram as if it was lost. Null (the default) keeps everything. The
// server's fault injection sets it; it runs on the thread that services the host.
using Socket_Receive_Filter = bool (*)(u32 ipv4_network_order);
void socket_set_receive_filter(Socket_Receive_Filter filter);
Socket_Peer* socket_host_connect(Socket_Host* host, const Socket_Address& address, s64 channel_count, u32 data);
// 1: an event was returned; 0: none within timeout_ms (timeout_ms + 1 passes, 1 ms sleep
// between them; 0 never sleeps); -1: failure or a missing host or event.
s32 socket_host_service(Socket_Host* host, Socket_Event* event, u32 timeout_ms);
// The transport's own work alone, without waiting: what is queued is sent, datagrams are read,
// acknowledged and answered (pings, resends, time-outs), and what they bring stays with the
// transport for the next socket_host_service, which hands out its events. Keeps a connection's
// round trip short while the owner is busy elsewhere. False on a failure or a missing host.
bool socket_host_service_transport(Socket_Host* host);
bool socket_peer_send(Socket_Peer* peer, u8 channel, const void* data, s64 size, Socket_Delivery delivery);
void socket_host_flush(Socket_Host* host);
void socket_peer_disconnect(Socket_Peer* peer, u32 data);
void socket_peer_disconnect_now(Socket_Peer* peer, u32 data);
void socket_peer_reset(Socket_Peer* peer);
void socket_packet_destroy(Socket_Packet* packet);

bool socket_address_set_host(Socket_Address* address, std::string_view host);
std::string_view socket_peer_ip(const Socket_Peer* peer);  // temporary storage
u16 socket_peer_port(const Socket_Peer* peer);
u32 socket_peer_connect_id(const Socket_Peer* peer);
u32 socket_peer_outgoing_id(const Socket_Peer* peer);
u32 socket_peer_incoming_id(const Socket_Peer* peer);
Socket_Peer_Metrics socket_peer_metrics(const Socket_Peer* peer);
// The sealed reliable bytes the transport still holds for the peer: queued and not sent, plus sent
// and not acknowledged. A far side that stops reading stops acknowledging, so this only grows.
// 0 for no peer or a closed connection. Walks the peer's outgoing queue.
s64 socket_peer_queued_reliable_bytes(const Socket_Peer* peer);

void socket_record_connect(Socket_Peer* peer);
void socket_record_disconnect(Socket_Peer* peer);
void socket_record_receive(Socket_Peer* peer, s64 size);
void socket_record_send(Socket_Peer* peer, s64 size, bool sent);
void socket_record_service_failure(Socket_Host* host);
bool socket_failure_should_log(u64 count);

// The disconnect code as text for logs: "QRL:" and eight lower-case hexadecimal digits.
constexpr std::string_view SOCKET_DISCONNECT_PREFIX = "QRL:";
std::string socket_disconnect_debug_string(u32 code);
// "QRL:" and eight hexadecimal digits (either case) give their value; anything else gives 0.
u32 socket_disconnect_data_from_debug(std::string_view text);

// Server identity: a long-term signing key pair. A server host with an identity signs each
// connection's key exchange; a client host with a pinned key accepts only that server.
constexpr s64 SOCKET_PUBLIC_KEY_BYTES = 32;
constexpr s64 SOCKET_IDENTITY_SEED_BYTES = 32;
struct Socket_Identity {
  u8 public_key[32];
  u8 secret_key[64];
};
// From a 64-digit hexadecimal seed (the operator's setting); false for malformed text.
bool socket_identity_from_seed_hex(std::string_view seed_hex, Socket_Identity* identity);
bool socket_public_key_from_hex(std::string_view hex, u8 out[32]);
std::string socket_public_key_hex(const u8 key[32]);
bool socket_host_set_identity(Socket_Host* host, const Socket_Identity& identity);
bool socket_host_pin_server_key(Socket_Host* host, const u8 public_key[32]);

// Cluster secret: hosts of one cluster share it, and a host that has it accepts only peers that
// prove it in the key exchange (each side a keyed proof over both ephemeral keys and both fresh
// nonces); the session keys are then bound to it as well. CONNECT comes only after the peer's
// proof verified. Set it before the host connects or accepts anything; the host keeps keys
// derived from it in guarded memory, never the bytes themselves. False for a missing host or
// fewer than SOCKET_CLUSTER_SECRET_MIN_BYTES.
constexpr s64 SOCKET_CLUSTER_SECRET_MIN_BYTES = 32;
bool socket_host_set_cluster_secret(Socket_Host* host, const u8* secret, s64 size);
// Why a host with a cluster secret refused a peer: it sent a hello or FINISH without a proof,
// its proof (or a message sealed under keys bound to the secret) did not verify, or it did not
// finish the exchange in time. Each refusal is logged as "node.auth failed peer=(<ip>:<port>)
// reason=<name>." and counted process-wide.
enum class Socket_Cluster_Auth_Failure : u8 { MISSING_PROOF = 0, BAD_PROOF = 1, TIMEOUT = 2, COUNT = 3 };
std::string_view socket_cluster_auth_failure_name(Socket_Cluster_Auth_Failure reason);
u64 socket_cluster_auth_failures(Socket_Cluster_Auth_Failure reason);
// How long a connection may take over its key exchange (default 5000 ms); shorter for tests.
void socket_host_set_key_exchange_timeout_ms(Socket_Host* host, u32 timeout_ms);
// How long the host's connections survive unacknowledged traffic before the transport ends them
// (at least minimum_ms, at most maximum_ms); by default about 5 s. Applies to connections made
// after the call.
void socket_host_set_peer_timeout_ms(Socket_Host* host, u32 minimum_ms, u32 maximum_ms);
