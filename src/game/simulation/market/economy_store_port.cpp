// The economy's store port and its defaults (see economy_store_port.h).
#include "game/simulation/market/economy_store_port.h"

#include "engine/log/log.h"

namespace {

// Routes the economy's load, loan service and day commit through the function entries of
// economy_store_port. The default entries answer with a failure until a store replaces them. Each
// wrapper below that returns a result calls its entry, feeds the outcome to note_outcome, logs
// only when told to, and hands the result back unchanged, so the caller still has to handle every
// failure.
Economy_Port_Result not_installed() { return {false, "the economy store is not installed"}; }
Economy_Port_Result no_day_store(s64, s64) { return not_installed(); }

// Consecutive failures per operation: a store that stays down is retried tick after tick (with
// the day close's back-off), and its lines follow the repeated-failure rule.
struct Port_Failures {
  u64 load = 0;
  u64 loans = 0;
  u64 persist_day = 0;
};
Port_Failures port_failures;

// Answers whether this outcome deserves a log line. A success ends the streak; a failure is
// counted before the question is asked, so the first one is passed on as 1.
bool note_outcome(u64& failures, bool ok) {
  if (ok) {
    failures = 0;
    return false;
  }
  return should_log_repeated_failure(++failures);
}

}  // namespace

void reset_economy_store_port_failures() { port_failures = {}; }

Economy_Store_Port default_economy_store_port() {
  Economy_Store_Port port{};
  port.load_economy_state = [] { return not_installed(); };
  port.originate_loan = [](u64, u64, s64, s64, s64, LOAN_APPLICATION_RESULT, const PlayerLoan*) {
    return Loan_Origination_Outcome{LOAN_APPLICATION_RESULT::INTERNAL_FAILURE, true};
  };
  port.repay_loan = [](u64, u64, u64, s64) { return LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE; };
  port.service_owner_loans = [](u64, s64) { return not_installed(); };
  // The default batch goes through the global port at call time, so a store that replaces only the
  // single-owner entry serves the batch as well. It stops at the first failure and names that
  // owner; owners earlier in the list have been serviced by then. An empty list succeeds.
  port.service_day_loans = [](const std::vector<u64>& owner_ids, s64 game_day, u64* failed_owner) {
    for (u64 owner_id : owner_ids) {
      Economy_Port_Result result = economy_store_port.service_owner_loans(owner_id, game_day);
      if (!result.ok) {
        *failed_owner = owner_id;
        return result;
      }
    }
    return Economy_Port_Result{true, {}};
  };
  // A named function rather than a lambda, because economy_store_installed compares this entry
  // with it.
  port.persist_finalized_day = no_day_store;
  port.persist_production_event = [](const EconomicProductionEvent&) {};
  return port;
}

Economy_Store_Port economy_store_port = default_economy_store_port();
QUORLS_REGISTER_PORT(Economy_Store_Port, economy_store_port);

bool economy_store_installed() { return economy_store_port.persist_finalized_day != no_day_store; }

Economy_Port_Result server_load_economy_state() {
  Economy_Port_Result result = economy_store_port.load_economy_state();
  if (note_outcome(port_failures.load, result.ok)) {
    log_error(Log_Subsystem::DATABASE, "Could not refresh authoritative global economy state: %", result.error);
  }
  return result;
}

Economy_Port_Result finance_service_owner_for_target(u64 owner_id, s64 game_day) {
  Economy_Port_Result result = economy_store_port.service_owner_loans(owner_id, game_day);
  if (note_outcome(port_failures.loans, result.ok)) {
    log_error(Log_Subsystem::ECONOMY, "Daily loan service failed owner=% day=%: %", owner_id, game_day, result.error);
  }
  return result;
}

Economy_Port_Result finance_service_day_for_target(const std::vector<u64>& owner_ids, s64 game_day) {
  // Stays 0 in the log line when the store reports a failure without naming an owner.
  u64 failed_owner = 0;
  Economy_Port_Result result = economy_store_port.service_day_loans(owner_ids, game_day, &failed_owner);
  // Shares its streak with the single-owner call, so a success of either one resets the count for
  // both.
  if (note_outcome(port_failures.loans, result.ok)) {
    log_error(Log_Subsystem::ECONOMY, "Daily loan service failed owner=% day=%: %", failed_owner, game_day, result.error);
  }
  return result;
}

Economy_Port_Result economy_persist_finalized_day_for_target(s64 game_day, s64 next_open_day) {
  Economy_Port_Result result = economy_store_port.persist_finalized_day(game_day, next_open_day);
  if (note_outcome(port_failures.persist_day, result.ok)) {
    log_error(Log_Subsystem::DATABASE, "Economic day % did not commit: %", game_day, result.error);
  }
  return result;
}

void economy_persist_production_event_for_target(const EconomicProductionEvent& event) {
  economy_store_port.persist_production_event(event);
}
