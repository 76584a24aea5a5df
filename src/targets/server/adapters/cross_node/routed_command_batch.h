#pragma once
// Routed commands share barriers of the pipelined writer instead of paying one each. While a
// batch is open, a command whose owner must be read from the store is collected at its origin
// (the tick's client calls), and a forwarded GAME_COMMAND at its receiver (the network phase and
// the lock-step listening). When the batch closes, the origin reads every collected command's
// authority in one statement behind one barrier, and the receiver reads each sender's lease once
// per frame. Each command then goes exactly as it would have gone alone: sent, queued or refused
// (an exchange action's refusal answered to its player, as its call answers a refusal). A
// player's commands keep their order: any other command of that player flushes the batch first.
// Outside an open batch everything is read and routed at once.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct ServerNode;

// A new frame: the senders' leases confirmed in the last one are read again when needed.
void server_begin_routed_command_frame();
// Opens a batch; closing it routes and checks everything collected. Batches nest.
void server_begin_routed_command_batch();
void server_end_routed_command_batch();

// Routes and checks everything collected so far; the batch stays open.
void server_flush_routed_commands();
// The same, only when a collected command belongs to `actor_id`.
void server_flush_routed_commands_of(u64 actor_id);

// Taken into the open batch (true), or false when no batch is open and the caller goes on alone.
bool server_collect_routed_command(const AuthenticatedGameCommand& command, vec2l target, bool has_target);
bool server_collect_node_game_command(ServerNode* node, const RpcNodeGameCommandArgs& args, bool acceptable);
