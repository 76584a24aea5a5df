#pragma once
// The client's way out for a player's actions: a GameCommand becomes the one remote call that
// carries it to the server, and four actions that are not game commands go straight to their
// senders. The client never executes a command itself; results come back as replication and
// result calls. State: main thread only (reads client_session.server_peer).
#include "engine/math.h"
#include "generated/records.h"

// Hands the command to its sender. False when the type is NONE or unknown, or when there is no
// server connection (then nothing is sent or queued). True does not mean the server took it.
bool submit_game_command(const GameCommand* command);

// The runtime action port: direct forwards to one sender each, no checks of their own.
void submit_debug_world_reset();
void submit_debug_world_clock_update(f64 day_seconds, f64 rate_multiplier);
void submit_camera_position_save(vec2 camera_position);
void submit_debug_spawn_quorl(vec2l tile);
