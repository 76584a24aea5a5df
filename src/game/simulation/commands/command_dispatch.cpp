// The dispatcher over the generated executor table (one row per command in
// game_commands.records), and the executors that live with the host (timetable and loans).
// Main thread only.
#include "engine/assert.h"
#include "generated/game_command_dispatch.h"
#include "game/domain/player_timetable.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/domain/players.h"
#include "game/simulation/commands/world_commands.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/timetable_reconciliation.h"

// The command type is the index into the executor table, so the range test must come before the
// table read: index 0 and values from GAME_COMMAND_TYPE_COUNT up are answered as INVALID_COMMAND
// and reach no executor.
AuthoritativeCommandResult execute_authoritative_game_command(const AuthenticatedGameCommand& command) {
  u8 index = static_cast<u8>(command.command.type);
  if (index == 0 || index >= GAME_COMMAND_TYPE_COUNT) {
    return authoritative_command_failure(command, AuthoritativeCommandError::INVALID_COMMAND);
  }
  return game_command_executors[index](command);
}

// Order matters here: the new timetable is validated, then written and given a new revision, then
// recorded, then used to reconcile the player's work, and last handed to the store.
AuthoritativeCommandResult execute_authoritative_set_player_timetable(const AuthenticatedGameCommand& command) {
  using E = AuthoritativeCommandError;
  if (command.actor_id == 0) return authoritative_command_failure(command, E::INVALID_ACTOR);
  Player* player = get_player(command.actor_id);
  if (!player) return authoritative_command_failure(command, E::MISSING_PLAYER);
  const PlayerTimetable& timetable = command.command.set_player_timetable.timetable;
  // Checked before the assignment, so a refused timetable leaves the player's current one and its
  // revision as they were.
  if (!player_timetable_valid(timetable)) return authoritative_command_failure(command, E::INVALID_TIMETABLE);

  player->timetable = timetable;
  player->timetable_revision++;
  // Revision 0 is skipped when the counter wraps: an increment that lands on 0 is moved on to 1,
  // so a changed timetable never carries revision 0.
  if (player->timetable_revision == 0) player->timetable_revision = 1;
  bool recorded = record_player_timetable_committed_change(player);
  quorls_assert(recorded, "player timetable publication failed player=%", command.actor_id);
  // Runs after the assignment because it is given only the player and the creation time, and so
  // has to find the new timetable on the player.
  reconcile_player_timetable(player, authoritative_game_created());
  if (!player_store_port.persist_player_timetable(player)) {
    return authoritative_command_failure(command, E::PERSISTENCE_FAILED);
  }
  return authoritative_command_success(command, command.actor_id, 1);
}

// The result is filled in by hand because a loan answer carries two codes, the general error and
// the loan's own result, and both must be set on each path.
AuthoritativeCommandResult execute_authoritative_apply_for_loan(const AuthenticatedGameCommand& command) {
  AuthoritativeCommandResult result{};
  result.type = command.command.type;
  result.actor_id = command.actor_id;
  if (command.actor_id == 0) {
    // Set explicitly because the zero code of a loan answer reads as success.
    result.loan_application_result = LOAN_APPLICATION_RESULT::INTERNAL_FAILURE;
    result.error = AuthoritativeCommandError::INVALID_ACTOR;
    return result;
  }
  const ApplyForLoanCommand& loan = command.command.apply_for_loan;
  Loan_Origination_Result origination =
      loan_originate(command.actor_id, loan.amount, loan.horizon_days, loan.installment, command.request_id);
  result.ok = origination.result == LOAN_APPLICATION_RESULT::OK;
  // The object id is the new loan's id, or 0 when the origination returned no loan.
  result.object_id = origination.loan ? static_cast<u64>(origination.loan->id) : 0;
  result.loan_application_result = origination.result;
  // Every refusal gets the same general error here; the actual reason is in
  // loan_application_result.
  result.error = result.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_COMMAND;
  return result;
}

// Mirrors the loan application, with the repayment code in place of the application code. The
// request id goes along to loan_repay as well.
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
  LOAN_REPAYMENT_RESULT answer = loan_repay(command.actor_id, repay.loan_id, repay.amount, command.request_id);
  // A partial repayment counts as success; callers that need to tell it from a full one must read
  // loan_repayment_result.
  result.ok = answer == LOAN_REPAYMENT_RESULT::OK || answer == LOAN_REPAYMENT_RESULT::PARTIAL;
  // Echoes the loan the command named, also when the repayment was refused.
  result.object_id = repay.loan_id;
  result.loan_repayment_result = answer;
  result.error = result.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_COMMAND;
  return result;
}
