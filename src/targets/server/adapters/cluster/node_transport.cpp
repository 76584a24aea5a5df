// The node transport's senders (see node_transport.h): no node host yet, so nothing is sent.
// State: main thread only.
#include "targets/server/adapters/cluster/node_transport.h"

bool server_node_send_packet(ServerNode* /*node*/, const Packet& /*packet*/) { return false; }

void node_packet_broadcast(const Packet& /*packet*/) {}
