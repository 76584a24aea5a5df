#pragma once
// Players 1..5, an empty loan table, the world clock on a chosen day, and test doubles for the
// economy store's loan operations: a finance store that remembers each request's outcome and
// projects approved loans into the table, and a daily service that can fail.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_tick.h"

struct Loan_Test : ::testing::Test {
  static inline std::map<u64, LOAN_APPLICATION_RESULT> stored;  // request id -> recorded outcome
  static inline s64 decisions_recorded = 0;
  static inline bool store_forgets = false;  // the store finds no operation row
  static inline std::vector<u64> serviced;
  static inline u64 service_fails_for = 0;
  // The authoritative clock, kept across the case and put back after it.
  static inline WorldClock& clock = game_simulation.world_clock;
  WorldClock saved_clock{};
  Economy_Store_Port saved_store_port{};

  void SetUp() override {
    stored.clear();
    decisions_recorded = 0;
    store_forgets = false;
    serviced.clear();
    service_fails_for = 0;
    reset_player_loan_authoritative_runtime();
    deinit_authoritative_players();
    for (u64 id = 1; id <= 5; id++) authoritative_players.set(id, make_default_player(id));
    saved_clock = clock;
    clock = WorldClock{};
    saved_store_port = economy_store_port;
    economy_store_port.originate_loan = [](u64 request_id, u64, s64, s64, s64, LOAN_APPLICATION_RESULT decision,
                                           const PlayerLoan* loan) -> Loan_Origination_Outcome {
      if (store_forgets) return {LOAN_APPLICATION_RESULT::INTERNAL_FAILURE, false};
      auto found = stored.find(request_id);
      if (found != stored.end()) return {found->second, true};
      bool probe = decision == LOAN_APPLICATION_RESULT::INTERNAL_FAILURE && !loan;
      if (probe) return {LOAN_APPLICATION_RESULT::INTERNAL_FAILURE, false};
      stored[request_id] = decision;
      decisions_recorded++;
      if (decision == LOAN_APPLICATION_RESULT::OK && loan) player_loans.set(request_id, *loan);
      return {decision, true};
    };
    economy_store_port.service_owner_loans = [](u64 owner, s64) {
      serviced.push_back(owner);
      Economy_Port_Result result;
      result.ok = owner != service_fails_for;
      if (!result.ok) result.error = "refused by the test";
      return result;
    };
    economy_store_port.repay_loan = [](u64, u64, u64 loan_id, s64) {
      return loan_id == 77 ? LOAN_REPAYMENT_RESULT::PARTIAL : LOAN_REPAYMENT_RESULT::UNKNOWN_LOAN;
    };
  }
  void TearDown() override {
    economy_store_port = saved_store_port;
    reset_player_loan_authoritative_runtime();
    deinit_authoritative_players();
    clock = saved_clock;
  }

  static void add_loan(u64 id, u64 owner, LOAN_STATUS status, s64 outstanding = 0) {
    PlayerLoan loan{};
    loan.id = static_cast<player_loan_id>(id);
    loan.owner_id = static_cast<player_id>(owner);
    loan.status = status;
    loan.outstanding = outstanding;
    player_loans.set(id, loan);
  }
};
