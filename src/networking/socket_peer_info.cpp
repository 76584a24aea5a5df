/*
 * Copies a transport peer's address, port, state name and three ids into one record; a null peer
 * gives the record's defaults.
 */
#include "networking/socket_peer_info.h"

#include "engine/socket/socket.h"

Packet_Peer_Info packet_peer_info(const Socket_Peer* peer) {
  Packet_Peer_Info info;
  if (!peer) return info;
  info.ip = socket_peer_ip(peer);
  info.port = socket_peer_port(peer);
  info.state = socket_peer_state_name(peer->state);
  info.outgoing_id = socket_peer_outgoing_id(peer);
  info.incoming_id = socket_peer_incoming_id(peer);
  info.connect_id = socket_peer_connect_id(peer);
  return info;
}
