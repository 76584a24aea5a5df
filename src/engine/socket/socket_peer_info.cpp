// Names, disconnect-code text, addresses, peer facts and the server identity settings of the
// socket layer. State: none of its own (peer and host reads are main thread only).
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <cstring>

#include "engine/memory.h"
#include "engine/socket/socket_enet.h"

std::string_view socket_event_type_name(Socket_Event_Type type) {
  switch (type) {
    case Socket_Event_Type::NONE: return "NONE";
    case Socket_Event_Type::CONNECT: return "CONNECT";
    case Socket_Event_Type::DISCONNECT: return "DISCONNECT";
    case Socket_Event_Type::RECEIVE: return "RECEIVE";
  }
  return "(enum out of range)";
}

std::string_view socket_delivery_name(Socket_Delivery delivery) {
  switch (delivery) {
    case Socket_Delivery::UNRELIABLE_SEQUENCED: return "UNRELIABLE_SEQUENCED";
    case Socket_Delivery::RELIABLE: return "RELIABLE";
    case Socket_Delivery::UNSEQUENCED: return "UNSEQUENCED";
  }
  return "(enum out of range)";
}

std::string_view socket_peer_state_name(Socket_Peer_State state) {
  switch (state) {
    case Socket_Peer_State::DISCONNECTED: return "DISCONNECTED";
    case Socket_Peer_State::CONNECTING: return "CONNECTING";
    case Socket_Peer_State::CONNECTED: return "CONNECTED";
    case Socket_Peer_State::DISCONNECTING: return "DISCONNECTING";
  }
  return "(enum out of range)";
}

void format_arg(std::string& out, Socket_Event_Type v) { out.append(socket_event_type_name(v)); }
void format_arg(std::string& out, Socket_Delivery v) { out.append(socket_delivery_name(v)); }
void format_arg(std::string& out, Socket_Peer_State v) { out.append(socket_peer_state_name(v)); }

std::string socket_disconnect_debug_string(u32 code) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(SOCKET_DISCONNECT_PREFIX);
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(code >> shift) & 0xF]);
  return text;
}

u32 socket_disconnect_data_from_debug(std::string_view text) {
  if (text.size() < SOCKET_DISCONNECT_PREFIX.size() + 8 || !text.starts_with(SOCKET_DISCONNECT_PREFIX)) return 0;
  u32 code = 0;
  for (char c : text.substr(SOCKET_DISCONNECT_PREFIX.size(), 8)) {
    u32 digit;
    if (c >= '0' && c <= '9') digit = static_cast<u32>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<u32>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<u32>(c - 'A' + 10);
    else return 0;
    code = (code << 4) | digit;
  }
  return code;
}

// ENet speaks IPv4 only: a literal dotted address, or the first IPv4 result of resolving a name.
bool socket_enet_parse_address(std::string_view host, u16 port, ENetAddress* out) {
  if (host.empty()) return false;
  std::string text(host);
  in_addr literal;
  if (inet_pton(AF_INET, text.c_str(), &literal) == 1) {
    out->host = literal.s_addr;
    out->port = port;
    return true;
  }
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* results = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &results) != 0 || !results) return false;
  bool found = false;
  for (addrinfo* r = results; r && !found; r = r->ai_next) {
    char numeric[NI_MAXHOST];
    if (getnameinfo(r->ai_addr, r->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (inet_pton(AF_INET, numeric, &literal) != 1) continue;
    out->host = literal.s_addr;
    out->port = port;
    found = true;
  }
  freeaddrinfo(results);
  return found;
}

bool socket_address_set_host(Socket_Address* address, std::string_view host) {
  ENetAddress resolved;
  if (!address || !socket_enet_parse_address(host, address->port, &resolved)) return false;
  address->host = std::string(host);
  return true;
}

std::string_view socket_peer_ip(const Socket_Peer* peer) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  if (!pb) return {};
  char text[INET_ADDRSTRLEN] = {};
  in_addr address;
  address.s_addr = pb->remote_address.host;
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return {};
  return temporary_copy(text);
}

u16 socket_peer_port(const Socket_Peer* peer) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  return pb ? pb->remote_address.port : 0;
}

u32 socket_peer_connect_id(const Socket_Peer* peer) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  return pb ? pb->connection_id : 0;
}

u32 socket_peer_outgoing_id(const Socket_Peer* peer) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  return pb ? pb->outgoing_peer_id : 0;
}

