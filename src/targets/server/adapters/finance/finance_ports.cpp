// Loans in the store (see finance_ports.h). State: main thread only.
#include "targets/server/adapters/finance/finance_ports.h"

#include "engine/log/log.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"

// Runs loan operations as store transactions and brings their results into this node's memory.
// Origination, repayment and daily service share one order: check for the control node, flush the
// frame's writes, run the store step behind the writer's barrier, then project up to the sequence
// the step returned before reporting success. The tick gate uses the same projection to catch up
// with the required mark. The applied mark is where the next projection starts, so it moves only
// after one has fully succeeded.
u64 server_finance_high_water_applied = 0;
u64 server_finance_high_water_required = 0;
bool server_finance_state_loaded = false;

namespace {

constexpr std::string_view PIPELINE_NOT_RESUMED = "database pipeline did not resume";

// A synchronous store step behind the writer's barrier: false when the barrier could not begin
// (nothing ran); `resumed` false when the writer did not start again afterwards.
template <typename Call>
bool behind_barrier(std::string_view label, bool* resumed, Call call) {
  // Read once before the barrier, so that the writer is started again only if it was running
  // beforehand. With no writer running, the step runs directly and `resumed` stays true.
  const bool active = server_database.async_active;
  *resumed = true;
  if (active && !db_sync_barrier_begin(server_database, label)) return false;
  call();
  // The step has already run by now, so a failed restart is reported through `resumed` and not as
  // false, which would mean that nothing ran.
  if (active) *resumed = db_async_start(server_database);
  return true;
}

s64 gold_type_id() { return db_item_type_id(server_database, &type_info_Gold); }

// The store already holds what it projects; only the owners' snapshots and replication follow.
Db_Finance_Projection_Hooks projection_hooks() {
  Db_Finance_Projection_Hooks hooks;
  hooks.loan_refreshed = send_loan_to_owner;
  return hooks;
}

}  // namespace

// Clearing the loaded flag matters as much as the marks: with both at 0 the gate's comparison 0 >=
// 0 would pass without any projection.
void server_reset_finance_marks() {
  server_finance_high_water_applied = 0;
  server_finance_high_water_required = 0;
  server_finance_state_loaded = false;
}

bool server_apply_finance_state(u64 required_sequence) {
  Db_Result<u64> applied;
  bool resumed = true;
  if (!behind_barrier("finance high-water", &resumed, [&] {
        applied = db_apply_finance_state(server_database, server_node_id(), server_game_node_lease_token,
                                         server_finance_high_water_applied, required_sequence, projection_hooks());
      })) {
    return false;
  }
  // Ending short of the target counts as a failure too. With 12 required and 10 reached, the marks
  // stay put and the next attempt starts again from the old applied mark.
  if (!applied.ok || !resumed || applied.value < required_sequence) {
    const std::string why = !applied.error.empty() ? applied.error : std::string(PIPELINE_NOT_RESUMED);
    log_error(DB, "Could not apply finance high-water %: %", required_sequence, why);
    return false;
  }
  server_finance_high_water_applied = applied.value;
  // The required mark is only ever raised here. Applied 15 lifts a required 12 to 15, while a
  // required 20 stays and makes the tick gate project again.
  if (server_finance_high_water_required < applied.value) server_finance_high_water_required = applied.value;
  server_finance_state_loaded = true;
  return true;
}

bool server_finance_tick_gate() {
  if (server_finance_state_loaded && server_finance_high_water_applied >= server_finance_high_water_required) {
    return true;
  }
  // A lone node has no peers to tell of a raised mark; the cluster adds that broadcast.
  return server_apply_finance_state(server_finance_high_water_required);
}

Loan_Origination_Outcome finance_originate_for_target(u64 request_id, u64 owner_id, s64 amount, s64 horizon_days,
                                                      s64 submitted_installment, LOAN_APPLICATION_RESULT decision,
                                                      const PlayerLoan* loan) {
  // The second value is the found flag. It is true so that a failure is not taken for a probe
  // without a stored outcome, which would let the loan logic go on and decide the application.
  const Loan_Origination_Outcome failure{LOAN_APPLICATION_RESULT::INTERNAL_FAILURE, true};
  if (!server_control_node_cached) return failure;
  // The frame's pending writes go out before the barrier, so that the transaction works on rows
  // that include them.
  db_flush_frame(server_database, true);
  Db_Finance_Origination outcome;
  bool resumed = true;
  if (!behind_barrier("loan origination", &resumed, [&] {
        outcome = db_finance_originate(server_database, server_node_id(), server_game_node_lease_token, request_id,
                                       owner_id, amount, horizon_days, submitted_installment, decision, loan,
                                       gold_type_id(), db_entity_type_id(server_database, type_of<Quorl>()));
      })) {
    return failure;
  }
  // A writer that did not resume fails the request even when the transaction itself reported no
  // error, and the projection is skipped.
  if (!outcome.error.empty() || !resumed) {
    log_error(DB, "Loan origination transaction failed request=%: %", request_id,
              outcome.error.empty() ? std::string(PIPELINE_NOT_RESUMED) : outcome.error);
    return failure;
  }
  // Sequence 0 means there is nothing to project. Otherwise success is reported only once this
  // node's memory has reached the sequence; a projection failure is returned as a failure although
  // the store step has already run.
  if (outcome.sequence != 0 && !server_apply_finance_state(outcome.sequence)) return failure;
  // A probe the store has no outcome for lets the loan logic decide the application.
  return {outcome.result, outcome.found};
}

