// Routing of game and control commands across nodes (see command_routing.h).
// State: main thread only.
#include "targets/server/adapters/cross_node/command_routing.h"

#include <cstring>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/commands/command_queue_storage.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/calls/call_results.h"
#include "targets/server/adapters/cross_node/area_command_routing.h"
#include "targets/server/adapters/cross_node/routed_command_batch.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"
#include "targets/server/server_sync_call.h"

namespace command_routing {

// Shifting right by 5 divides by 32 and rounds down, so a chunk is 32 by 32 tiles and negative
// tiles stay in the chunk below zero: tile (70, -1) is in chunk (2, -1), where dividing by 32
// would give (2, 0).
vec2l chunk_of_tile(vec2l tile) { return {tile.x >> 5, tile.y >> 5}; }

// The owner named by a read may take a command: found, named and holding a live lease.
struct Owner_Read {
  u64 unit_id = 0;
  std::string owner_node_id;
  u64 authority_epoch = 0;
  u64 lease_token = 0;
  // Tested before the other fields are relied on: owner_of copies those even from a read that
  // failed or found nothing, so they may be empty.
  bool usable = false;
};

// An owner whose lease has run out is still named in the result, but with usable false, so the
// routing refuses the command instead of sending it to a node that may have stopped.
Owner_Read owner_of(const Server_Unit_Authority& read) {
  return {read.unit_id, read.owner_node_id, read.authority_epoch, read.lease_token,
          read.ok && read.found && !read.owner_node_id.empty() && read.lease_active};
}

// Epoch and lease count as well as unit and node, so two reads made on either side of a change of
// owner do not match: unit 7 at epoch 3 differs from unit 7 at epoch 4. It does not look at
// usable; the caller tests that on both sides first.
bool same_owner(const Owner_Read& a, const Owner_Read& b) {
  return a.unit_id == b.unit_id && a.owner_node_id == b.owner_node_id && a.authority_epoch == b.authority_epoch &&
         a.lease_token == b.lease_token;
}

// The sender's lease as the store sees it; a call without a sending node fails.
bool source_ready(const ServerNode* node, u64 lease_token) {
  if (!node) return false;
  const Store_Answer ready = server_game_node_simulation_ready(node->id, lease_token);
  // A failed read counts as not ready, so a command is refused while the store cannot confirm the
  // sender's lease.
  return ready.ok && ready.value;
}

// The unit may be null, as when the lookup finds none here. The epoch must be equal, not merely
// recent: a command addressed under epoch 4 is refused by a unit now at 5, because it was routed
// by an ownership that has since ended.
bool unit_takes_command(const SimulationUnit* unit, u64 authority_epoch) {
  return unit && simulation_unit_runs(*unit) && unit->authority_epoch == authority_epoch;
}

// Every refusal returns the same false, and the sender learns only INVALID_COMMAND. Nothing here
// reads the store, so it can run at arrival, before the sender's lease is known.
bool game_command_acceptable(const RpcNodeGameCommandArgs& args) {
  const GameCommandType type = args.command.type;
  // The receiver of COMMAND_RESULT ignores request 0, so a command carrying it could never be
  // answered.
  if (args.request_id == 0 || !server_persistence_ready) return false;
  // Area and control commands have routes of their own, and route_simulation_command_for_target
  // hands them back before forwarding, so they do not belong in this call.
  if (type == GameCommandType::NONE || cluster_area_command_supported(type) || game_command_requires_control_node(type)) {
    return false;
  }
  // This test also rules out a null unit, which the chunk checks below depend on.
  const SimulationUnit* unit = get_simulation_unit(args.target_unit_id);
  if (!unit_takes_command(unit, args.authority_epoch)) return false;
  // Sender and receiver must be on the same topology: a command sent at revision 12 is refused by
  // a node at 13, even if this unit did not change between the two.
  if (args.topology_revision != simulation_topology_revision) return false;
  // The target is worked out from the command here, not taken from the sender, and its chunk must
  // lie in the unit the sender named. A target at tile (70, 10) needs chunk (2, 0) in that unit.
  const Authoritative_Command_Target target = authoritative_command_target(args.command);
  if (!target.found || !simulation_unit_contains_chunk(unit, chunk_of_tile(target.tile))) return false;
  // A trade run touches two places, so its exchange must lie in the same unit too. This is the
  // receiving side of the same_owner test made before forwarding.
  if (type == GameCommandType::SEND_TRADE_RUN &&
      !simulation_unit_contains_chunk(unit, chunk_of_tile(args.command.send_trade_run.exchange_pos))) {
    return false;
  }
  return true;
}

// The payload of a control command from its call's fields; every term slot is copied.
GameCommand control_command_from(const RpcNodeControlCommandArgs& args) {
  // Only the member belonging to the type is filled. A type the switch does not list comes back
  // with its type set and the payload at its initial values, so a new control command needs a case
  // here and in send_control_command.
  GameCommand command{};
  command.type = args.command_type;
  switch (args.command_type) {
    case GameCommandType::PROPOSE_PLAYER_CONTRACT: {
      ProposePlayerContractCommand& c = command.propose_player_contract;
      c.liege_id = player_id(args.liege_id);
      c.vassal_id = player_id(args.vassal_id);
      c.supersedes_contract_id = args.supersedes_contract_id;
      c.term_count = args.term_count;
      // The copy below reads as many bytes as the destination holds; if the two arrays ever differ
      // in size, the build stops here.
      static_assert(sizeof(c.terms) == sizeof(args.terms));
      std::memcpy(c.terms, args.terms, sizeof(c.terms));
      break;
    }
    case GameCommandType::ACCEPT_PLAYER_CONTRACT:
      command.accept_player_contract.contract_id = args.contract_id;
      break;
    case GameCommandType::REJECT_PLAYER_CONTRACT:
      command.reject_player_contract.contract_id = args.contract_id;
      break;
    case GameCommandType::BREAK_PLAYER_CONTRACT:
      command.break_player_contract.contract_id = args.contract_id;
      break;
    case GameCommandType::SET_PLAYER_TIMETABLE:
      command.set_player_timetable.timetable = args.timetable;
      break;
    case GameCommandType::APPLY_FOR_LOAN:
      command.apply_for_loan.amount = args.amount;
      command.apply_for_loan.horizon_days = args.horizon_days;
      command.apply_for_loan.installment = args.installment;
      break;
    case GameCommandType::REPAY_LOAN:
      command.repay_loan.loan_id = args.loan_id;
      command.repay_loan.amount = args.amount;
      break;
    default:
      break;
  }
  return command;
}

// The reverse of control_command_from: one call has a field for every control command's data, and
// those the type does not use go out as zero. True means the call was sent, not that the command
// ran.
bool send_control_command(ServerNode* node, const AuthenticatedGameCommand& queued) {
  const GameCommand& c = queued.command;
  s64 amount = 0, horizon_days = 0, installment = 0, term_count = 0;
  u64 loan_id = 0, liege_id = 0, vassal_id = 0, supersedes = 0, contract_id = 0;
  PlayerContractTerm terms[16]{};
  PlayerTimetable timetable{};
  switch (c.type) {
    case GameCommandType::PROPOSE_PLAYER_CONTRACT:
      liege_id = u64(c.propose_player_contract.liege_id);
      vassal_id = u64(c.propose_player_contract.vassal_id);
      supersedes = c.propose_player_contract.supersedes_contract_id;
      term_count = c.propose_player_contract.term_count;
      // Ties the 16 slots above to the command's own array, so the copy can neither run past
      // either one nor leave slots out.
      static_assert(sizeof(terms) == sizeof(c.propose_player_contract.terms));
      std::memcpy(terms, c.propose_player_contract.terms, sizeof(terms));
      break;
    case GameCommandType::ACCEPT_PLAYER_CONTRACT:
      contract_id = c.accept_player_contract.contract_id;
      break;
    case GameCommandType::REJECT_PLAYER_CONTRACT:
      contract_id = c.reject_player_contract.contract_id;
      break;
    case GameCommandType::BREAK_PLAYER_CONTRACT:
      contract_id = c.break_player_contract.contract_id;
      break;
    case GameCommandType::SET_PLAYER_TIMETABLE:
      timetable = c.set_player_timetable.timetable;
      break;
    case GameCommandType::APPLY_FOR_LOAN:
      amount = c.apply_for_loan.amount;
      horizon_days = c.apply_for_loan.horizon_days;
      installment = c.apply_for_loan.installment;
      break;
    case GameCommandType::REPAY_LOAN:
      loan_id = c.repay_loan.loan_id;
      amount = c.repay_loan.amount;
      break;
    default:
      break;
  }
  // The request id goes unchanged, so the outcome can be matched when it returns. This node's
  // lease token goes along because the receiver checks it in source_ready before queueing.
  return send_node_rpc_control_command(node, queued.request_id, queued.actor_id, c.type, amount, horizon_days,
                                       installment, loan_id, liege_id, vassal_id, supersedes, term_count, terms,
                                       contract_id, timetable, server_game_node_lease_token);
}

}  // namespace command_routing

