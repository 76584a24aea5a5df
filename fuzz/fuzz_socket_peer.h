#pragma once
// The transport's peer queries and sends for the targets that run the session dispatcher without
// a transport (each includes this once): one loopback peer, every send taken, nothing closed.
#include <string>
#include <string_view>

#include "engine/socket/socket.h"
#include "networking/packet_diagnostics.h"

std::string_view socket_peer_ip(const Socket_Peer*) { return "127.0.0.1"; }
u16 socket_peer_port(const Socket_Peer*) { return 1; }
std::string_view socket_peer_state_name(Socket_Peer_State) { return "CONNECTED"; }
u32 socket_peer_outgoing_id(const Socket_Peer*) { return 0; }
u32 socket_peer_incoming_id(const Socket_Peer*) { return 0; }
u32 socket_peer_connect_id(const Socket_Peer*) { return 0; }
bool socket_peer_send(Socket_Peer*, u8, const void*, s64, Socket_Delivery) { return true; }
void socket_peer_disconnect(Socket_Peer*, u32) {}
void socket_peer_disconnect_now(Socket_Peer*, u32) {}
s64 socket_peer_queued_reliable_bytes(const Socket_Peer*) { return 0; }
bool socket_failure_should_log(u64 count) { return count <= 3 || (count & (count - 1)) == 0; }
std::string log_peer_string(const Packet_Peer_Info*) { return "fuzz"; }