LOAN_REPAYMENT_RESULT finance_repay_for_target(u64 request_id, u64 owner_id, u64 loan_id, s64 amount) {
  if (!server_control_node_cached) return LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  db_flush_frame(server_database, true);
  Db_Finance_Repayment outcome;
  bool resumed = true;
  if (!behind_barrier("loan repayment", &resumed, [&] {
        outcome = db_finance_repay(server_database, server_node_id(), server_game_node_lease_token, request_id,
                                   owner_id, loan_id, amount, gold_type_id());
      })) {
    return LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  }
  if (!outcome.error.empty() || !resumed) {
    log_error(DB, "Loan repayment transaction failed request=%: %", request_id,
              outcome.error.empty() ? std::string(PIPELINE_NOT_RESUMED) : outcome.error);
    return LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  }
  // Same rule as for origination: the result is handed back only after the repayment has been
  // projected here.
  if (outcome.sequence != 0 && !server_apply_finance_state(outcome.sequence)) {
    return LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  }
  return outcome.result;
}

// A batch of one. The failed owner is dropped because it could only be the owner passed in.
Economy_Port_Result finance_service_owner_store(u64 owner_id, s64 game_day) {
  u64 failed_owner = 0;
  return finance_service_day_store({owner_id}, game_day, &failed_owner);
}

Economy_Port_Result finance_service_day_store(const std::vector<u64>& owner_ids, s64 game_day, u64* failed_owner) {
  *failed_owner = 0;
  if (!server_control_node_cached) {
    // No owner was tried yet, so the first stands in for the whole batch: owners 7 and 9 report 7,
    // and an empty list leaves 0.
    if (!owner_ids.empty()) *failed_owner = owner_ids.front();
    return {false, "not the control node"};
  }
  db_flush_frame(server_database, true);
  Db_Finance_Day_Service outcome;
  bool resumed = true;
  if (!behind_barrier("daily loan service", &resumed, [&] {
        outcome = db_finance_service_owners(server_database, server_node_id(), server_game_node_lease_token,
                                            owner_ids, game_day, gold_type_id());
      })) {
    if (!owner_ids.empty()) *failed_owner = owner_ids.front();
    return {false, "could not enter the database barrier"};
  }
  // The caller logs the failure with the owner and the day.
  if (!outcome.ok || !resumed) {
    *failed_owner = outcome.failed_owner != 0 ? outcome.failed_owner : (owner_ids.empty() ? 0 : owner_ids.front());
    return {false, !outcome.error.empty() ? outcome.error : std::string("finance projection failed")};
  }
  // Projecting to the highest sequence covers the lower ones: operations 51, 52 and 53 need one
  // projection to 53. Its failure cannot be tied to one owner, so the first is named again.
  if (outcome.highest_sequence != 0 && !server_apply_finance_state(outcome.highest_sequence)) {
    *failed_owner = owner_ids.empty() ? 0 : owner_ids.front();
    return {false, "finance projection failed"};
  }
  return {true, {}};
}

// The loan passed in only names the owner. The full list is read from the loan table each time, so
// several refreshed loans of one owner send several complete snapshots.
void send_loan_to_owner(const PlayerLoan& loan) {
  const u64 owner_id = static_cast<u64>(loan.owner_id);
  Socket_Peer* peer = server_parts_port.player_session_peer(owner_id);
  if (!peer) return;
  Array<PlayerLoan> loans = player_loans_for_owner(owner_id, temporary_allocator());
  server_parts_port.send_loan_snapshot(peer, loans.data, loans.count);
}

void send_init_player_loans(Socket_Peer* peer, u64 player_id) {
  if (!peer || player_id == 0) return;
  server_parts_port.send_loan_offer_snapshot(peer, loan_calculate_offer(player_id));
  Array<PlayerLoan> loans = player_loans_for_owner(player_id, temporary_allocator());
  server_parts_port.send_loan_snapshot(peer, loans.data, loans.count);
}

// Fills the table only. The finance marks are not touched, so the tick gate still has to project
// before it first passes under a lease.
bool server_load_player_loans() {
  Db_List_Result<PlayerLoan> loans = db_read_player_loans(server_database);
  if (!loans.ok) {
    log_error(DB, "Failed to load player loans from the database: %", loans.error);
    return false;
  }
  // Cleared only after the read succeeded, so a failed read leaves the table as it was.
  player_loans.clear();
  log_info(Log_Subsystem::NONE, "Loaded % player loan records from the database.", loans.rows.size());
  for (const PlayerLoan& loan : loans.rows) player_loans.set(static_cast<u64>(loan.id), loan);
  return true;
}

// Must run before the economy uses its store port for loans; running it again just sets the same
// functions.
void install_server_finance_ports() {
  economy_store_port.originate_loan = finance_originate_for_target;
  economy_store_port.repay_loan = finance_repay_for_target;
  economy_store_port.service_owner_loans = finance_service_owner_store;
  economy_store_port.service_day_loans = finance_service_day_store;
  server_parts_port.load_player_loans = server_load_player_loans;
}