// The view points into the node's own id, so it is for immediate use, such as a log line, and must
// not be kept after the node or its id changes.
std::string_view server_node_log_id(const ServerNode* node) {
  return node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
}

bool server_command_source_ready(std::string_view node_id, u64 lease_token) {
  // This node's own commands skip the store: its lease is known here.
  if (node_id == server_node_id()) {
    // The token must be that of the lease held now: a command stamped with lease 5 is refused once
    // this node holds lease 6, even though the node is the same.
    return lease_token == server_game_node_lease_token && server_game_node_lease_allows_simulation();
  }
  const Store_Answer ready = server_game_node_simulation_ready(node_id, lease_token);
  return ready.ok && ready.value;
}

// On failure the result has ok false, which owner_of turns into an unusable owner. A failure is
// logged only when the read gave an error text.
Server_Unit_Authority server_read_entity_simulation_unit_authority(u64 id) {
  std::string error;
  Server_Unit_Authority out = server_read_unit_authority_row("entity command authority read", [&] {
    return db_read_entity_simulation_unit_authority(server_database, id);
  }, error);
  if (!out.ok && !error.empty()) log_error(Log_Subsystem::DATABASE, "Entity command authority read failed id=%: %", id, error);
  return out;
}

Server_Control_Node server_read_control_node_id() {
  Db_Result<std::string> read;
  std::string error;
  const bool done =
      server_sync_call("control command route", error, [&] { read = db_read_control_node_id(server_database); });
  Server_Control_Node out;
  // A call that did not finish, a failed query and an empty name all end with ok false. Both
  // callers then refuse the command and do not take this node for the control node.
  if (!done || !read.ok || read.value.empty()) return out;
  out.id = std::move(read.value);
  out.ok = true;
  return out;
}

