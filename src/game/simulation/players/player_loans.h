#pragma once
// Loans from the bank on the server: the loan table and its queries, the offer and rate a
// player gets, and the application, repayment and daily service flows. The flows never change
// a loan in memory: each runs one idempotent finance operation of the store through its port
// (Economy_Store_Port), keyed by the command's request id, and the finance projection brings
// the table up to date.
// State: main thread only (inside the tick).
#include "engine/base.h"
#include "engine/hash_table.h"
#include "engine/memory.h"
#include "game/domain/loan_arithmetic.h"
#include "game/simulation/simulation_ports.h"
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

// The offer's view of the player's economy snapshot (economy_snapshot.h) at that game time.
Loan_Wealth_View loan_wealth_view(u64 owner_id, f64 elapsed_game_seconds);

struct Loan_Origination_Result {
  LOAN_APPLICATION_RESULT result;
  PlayerLoan* loan;  // null unless OK
};

// The offer at the current game time: loan_offer_for_view over the player's loan_wealth_view.
LoanOffer loan_calculate_offer(u64 owner_id);
// The offer the owner's loans and that view of its economy allow.
LoanOffer loan_offer_for_view(u64 owner_id, const Loan_Wealth_View& view);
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
