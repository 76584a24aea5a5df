#pragma once
// One frame's routed commands share one barrier of the pipelined writer on each node. While the
// frame's batch is open (the network phase), a command whose owner must be read from the store
// is collected at the origin, and a forwarded GAME_COMMAND at its receiver; when the batch
// closes, the origin reads every collected command's authority in one statement behind one
// barrier and the receiver reads each sender's lease once. Each command then goes exactly as it
// would have gone alone: sent, queued, or refused (an exchange action's refusal answered to its
// player, as the call would have answered it). A player's commands keep their order: any other
// command of that player flushes the batch first. Outside an open batch (ticks, tests, start-up)
// everything is read and routed at once.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct ServerNode;

// Opens the frame's batch; closing it routes and checks everything collected.
void server_begin_routed_command_batch();
void server_end_routed_command_batch();

// Routes and checks everything collected so far; the batch stays open.
void server_flush_routed_commands();
// The same, only when a collected command belongs to `actor_id`.
void server_flush_routed_commands_of(u64 actor_id);

// Taken into the open batch (true), or false when no batch is open and the caller goes on alone.
bool server_collect_routed_command(const AuthenticatedGameCommand& command, vec2l target, bool has_target);
bool server_collect_node_game_command(ServerNode* node, const RpcNodeGameCommandArgs& args, bool acceptable);