// An empty result hands the command back to the caller. Otherwise the first value says routing
// took charge, and the second whether the command was queued, sent or held in the batch; {true,
// false} is a refusal.
Command_Routing route_simulation_command_for_target(const AuthenticatedGameCommand& command, vec2l target,
                                                    bool has_target) {
  using namespace command_routing;
  const GameCommandType type = command.command.type;
  if (cluster_area_command_supported(type) || game_command_requires_control_node(type)) return {};
  // Without a tile, only a command located by its creature can be routed; the others go back to
  // the caller.
  if (!has_target) {
    if (!game_command_is_located_by_creature(type)) return {};
    // A creature a running unit here holds is this node's: its row may not be written yet, and
    // a cart deployed a frame ago can already be sent on a run.
    const Command_Routing local = queue_for_local_creature_holder(command);
    // A local holder that took the command settles it, even when it refused. Only when no unit
    // here holds the creature does the store decide.
    if (local.took_charge) return local;
  }
  // Within a frame's batch the store reads wait for the batch's one barrier.
  if (server_collect_routed_command(command, target, has_target)) return {true, true};
  // The owner is found by the target's chunk, or by the creature's unit when there is no tile. A
  // target at tile (70, 10) asks who owns chunk (2, 0).
  const Server_Unit_Authority owner =
      has_target ? server_read_simulation_unit_authority(chunk_of_tile(target))
                 : server_read_entity_simulation_unit_authority(game_command_creature_id(command.command));
  // Refusing here saves the second store read that a trade run would otherwise make.
  if (!owner_of(owner).usable) return {true, false};
  // Left at its defaults for other commands; server_route_command_by_authority looks at it only
  // for a trade run.
  Server_Unit_Authority exchange;
  if (type == GameCommandType::SEND_TRADE_RUN) {
    exchange = server_read_simulation_unit_authority(chunk_of_tile(command.command.send_trade_run.exchange_pos));
  }
  return server_route_command_by_authority(command, owner, exchange);
}

