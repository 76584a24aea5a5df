// The dispatcher: one table row per command type, and the executors that live with the host
// (timetable and loans). Main thread only.
#include "engine/assert.h"
#include "game/domain/player_timetable.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/domain/players.h"
#include "game/simulation/commands/command_services.h"
#include "game/simulation/commands/world_commands.h"

namespace {

constexpr s32 GAME_COMMAND_TYPE_COUNT = 26;  // NONE and the 25 commands

AuthoritativeCommandResult unknown_command(const AuthenticatedGameCommand& command) {
  return authoritative_command_failure(command, AuthoritativeCommandError::INVALID_COMMAND);
}

struct Executor_Table {
  Authoritative_Command_Executor rows[GAME_COMMAND_TYPE_COUNT];
};

Executor_Table builtin_executors() {
  using T = GameCommandType;
  Executor_Table table{};
  for (Authoritative_Command_Executor& row : table.rows) row = unknown_command;
  auto set = [&](T type, Authoritative_Command_Executor executor) { table.rows[static_cast<u8>(type)] = executor; };
  set(T::PLACE_BLOCK, execute_authoritative_place_block);
  set(T::SOW_WHEAT_AREA, execute_authoritative_sow_wheat_area);
  set(T::GATHER_BERRY_AREA, execute_authoritative_gather_berry_area);
  set(T::MINE_ORE_TARGET, execute_authoritative_mine_ore_target);
  set(T::REAP_WHEAT_AREA, execute_authoritative_reap_wheat_area);
  set(T::CUT_TREE_TARGET, execute_authoritative_cut_tree_target);
  set(T::HUNT_TARGET, execute_authoritative_hunt_target);
  set(T::CREATE_STOCKPILE, execute_authoritative_create_stockpile);
  set(T::ADD_CRAFT_ORDER, execute_authoritative_add_craft_order);
  set(T::CANCEL_CRAFT_ORDER, execute_authoritative_cancel_craft_order);
  set(T::SPAWN_ENTITY, execute_authoritative_spawn_entity);
  set(T::SET_PLAYER_TIMETABLE, execute_authoritative_set_player_timetable);
  set(T::APPLY_FOR_LOAN, execute_authoritative_apply_for_loan);
  set(T::REPAY_LOAN, execute_authoritative_repay_loan);
  // Contracts, exchanges, carts and trade runs: installed by their subsystems.
  return table;
}

Executor_Table executors = builtin_executors();

}  // namespace

void install_authoritative_command_executor(GameCommandType type, Authoritative_Command_Executor executor) {
  u8 index = static_cast<u8>(type);
  if (index == 0 || index >= GAME_COMMAND_TYPE_COUNT || !executor) return;
  executors.rows[index] = executor;
}

void reset_authoritative_command_executors() { executors = builtin_executors(); }

AuthoritativeCommandResult execute_authoritative_game_command(const AuthenticatedGameCommand& command) {
  u8 index = static_cast<u8>(command.command.type);
  if (index == 0 || index >= GAME_COMMAND_TYPE_COUNT) return unknown_command(command);
  return executors.rows[index](command);
}

AuthoritativeCommandResult execute_authoritative_set_player_timetable(const AuthenticatedGameCommand& command) {
  using E = AuthoritativeCommandError;
  if (command.actor_id == 0) return authoritative_command_failure(command, E::INVALID_ACTOR);
  Player* player = get_player(command.actor_id);
  if (!player) return authoritative_command_failure(command, E::MISSING_PLAYER);
  const PlayerTimetable& timetable = command.command.set_player_timetable.timetable;
  if (!player_timetable_valid(timetable)) return authoritative_command_failure(command, E::INVALID_TIMETABLE);

  player->timetable = timetable;
  player->timetable_revision++;
  if (player->timetable_revision == 0) player->timetable_revision = 1;
  bool recorded = record_player_timetable_committed_change(player);
  quorls_assert(recorded, "player timetable publication failed player=%", command.actor_id);
  game_command_services.reconcile_player_timetable(player, authoritative_game_created());
  if (!game_command_services.player_timetable_persist_authoritative(player)) {
    return authoritative_command_failure(command, E::PERSISTENCE_FAILED);
  }
  return authoritative_command_success(command, command.actor_id, 1);
}

AuthoritativeCommandResult execute_authoritative_apply_for_loan(const AuthenticatedGameCommand& command) {
  AuthoritativeCommandResult result{};
  result.type = command.command.type;
  result.actor_id = command.actor_id;
  if (command.actor_id == 0) {
    result.loan_application_result = LOAN_APPLICATION_RESULT::INTERNAL_FAILURE;
    result.error = AuthoritativeCommandError::INVALID_ACTOR;
    return result;
  }
  const ApplyForLoanCommand& loan = command.command.apply_for_loan;
  Loan_Origination origination = game_command_services.loan_originate(command.actor_id, loan.amount, loan.horizon_days,
                                                                       loan.installment, command.request_id);
  result.ok = origination.result == LOAN_APPLICATION_RESULT::OK;
  result.object_id = origination.loan_id;
  result.loan_application_result = origination.result;
  result.error = result.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_COMMAND;
  return result;
}

AuthoritativeCommandResult execute_authoritative_repay_loan(const AuthenticatedGameCommand& command) {
  AuthoritativeCommandResult result{};
  result.type = command.command.type;
  result.actor_id = command.actor_id;
  if (command.actor_id == 0) {
    result.loan_repayment_result = LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
    result.error = AuthoritativeCommandError::INVALID_ACTOR;
    return result;
  }
  const RepayLoanCommand& repay = command.command.repay_loan;
  LOAN_REPAYMENT_RESULT answer =
      game_command_services.loan_repay(command.actor_id, repay.loan_id, repay.amount, command.request_id);
  result.ok = answer == LOAN_REPAYMENT_RESULT::OK || answer == LOAN_REPAYMENT_RESULT::PARTIAL;
  result.object_id = repay.loan_id;
  result.loan_repayment_result = answer;
  result.error = result.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_COMMAND;
  return result;
}
