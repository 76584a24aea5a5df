#pragma once
// Where a camera move goes. On a node that runs alone every chunk is this node's: a camera is
// served here while the node may serve players. State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct Player;
struct Socket_Peer;

struct Client_Route {
  bool serve_locally = false;
  bool handoff_started = false;
};
// Whether the client whose camera is at `camera_pos` (world pixels) stays on this node, or
// moves to another one; neither when no node can take it.
Client_Route server_route_client_to_camera_owner(Socket_Peer* peer, const Player* player, vec2 camera_pos);
