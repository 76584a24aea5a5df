#pragma once
// Where a game command runs: on the node that owns the unit holding its target, or on the control
// node for the control commands. Commands are forwarded over the node connection with the owner's
// unit and epoch, this node's topology revision and lease token; every forwarded command is
// checked against the sender's lease and the local units before it is queued, and the outcome
// travels back as COMMAND_RESULT so the player's own node can answer it.
// State: main thread only (command submission, the tick's drain, node-call handling).
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "game/simulation/simulation_ports.h"
#include "generated/records.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"

struct ServerNode;

// The unit holding a creature and its owner's lease, read synchronously.
Server_Unit_Authority server_read_entity_simulation_unit_authority(u64 id);

struct Server_Control_Node {
  std::string id;
  bool ok = false;  // read, resumed and not empty
};
Server_Control_Node server_read_control_node_id();

// The id printed for "from=": the node's id, or "<unknown>".
std::string_view server_node_log_id(const ServerNode* node);
// Makes a forwarded command's actor known here: a player whose account another node made after
// this node read the accounts would otherwise fail every command it sends here.
void server_know_command_actor(u64 actor_id);
// The drain's lease check of a command's source: this node's own lease is known here; any other
// node's is asked of the store.
bool server_command_source_ready(std::string_view node_id, u64 lease_token);

Command_Routing route_simulation_command_for_target(const AuthenticatedGameCommand& command, vec2l target,
                                                    bool has_target);
Command_Routing route_control_command_for_target(const AuthenticatedGameCommand& command);
// What routing does once the target's authority (and a trade run's exchange's) has been read.
Command_Routing server_route_command_by_authority(const AuthenticatedGameCommand& command,
                                                  const Server_Unit_Authority& target_read,
                                                  const Server_Unit_Authority& exchange_read);
// After each drained command: control commands, exchange actions and invalid commands go to
// every live peer as COMMAND_RESULT.
void publish_command_result_for_target(const AuthenticatedGameCommand& command, const AuthoritativeCommandResult& result);

// COMMAND_RESULT with the refusal's values to `node` alone; nothing without a node.
void send_invalid_node_command_result(ServerNode* node, u64 request_id, GameCommandType command_type, u64 actor_id,
                                      vec2l exchange_pos, u64 exchange_id);

void server_receive_node_game_command(const Node_Call_Context& context, const RpcNodeGameCommandArgs& args);
// The receiver's checks that need no store, and its ending once the sender's lease is known:
// queued with the sender as source, or dropped and answered with the invalid result.
bool server_node_game_command_acceptable(const RpcNodeGameCommandArgs& args);
void server_finish_node_game_command(ServerNode* node, const RpcNodeGameCommandArgs& args, bool accepted);
void server_receive_node_control_command(const Node_Call_Context& context, const RpcNodeControlCommandArgs& args);
void server_receive_node_command_result(const Node_Call_Context& context, const RpcNodeCommandResultArgs& args);

// Installs the routing, the drain's node fences (this node's id and lease, the sources' leases,
// whether this node may run control commands) and the result broadcast into the command port.
void install_game_command_services();