// Every path takes charge of the command, so one whose owner is unusable is refused and never
// falls back to running on this node. A usable owner means either the local queue or one forwarded
// call.
Command_Routing server_route_command_by_authority(const AuthenticatedGameCommand& command,
                                                  const Server_Unit_Authority& target_read,
                                                  const Server_Unit_Authority& exchange_read) {
  using namespace command_routing;
  const GameCommandType type = command.command.type;
  const Owner_Read owner = owner_of(target_read);
  if (!owner.usable) return {true, false};
  if (type == GameCommandType::SEND_TRADE_RUN) {
    // A trade run is routed only when its cart and its exchange lie in one unit.
    const Owner_Read exchange = owner_of(exchange_read);
    if (!exchange.usable || !same_owner(owner, exchange)) return {true, false};
  }
  if (owner.owner_node_id == server_node_id()) {
    const SimulationUnit* unit = get_simulation_unit(owner.unit_id);
    // The store may name this node while the unit is not running here or is at another epoch; the
    // command is then refused, not queued for a unit that cannot take it.
    if (!unit_takes_command(unit, owner.authority_epoch)) return {true, false};
    // The empty source and lease token 0 mark a command given on this node.
    // publish_command_result_for_target relies on the empty source to keep its outcome from being
    // broadcast.
    const bool queued = enqueue_authoritative_game_command(command.actor_id, command.command, command.request_id,
                                                           owner.unit_id, owner.authority_epoch,
                                                           simulation_topology_revision, {}, 0);
    return {true, queued};
  }
  // The owner in the store may have no usable connection from here. The command is then refused at
  // once and not kept for a later try.
  ServerNode* node = server_node_find_by_id(owner.owner_node_id);
  if (!server_node_usable(node)) return {true, false};
  // Success means only that the call was sent. The receiver compares the epoch and topology
  // revision with its own and checks the lease token, and a refusal comes back later as
  // COMMAND_RESULT.
  const bool sent = send_node_rpc_game_command(node, command.request_id, owner.unit_id, owner.authority_epoch,
                                               simulation_topology_revision, server_game_node_lease_token,
                                               command.actor_id, command.command);
  return {true, sent};
}

// An empty result means the command is not a control command or this node is the control node, so
// the caller goes on with it here. A taken command was forwarded or refused.
Command_Routing route_control_command_for_target(const AuthenticatedGameCommand& command) {
  // Every command the queue appends passes here: a player's earlier commands still waiting in
  // the frame's batch go first.
  server_flush_routed_commands_of(command.actor_id);
  if (!game_command_requires_control_node(command.command.type)) return {};
  const Server_Control_Node control = server_read_control_node_id();
  // A failed read refuses the command but leaves server_control_node_cached as it was, since it
  // says nothing about who the control node is.
  if (!control.ok) return {true, false};
  if (control.id == server_node_id()) {
    // Set before the command is handed back, because control_commands_allowed_here requires the
    // flag when asked whether such commands may run here.
    server_control_node_cached = true;
    return {};
  }
  // Cleared before the peer is looked up, so this node stops counting as the control node even if
  // the command cannot be forwarded.
  server_control_node_cached = false;
  ServerNode* node = server_node_find_by_id(control.id);
  if (!server_node_usable(node)) return {true, false};
  return {true, command_routing::send_control_command(node, command)};
}

void publish_command_result_for_target(const AuthenticatedGameCommand& command, const AuthoritativeCommandResult& result) {
  const GameCommandType type = command.command.type;
  const bool exchange = game_command_is_exchange_action(type);
  // A world command that succeeded, or was refused for another reason on the node it was given on,
  // ends here without any message.
  if (!game_command_requires_control_node(type) && !exchange &&
      result.error != AuthoritativeCommandError::INVALID_COMMAND) {
    // A world command's success is seen through replication; its refusal goes back to the node
    // that sent it, where the actor's session is, unless that is this node.
    const std::string_view source = command.source_node_id.view();
    if (result.ok || source.empty() || source == server_node_id()) return;
  }
  // An exchange action's outcome carries the exchange's position and id, which the receiving node
  // passes on to the player; other commands send zero values.
  const Game_Command_Exchange_Target target =
      exchange ? game_command_exchange_target(command.command) : Game_Command_Exchange_Target{};
  PlayerTimetable timetable{};
  u64 timetable_revision = 0;
  if (type == GameCommandType::SET_PLAYER_TIMETABLE) {
    timetable = command.command.set_player_timetable.timetable;
    // The revision comes from the player record held here. If the actor is unknown it stays 0,
    // which a node holding revision 1 or higher ignores.
    if (const Player* player = get_player(command.actor_id)) timetable_revision = player->timetable_revision;
  }
  broadcast_node_rpc_command_result(command.request_id, result.ok, type, result.actor_id, result.object_id,
                                    result.object_count, target.pos, target.id, result.exchange_result,
                                    result.player_contract_result, result.loan_application_result,
                                    result.loan_repayment_result, timetable, timetable_revision, result.error);
}

