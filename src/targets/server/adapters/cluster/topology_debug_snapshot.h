#pragma once
// The picture of the stored unit placement that clients draw in their topology overlay
// (TOPOLOGY_SNAPSHOT): sent to a player whose login completes and to every logged-in player
// when the placement changes. It is read from the store, never from this node's memory, so
// every node sends the same bytes for the same topology revision.
// State: main thread only; the store reads are synchronous (behind a barrier while the
// pipelined writer runs) and pause the frame.
#include "networking/packet/packet.h"

struct Socket_Peer;

struct Topology_Debug_Snapshot {
  Packet packet;    // type byte, revision, count and the placements (frame storage)
  bool ok = false;  // false: no message (nothing to send)
};

// Nothing without a store, while no player is logged in, when a read fails, when the topology
// changed between the two revision reads, or when any placement is unfit for the message.
Topology_Debug_Snapshot server_make_topology_debug_snapshot();
// To one client; nothing without a peer.
void server_send_topology_debug_snapshot(Socket_Peer* peer);
// To every logged-in player of this node, after a placement finishes or a split is requested.
void server_broadcast_topology_debug_snapshot();
