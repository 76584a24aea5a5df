#pragma once
// The node transport's senders: one packet to one peer node, or to every live peer. The node
// calls and discovery send through these.
// State: main thread only.
#include "networking/packet/packet.h"

struct ServerNode;

// Sends the packet (reliable, channel 0) when the record has a peer and is connected; true only
// when the transport took it.
bool server_node_send_packet(ServerNode* node, const Packet& packet);
// Sends the packet to every record that is connected, not stale and has a peer, in record order.
void node_packet_broadcast(const Packet& packet);
