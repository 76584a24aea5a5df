#pragma once
// Where the calls that name an area or move the camera go. An area command is cut along this
// node's simulation units and queued here; a camera goes to the node owning its chunk.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct Player;
struct Socket_Peer;

// Sow, gather and reap rectangles are cut into one command per simulation unit they cross, and
// only when running units cover every chunk of the rectangle; a stockpile must lie in one chunk
// and is never cut. True when every cut was queued; a refusal is logged here.
bool server_route_area_command(u64 actor_id, GameCommandType command_type, vec2l area_start, vec2l area_end);

struct Client_Route {
  bool serve_locally = false;
  bool handoff_started = false;
};
// Whether the client whose camera is at `camera_pos` (world pixels) stays on this node, or
// moves to the node owning the camera's chunk by hand-off; neither when no node can take it.
// A peer with a hand-off under way reports it started again and nothing more happens.
// Defined with the hand-off (cluster/client_handoff.cpp).
Client_Route server_route_client_to_camera_owner(Socket_Peer* peer, const Player* player, vec2 camera_pos);
