#pragma once
// Loans from the bank on the server: the loan table and its queries, the offer and rate a
// player gets, and the application, repayment and daily service flows. The flows never change
// a loan in memory: each runs one idempotent finance operation of the store through a port,
// keyed by the command's request id, and the finance projection brings the table up to date.
// State: main thread only (inside the tick).
#include "engine/base.h"
#include "engine/hash_table.h"
#include "engine/memory.h"
#include "game/domain/loan_arithmetic.h"
#include "generated/records.h"

// Loans by id (the request id of the application that made each), held by value; scans take
// slot order. Filled at start-up and afterwards only by the finance projection.
extern Hash_Table<u64, PlayerLoan> player_loans;

// The parts of a player's economy snapshot that the offer weighs; history runs newest first.
struct Loan_Wealth_View {
  bool player_wealth_valid = false;
  s64 player_wealth = 0;
  bool world_wealth_valid = false;
  s64 world_wealth = 0;
  s64 history_count = 0;
  EconomicDailySummary newest{};
  EconomicDailySummary oldest{};
};

struct Loan_Origination_Outcome {
  LOAN_APPLICATION_RESULT result;
  bool handled;  // the store has an outcome for this request id
};

// The finance operations of the store and the player's economy view. The defaults are a server
// without a store (every finance operation fails) and the economy's own snapshot. The daily
// service goes through the economy's store port (finance_service_owner_for_target).
struct Player_Loan_Ports {
  // decision INTERNAL_FAILURE with no loan only asks whether the request was handled before.
  Loan_Origination_Outcome (*originate)(u64 request_id, u64 owner_id, s64 amount, s64 horizon_days,
                                        s64 submitted_installment, LOAN_APPLICATION_RESULT decision,
                                        const PlayerLoan* loan);
  LOAN_REPAYMENT_RESULT (*repay)(u64 request_id, u64 owner_id, u64 loan_id, s64 amount);
  Loan_Wealth_View (*wealth_view)(u64 owner_id, f64 elapsed_game_seconds);
};
extern Player_Loan_Ports player_loan_ports;
Player_Loan_Ports default_player_loan_ports();

struct Loan_Origination_Result {
  LOAN_APPLICATION_RESULT result;
  PlayerLoan* loan;  // null unless OK
};

LoanOffer loan_calculate_offer(u64 owner_id);
s32 loan_calculate_rate_bps(u64 owner_id, s64 amount, s64 horizon_days, const LoanOffer& offer);
Loan_Origination_Result loan_originate(u64 owner_id, s64 amount, s64 horizon_days, s64 installment, u64 request_id);
// An amount of 0 or less repays everything owed.
LOAN_REPAYMENT_RESULT loan_repay(u64 owner_id, u64 loan_id, s64 amount, u64 request_id);
// Services every player's loans for the day; stops at the first failure.
bool loan_service_day(s64 game_day);

PlayerLoan* get_player_loan(u64 id);
// Copies of the owner's loans, every status, in slot order.
Array<PlayerLoan> player_loans_for_owner(u64 owner_id, Allocator allocator);
s64 player_loans_active_outstanding(u64 owner_id);
s32 player_loans_taken_count(u64 owner_id);
s32 player_loans_defaulted_count(u64 owner_id);

void reset_player_loan_authoritative_runtime();