// Each kind of result gets its own refusal value, because the receiver picks the one that fits the
// command type. Object id and count are 0, as nothing was done.
void send_invalid_node_command_result(ServerNode* node, u64 request_id, GameCommandType command_type, u64 actor_id,
                                      vec2l exchange_pos, u64 exchange_id) {
  if (!node) return;
  send_node_rpc_command_result(node, request_id, false, command_type, actor_id, 0, 0, exchange_pos, exchange_id,
                               EXCHANGE_ACTION_RESULT::INVALID_REQUEST, PLAYER_CONTRACT_ACTION_RESULT::REQUEST_NOT_QUEUED,
                               LOAN_APPLICATION_RESULT::INTERNAL_FAILURE, LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE,
                               PlayerTimetable{}, 0, AuthoritativeCommandError::INVALID_COMMAND);
}

// The accounts are read again only when the actor is missing, so a known actor costs just a
// lookup. Actor 0 never causes a read.
void server_know_command_actor(u64 actor_id) {
  if (actor_id != 0 && !get_player(actor_id)) refresh_server_accounts(false);
}

bool server_node_game_command_acceptable(const RpcNodeGameCommandArgs& args) {
  return command_routing::game_command_acceptable(args);
}

void server_receive_node_game_command(const Node_Call_Context& context, const RpcNodeGameCommandArgs& args) {
  ServerNode* node = context.network_node;
  // Judged at arrival against the local units. The verdict then goes with the command, whether the
  // batch takes it or it is finished at once.
  const bool acceptable = server_node_game_command_acceptable(args);
  // Within a frame's batch the sender's lease is read once for all its commands.
  if (server_collect_node_game_command(node, args, acceptable)) return;
  server_finish_node_game_command(node, args, command_routing::source_ready(node, args.source_lease_token) && acceptable);
}

// Must be given accepted only with a node, since that path reads node->id. A direct call keeps
// this rule because source_ready is false without a node.
void server_finish_node_game_command(ServerNode* node, const RpcNodeGameCommandArgs& args, bool accepted) {
  const GameCommandType type = args.command.type;
  // Worked out before the branch because both refusals below send it, so the player can be told
  // which exchange was meant.
  const Game_Command_Exchange_Target exchange = game_command_exchange_target(args.command);
  if (!accepted) {
    log_warning(Log_Subsystem::NETWORK, "Dropped invalid node game command type=% actor=% from=%.", type, args.actor_id,
                server_node_log_id(node));
    send_invalid_node_command_result(node, args.request_id, type, args.actor_id, exchange.pos, exchange.id);
    return;
  }
  // Comes before queueing, so that the actor's account can be found here by the time the command
  // runs.
  server_know_command_actor(args.actor_id);
  // The sender's id and lease token are stored with the command: the drain can check that lease
  // again, and a later refusal is known to concern another node. A successful queueing sends no
  // answer here; the outcome is published after the drain.
  if (!enqueue_authoritative_game_command(args.actor_id, args.command, args.request_id, args.target_unit_id,
                                          args.authority_epoch, args.topology_revision, node->id,
                                          args.source_lease_token)) {
    log_warning(Log_Subsystem::NETWORK, "Could not queue node game command type=% actor=% from=%.", type, args.actor_id,
                server_node_log_id(node));
    send_invalid_node_command_result(node, args.request_id, type, args.actor_id, exchange.pos, exchange.id);
  }
}

