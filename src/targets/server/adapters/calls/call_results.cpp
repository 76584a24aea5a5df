// Command result replies (see call_results.h). Main thread only.
#include "targets/server/adapters/calls/call_results.h"

#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/domain/player_timetable.h"
#include "game/domain/players.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/replication/replication_audience.h"

namespace call_results {

// The actor's record, and its session peer on this node when it has both.
struct Actor {
  const Player* player = nullptr;
  Socket_Peer* peer = nullptr;
};

Actor find_actor(u64 actor_id) {
  Actor actor;
  actor.player = get_player(actor_id);
  if (actor.player) actor.peer = replication_audience_port.player_session_peer(actor_id);
  return actor;
}

void send(const Actor& actor, const Packet& packet) { server_send_packet(actor.peer, &packet, 0); }

PLAYER_TIMETABLE_UPDATE_RESULT timetable_result(const AuthoritativeCommandResult& result) {
  if (result.ok) return PLAYER_TIMETABLE_UPDATE_RESULT::OK;
  switch (result.error) {
    case AuthoritativeCommandError::MISSING_PLAYER:
      return PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER;
    case AuthoritativeCommandError::PERSISTENCE_FAILED:
      return PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED;
    default:
      return PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE;
  }
}

void reply_timetable(const Actor& actor, const AuthoritativeCommandResult& result) {
  if (!actor.peer) return;
  send(actor, pack_rpc_player_timetable_update_result(timetable_result(result), actor.player->timetable_revision));
  if (!result.ok) return;
  const f64 now = game_simulation.world_clock.elapsed_game_seconds;
  send(actor, pack_rpc_player_timetable_snapshot(player_timetable_snapshot(actor.player, now)));
}

// A refusal is logged whether or not the actor could be told; a command rebuilt from another
// node's result carries no payload, so its fields print as 0.
void log_contract_refusal(const AuthenticatedGameCommand& command, const AuthoritativeCommandResult& result) {
  const GameCommand& c = command.command;
  const PLAYER_CONTRACT_ACTION_RESULT why = result.player_contract_result;
  switch (c.type) {
    case GameCommandType::PROPOSE_PLAYER_CONTRACT:
      log_warning(Log_Subsystem::NETWORK,
                  "Rejected player contract proposal actor=% liege=% vassal=% supersedes=% result=%",
                  command.actor_id, u64(c.propose_player_contract.liege_id), u64(c.propose_player_contract.vassal_id),
                  c.propose_player_contract.supersedes_contract_id, why);
      break;
    case GameCommandType::ACCEPT_PLAYER_CONTRACT:
      log_warning(Log_Subsystem::NETWORK, "Rejected player contract accept actor=% contract=% result=%",
                  command.actor_id, c.accept_player_contract.contract_id, why);
      break;
    case GameCommandType::REJECT_PLAYER_CONTRACT:
      log_warning(Log_Subsystem::NETWORK, "Rejected player contract rejection actor=% contract=% result=%",
                  command.actor_id, c.reject_player_contract.contract_id, why);
      break;
    default:
      log_warning(Log_Subsystem::NETWORK, "Rejected player contract break actor=% contract=% result=%",
                  command.actor_id, c.break_player_contract.contract_id, why);
      break;
  }
}

void reply_contract(const Actor& actor, const AuthenticatedGameCommand& command,
                    const AuthoritativeCommandResult& result) {
  if (actor.peer) {
    send(actor, pack_rpc_player_contract_action_result(command.command.type, result.object_id,
                                                       result.player_contract_result));
  }
  if (!result.ok) log_contract_refusal(command, result);
}

// The same answer the exchange calls give a refusal; it reaches only a session here.
void reply_exchange(const Actor& actor, const AuthenticatedGameCommand& command,
                    const AuthoritativeCommandResult& result) {
  const Game_Command_Exchange_Target exchange = game_command_exchange_target(command.command);
  send_exchange_action_result(actor.player, exchange.pos, exchange.id, result.exchange_result);
}

void reply_loan_application(const Actor& actor, u64 actor_id, const AuthoritativeCommandResult& result) {
  if (!actor.peer) return;
  send(actor, pack_rpc_loan_application_result(result.loan_application_result));
  if (!result.ok) return;
  send(actor, pack_rpc_loan_snapshot(player_loans_for_owner(actor_id, temporary_allocator())));
}

}  // namespace call_results

void consume_authoritative_game_command_result(const AuthenticatedGameCommand& command,
                                               const AuthoritativeCommandResult& result) {
  using namespace call_results;
  const GameCommandType type = command.command.type;
  if (type == GameCommandType::SET_PLAYER_TIMETABLE) {
    reply_timetable(find_actor(command.actor_id), result);
  } else if (game_command_is_player_contract_action(type)) {
    reply_contract(find_actor(command.actor_id), command, result);
  } else if (game_command_is_exchange_action(type)) {
    reply_exchange(find_actor(command.actor_id), command, result);
  } else if (type == GameCommandType::APPLY_FOR_LOAN) {
    reply_loan_application(find_actor(command.actor_id), command.actor_id, result);
  } else if (type == GameCommandType::REPAY_LOAN) {
    // The changed loans reach the client through the finance projection, not here.
    const Actor actor = find_actor(command.actor_id);
    if (actor.peer) send(actor, pack_rpc_loan_repayment_result(result.loan_repayment_result));
  } else if (!result.ok) {
    // What every other command did is seen through replication; a refusal changes nothing there,
    // so without this the player would not learn why.
    const Actor actor = find_actor(command.actor_id);
    if (actor.peer) send(actor, pack_rpc_game_command_result(type, result.error));
  }
}

void install_call_results() {
  // Results forwarded to another node stay with the cluster's default until it lands.
  simulation_command_port.consume_authoritative_game_command_result = consume_authoritative_game_command_result;
}
