#pragma once
// Traffic tracing: a short label for a packet by its leading bytes, the text that describes a
// peer, and the per-packet and per-connection log lines. No state of its own; texts are built
// per call. The transport is not needed here: callers describe the peer with Packet_Peer_Info.
#include <string>
#include <string_view>

#include "engine/base.h"

// What the transport reports about one peer (its address, state and connection ids).
struct Packet_Peer_Info {
  std::string_view ip;     // remote address as text, without port
  u16 port = 0;
  std::string_view state;  // the name of its state: DISCONNECTED, CONNECTING, CONNECTED, DISCONNECTING
  u32 outgoing_id = 0;
  u32 incoming_id = 0;
  u32 connect_id = 0;
};

// "Malformed", "HELLO", "ERROR/%/%", "REPLICATION/%/%", ...; never reads past byte 2 or size.
std::string log_packet_label(const void* data, s64 size);
// "peer=null" without a peer, else "%:% state=% outgoing=% incoming=% connect=%".
std::string log_peer_string(const Packet_Peer_Info* peer);

// One line per packet at very-verbose level while the log file is open (Network section).
void log_packet(std::string_view direction, const Packet_Peer_Info* peer, u8 channel, const void* data, s64 size);
// The client's per-packet line, for the in-game console only, at very-verbose level.
void log_packet_diagnostic(std::string_view direction, u8 channel, const void* data, s64 size);
// A connection event ("CONNECT", "DISCONNECT", ...), logged at every level.
void log_connection(std::string_view event, const Packet_Peer_Info* peer);