void server_receive_node_control_command(const Node_Call_Context& context, const RpcNodeControlCommandArgs& args) {
  using namespace command_routing;
  ServerNode* node = context.network_node;
  // The actor's commands still waiting in the batch go first, so this one cannot overtake them.
  server_flush_routed_commands_of(args.actor_id);
  const bool ready = source_ready(node, args.source_lease_token);
  // The role is read from the store, not from the cached flag, so a sender with an old idea of the
  // control node is refused here.
  const Server_Control_Node control = server_read_control_node_id();
  if (!ready || !control.ok || control.id != server_node_id() || args.request_id == 0 ||
      !game_command_requires_control_node(args.command_type)) {
    log_warning(Log_Subsystem::NETWORK, "Dropped invalid control command type=% request=% from=%.", args.command_type,
                args.request_id, server_node_log_id(node));
    // A control command names no exchange, so position and id are zero.
    send_invalid_node_command_result(node, args.request_id, args.command_type, args.actor_id, vec2l{}, 0);
    return;
  }
  server_control_node_cached = true;
  server_know_command_actor(args.actor_id);
  // Must come before the reference to the pending queue is taken, since the queue belongs to the
  // host made ready here.
  ensure_authoritative_host();
  Array<AuthenticatedGameCommand>& queue = game_simulation.authoritative_host.pending_commands;
  // No unit, epoch or topology revision is set: a control command is bound to the control node,
  // not to a simulation unit. The source fields are what the drain and the result's routing need.
  AuthenticatedGameCommand queued{};
  queued.request_id = args.request_id;
  queued.source_lease_token = args.source_lease_token;
  queued.actor_id = args.actor_id;
  queued.command = control_command_from(args);
  // The id is copied with the queue's allocator, so the waiting command does not depend on the
  // node's own string.
  queued.source_node_id = copy_source_node_id(queue.allocator, node->id);
  array_add(queue, queued);
}

void server_receive_node_command_result(const Node_Call_Context&, const RpcNodeCommandResultArgs& args) {
  if (args.request_id == 0) return;
  const GameCommandType type = args.command_type;
  if (game_command_is_exchange_action(type)) {
    // An exchange outcome goes straight to the player and ends here, without reaching
    // consume_authoritative_game_command_result.
    send_exchange_action_result(get_player(args.actor_id), args.exchange_pos, args.exchange_id, args.exchange_result);
    return;
  }
  // The original command does not travel back, so a partial one is rebuilt from the result:
  // request, actor, type and, for a timetable, its contents. Code handling the result cannot count
  // on any other payload.
  AuthenticatedGameCommand command{};
  command.request_id = args.request_id;
  command.actor_id = args.actor_id;
  command.command.type = type;
  AuthoritativeCommandResult result{};
  result.ok = args.ok;
  result.type = type;
  result.actor_id = args.actor_id;
  result.object_id = args.object_id;
  result.object_count = args.object_count;
  // Exchange actions have already returned above, so this field holds nothing for the types that
  // get here.
  result.exchange_result = EXCHANGE_ACTION_RESULT{};
  result.player_contract_result = args.contract_result;
  result.loan_application_result = args.application_result;
  result.loan_repayment_result = args.repayment_result;
  result.error = args.command_error;
  if (type == GameCommandType::SET_PLAYER_TIMETABLE) {
    command.command.set_player_timetable.timetable = args.timetable;
    Player* player = get_player(args.actor_id);
    // An older revision than the one held here never replaces it.
    if (args.ok && player && args.timetable_revision >= player->timetable_revision) {
      player->timetable = args.timetable;
      player->timetable_revision = args.timetable_revision;
    }
  }
  if (!args.ok) {
    log_warning(Log_Subsystem::NETWORK, "Authoritative command rejected type=% actor=% request=% error=%.", type,
                args.actor_id, args.request_id, args.command_error);
  }
  // Runs for refusals as well as successes, and after the player's timetable has been updated, so
  // the handler finds the new one in place.
  consume_authoritative_game_command_result(command, result);
}

void install_game_command_services() {
  simulation_command_port.route_simulation_command_for_target = route_simulation_command_for_target;
  simulation_command_port.route_control_command_for_target = route_control_command_for_target;
  simulation_command_port.publish_command_result_for_target = publish_command_result_for_target;
  simulation_command_port.server_game_node_simulation_ready = server_command_source_ready;
  // All three must hold at the moment of asking: the lease, a live database and the flag last set
  // by the routing. The flag spares a store read on each question.
  simulation_command_port.control_commands_allowed_here = [] {
    return server_game_node_lease_allows_simulation() && self_database_live && server_control_node_cached;
  };
  simulation_command_port.local_node_id = [] { return std::string_view(server_node_id()); };
  // The token is read at each call, not when installed, so a new lease is seen without installing
  // again.
  simulation_command_port.current_game_node_lease_token = [] { return server_game_node_lease_token; };
}
