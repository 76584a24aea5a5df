#pragma once
// Where a camera move goes: a camera goes to the node owning its chunk. State: main thread only.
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
// moves to the node owning the camera's chunk by hand-off; neither when no node can take it.
// A peer with a hand-off under way reports it started again and nothing more happens.
// Defined with the hand-off (cluster/client_handoff.cpp).
Client_Route server_route_client_to_camera_owner(Socket_Peer* peer, const Player* player, vec2 camera_pos);
