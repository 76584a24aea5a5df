#pragma once
// Where the calls that name an area or move the camera go. On a node that runs alone every
// chunk is this node's: an area command is cut along this node's simulation units and queued
// here, and a camera is served here while the node may serve players. State: main thread only.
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
// moves to another one; neither when no node can take it.
Client_Route server_route_client_to_camera_owner(Socket_Peer* peer, const Player* player, vec2 camera_pos);