u32 socket_peer_incoming_id(const Socket_Peer* peer) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  return pb ? pb->incoming_peer_id : 0;
}

namespace {
struct Outgoing_Bytes {
  s64 reliable = 0;
  s64 unreliable = 0;
};

// ENet holds what it has not put on the wire yet, reliable and not, on one list; a command the far
// side must acknowledge is reliable (a message, or a fragment of one), and its fragment length is
// its share of the sealed payload. Control commands (pings, acknowledgements) carry no payload.
Outgoing_Bytes enet_outgoing_bytes(ENetPeer* enet) {
  Outgoing_Bytes bytes;
  ENetList* list = &enet->outgoingCommands;
  for (ENetListIterator at = enet_list_begin(list); at != enet_list_end(list); at = enet_list_next(at)) {
    const ENetOutgoingCommand* command = reinterpret_cast<const ENetOutgoingCommand*>(at);
    if (command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) bytes.reliable += command->fragmentLength;
    else bytes.unreliable += command->fragmentLength;
  }
  return bytes;
}
}  // namespace

// ENet reports its smoothed round trip, its variance, reliable-packet loss, the reliable bytes in
// flight and (from its outgoing list) the bytes not sent yet; it keeps no rates, so those stay 0.
Socket_Peer_Metrics socket_peer_metrics(const Socket_Peer* peer) {
  Socket_Peer_Metrics m;
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  if (!pb || !pb->enet) return m;
  ENetPeer* enet = pb->enet;
  m.available = true;
  m.round_trip_time_ms = enet->roundTripTime;
  m.round_trip_time_variance_ms = enet->roundTripTimeVariance;
  m.packet_loss_percent = static_cast<f64>(enet->packetLoss) * 100.0 / static_cast<f64>(ENET_PEER_PACKET_LOSS_SCALE);
  const Outgoing_Bytes outgoing = enet_outgoing_bytes(enet);
  m.pending_reliable_bytes = outgoing.reliable;
  m.pending_unreliable_bytes = outgoing.unreliable;
  m.sent_unacked_reliable_bytes = enet->reliableDataInTransit;
  return m;
}

// Every reliable byte ENet still owes the far side: queued and not sent, plus sent and not yet
// acknowledged. ENet moves a timed-out command back to the queue and out of the in-flight sum, so
// no byte counts twice. (ENet's totalWaitingData counts the other direction: received bytes the
// caller has not taken.)
s64 socket_peer_queued_reliable_bytes(const Socket_Peer* peer) {
  const ENet_Peer_Backend* pb = enet_peer_backend(peer);
  if (!pb || !pb->enet) return 0;
  return enet_outgoing_bytes(pb->enet).reliable + static_cast<s64>(pb->enet->reliableDataInTransit);
}

namespace {
bool hex_to_bytes(std::string_view hex, u8* out, size_t bytes) {
  if (hex.size() != bytes * 2) return false;
  size_t written = 0;
  return sodium_hex2bin(out, bytes, hex.data(), hex.size(), nullptr, &written, nullptr) == 0 && written == bytes;
}
}  // namespace

bool socket_identity_from_seed_hex(std::string_view seed_hex, Socket_Identity* identity) {
  u8 seed[SOCKET_IDENTITY_SEED_BYTES];
  bool ok = identity && hex_to_bytes(seed_hex, seed, sizeof seed) &&
            crypto_sign_seed_keypair(identity->public_key, identity->secret_key, seed) == 0;
  sodium_memzero(seed, sizeof seed);
  return ok;
}

bool socket_public_key_from_hex(std::string_view hex, u8 out[32]) { return hex_to_bytes(hex, out, 32); }

std::string socket_public_key_hex(const u8 key[32]) {
  char text[65];
  sodium_bin2hex(text, sizeof text, key, 32);
  return std::string(text, 64);
}

bool socket_host_set_identity(Socket_Host* host, const Socket_Identity& identity) {
  ENet_Host_Backend* hb = enet_host_backend(host);
  if (!hb) return false;
  hb->identity = identity;
  hb->has_identity = true;
  return true;
}

bool socket_host_pin_server_key(Socket_Host* host, const u8 public_key[32]) {
  ENet_Host_Backend* hb = enet_host_backend(host);
  if (!hb || !public_key) return false;
  std::memcpy(hb->pinned_key, public_key, 32);
  hb->has_pinned_key = true;
  return true;
}
