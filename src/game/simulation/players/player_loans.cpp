// Loans: table, offer, rate and the finance flows. Main thread only.
#include "game/simulation/players/player_loans.h"

#include <limits>
#include <vector>

#include "engine/array.h"
#include "engine/log/log.h"
#include "game/simulation/market/economy_snapshot.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"

Hash_Table<u64, PlayerLoan> player_loans;

namespace {
using i128 = __int128;
using A = LOAN_APPLICATION_RESULT;

s64 saturate(i128 v) {
  if (v > std::numeric_limits<s64>::max()) return std::numeric_limits<s64>::max();
  if (v < std::numeric_limits<s64>::min()) return std::numeric_limits<s64>::min();
  return static_cast<s64>(v);
}

}  // namespace

Loan_Wealth_View loan_wealth_view(u64 owner_id, f64 elapsed_game_seconds) {
  EconomySnapshot snapshot = economy_build_snapshot(owner_id, temporary_allocator(), elapsed_game_seconds);
  Loan_Wealth_View view{};
  view.player_wealth_valid = snapshot.player_wealth.valid;
  view.player_wealth = snapshot.player_wealth.total;
  view.world_wealth_valid = snapshot.world_wealth_valid;
  view.world_wealth = snapshot.world_wealth;
  view.history_count = snapshot.history.count;
  if (snapshot.history.count > 0) {
    view.newest = snapshot.history[0];
    view.oldest = snapshot.history[snapshot.history.count - 1];
  }
  return view;
}

namespace {

bool owned_by(const PlayerLoan& loan, u64 owner_id) { return static_cast<u64>(loan.owner_id) == owner_id; }

s64 revenue_per_day(const Loan_Wealth_View& view) {
  if (view.history_count >= 2) {
    s64 days = view.newest.game_day - view.oldest.game_day;
    if (days <= 0 || !view.newest.valid || !view.oldest.valid) return 0;
    i128 revenue = (i128(view.newest.player_closing_wealth) - view.oldest.player_closing_wealth) / days;
    return revenue > 0 ? saturate(revenue) : 0;
  }
  if (view.history_count == 1 && view.newest.valid) return view.newest.player_closing_wealth > 0 ? view.newest.player_closing_wealth : 0;
  return 0;
}

s64 first_loan_floor(const Loan_Wealth_View& view) {
  s64 floor = LOAN_NEW_PLAYER_FALLBACK_AMOUNT;
  if (view.world_wealth_valid && view.world_wealth >= 1) {
    s64 players = authoritative_players.count() > 0 ? authoritative_players.count() : 1;
    floor = view.world_wealth / players / 2;  // trunc(wealth / players x 0.5) for positive wealth
    if (floor < 1) floor = LOAN_NEW_PLAYER_FALLBACK_AMOUNT;
  }
  if (floor < LOAN_NEW_PLAYER_MIN_AMOUNT) floor = LOAN_NEW_PLAYER_MIN_AMOUNT;
  if (floor > LOAN_NEW_PLAYER_MAX_AMOUNT) floor = LOAN_NEW_PLAYER_MAX_AMOUNT;
  return floor;
}
}  // namespace

PlayerLoan* get_player_loan(u64 id) { return player_loans.find(id); }

Array<PlayerLoan> player_loans_for_owner(u64 owner_id, Allocator allocator) {
  Array<PlayerLoan> loans{};
  loans.allocator = allocator;
  for (auto& entry : player_loans) {
    if (owned_by(entry.value, owner_id)) array_add(loans, entry.value);
  }
  return loans;
}

s64 player_loans_active_outstanding(u64 owner_id) {
  i128 sum = 0;
  for (auto& entry : player_loans) {
    if (owned_by(entry.value, owner_id) && entry.value.status == LOAN_STATUS::ACTIVE) sum += entry.value.outstanding;
  }
  return saturate(sum);
}

s32 player_loans_taken_count(u64 owner_id) {
  s32 count = 0;
  for (auto& entry : player_loans) count += owned_by(entry.value, owner_id) ? 1 : 0;
  return count;
}

s32 player_loans_defaulted_count(u64 owner_id) {
  s32 count = 0;
  for (auto& entry : player_loans) {
    if (owned_by(entry.value, owner_id) && entry.value.status == LOAN_STATUS::DEFAULTED) count++;
  }
  return count;
}

LoanOffer loan_calculate_offer(u64 owner_id) {
  return loan_offer_for_view(owner_id, loan_wealth_view(owner_id, authoritative_game_created()));
}

LoanOffer loan_offer_for_view(u64 owner_id, const Loan_Wealth_View& view) {
  LoanOffer offer{};
  offer.min_horizon_days = LOAN_HORIZON_MIN_DAYS;
  offer.max_horizon_days = LOAN_HORIZON_MAX_DAYS;
  offer.is_first_loan = player_loans_taken_count(owner_id) == 0;
  s64 revenue = revenue_per_day(view);
  s64 wealth = view.player_wealth > 0 ? view.player_wealth : 0;
  s64 raw = saturate(i128(wealth / 2) + i128(LOAN_REVENUE_PLANNING_DAYS) * revenue + LOAN_ESTABLISHED_BASE_AMOUNT);
  if (offer.is_first_loan) {
    s64 floor = first_loan_floor(view);
    if (raw < floor) raw = floor;
  }
  s32 defaults = player_loans_defaulted_count(owner_id);
  // Each default halves the capacity: trunc(raw x 0.5^defaults) for a positive raw capacity.
  offer.planning_capacity = defaults >= 63 ? 0 : raw >> defaults;
  offer.outstanding = player_loans_active_outstanding(owner_id);
  offer.revenue_per_day = revenue;
  log_info(Log_Subsystem::ECONOMY,
           "Loan offer owner=% horizons=%..% max=%..% capacity=% raw_capacity=% outstanding=% defaults=% first_loan=% "
           "player_wealth_valid=% player_wealth=% revenue_per_day=% world_wealth_valid=% world_wealth=% players=%",
           owner_id, offer.min_horizon_days, offer.max_horizon_days,
           loan_offer_max_for_horizon(offer, LOAN_HORIZON_MIN_DAYS), loan_offer_max_for_horizon(offer, LOAN_HORIZON_MAX_DAYS),
           offer.planning_capacity, raw, offer.outstanding, defaults, offer.is_first_loan, view.player_wealth_valid,
           view.player_wealth, revenue, view.world_wealth_valid, view.world_wealth, authoritative_players.count());
  return offer;
}

s32 loan_calculate_rate_bps(u64 owner_id, s64 amount, s64 horizon_days, const LoanOffer& offer) {
  return loan_rate_bps_for(amount, horizon_days, offer, player_loans_defaulted_count(owner_id));
}

namespace {
// The decision of a first-time application, logged where it is made; fills the candidate on OK.
A decide_application(u64 owner_id, s64 amount, s64 horizon_days, s64 installment, u64 request_id, PlayerLoan* candidate) {
  LoanOffer offer = loan_calculate_offer(owner_id);
  if (!loan_offer_horizon_in_range(offer, horizon_days)) {
    log_warning(Log_Subsystem::ECONOMY, "Loan application rejected: horizon owner=% horizon=% allowed=%..%", owner_id,
                horizon_days, offer.min_horizon_days, offer.max_horizon_days);
    return A::INVALID_HORIZON;
  }
  s64 max = loan_offer_max_for_horizon(offer, horizon_days);
  if (amount <= 0 || amount > max) {
    log_warning(Log_Subsystem::ECONOMY, "Loan application rejected: amount owner=% amount=% horizon=% authoritative_max=%",
                owner_id, amount, horizon_days, max);
    return A::AMOUNT_TOO_HIGH;
  }
  s32 rate = loan_calculate_rate_bps(owner_id, amount, horizon_days, offer);
  s64 minimum = loan_minimum_installment(amount, rate, horizon_days);
  if (installment < minimum) {
    log_warning(Log_Subsystem::ECONOMY, "Loan application rejected: payment owner=% installment=% minimum=% amount=% horizon=%",
                owner_id, installment, minimum, amount, horizon_days);
    return A::INVALID_PAYMENT;
  }
  s64 ceiling = loan_installment_ceiling(amount, rate, horizon_days);
  *candidate = PlayerLoan{};
  candidate->id = static_cast<player_loan_id>(request_id);
  candidate->owner_id = static_cast<player_id>(owner_id);
  candidate->principal = amount;
  candidate->outstanding = amount;
  candidate->rate_bps = rate;
  candidate->installment = installment < ceiling ? installment : ceiling;
  candidate->origination_day = authoritative_game_day();
  candidate->last_accrual_day = candidate->origination_day;
  candidate->horizon_days = horizon_days;
  candidate->status = LOAN_STATUS::ACTIVE;
  candidate->revision = 1;
  return A::OK;
}

Loan_Origination_Result stored_outcome(A result, u64 request_id) {
  if (result != A::OK) return {result, nullptr};
  PlayerLoan* loan = get_player_loan(request_id);
  return loan ? Loan_Origination_Result{A::OK, loan} : Loan_Origination_Result{A::INTERNAL_FAILURE, nullptr};
}
}  // namespace

Loan_Origination_Result loan_originate(u64 owner_id, s64 amount, s64 horizon_days, s64 installment, u64 request_id) {
  log_info(Log_Subsystem::ECONOMY, "Loan application owner=% amount=% horizon=% installment=%", owner_id, amount,
           horizon_days, installment);
  if (request_id == 0 || !get_player(owner_id)) {
    log_warning(Log_Subsystem::ECONOMY, "Loan application rejected: unknown player owner=%", owner_id);
    return {A::INTERNAL_FAILURE, nullptr};
  }
  // A request the store already answered gets that answer again, rejections included.
  Loan_Origination_Outcome probe = economy_store_port.originate_loan(request_id, owner_id, amount, horizon_days,
                                                                     installment, A::INTERNAL_FAILURE, nullptr);
  if (probe.handled) return stored_outcome(probe.result, request_id);

  PlayerLoan candidate{};
  A decision = decide_application(owner_id, amount, horizon_days, installment, request_id, &candidate);
  Loan_Origination_Outcome outcome = economy_store_port.originate_loan(
      request_id, owner_id, amount, horizon_days, installment, decision, decision == A::OK ? &candidate : nullptr);
  if (!outcome.handled) return {A::INTERNAL_FAILURE, nullptr};
  Loan_Origination_Result result = stored_outcome(outcome.result, request_id);
  if (result.loan) {
    const PlayerLoan& loan = *result.loan;
    s64 minimum = loan_minimum_installment(loan.principal, loan.rate_bps, loan.horizon_days);
    Loan_Schedule schedule = loan_simulate_schedule(loan.principal, loan.rate_bps, loan.horizon_days, loan.installment);
    log_info(Log_Subsystem::ECONOMY,
             "Loan approved owner=% loan=% principal=% interest=% installment=% minimum=% rate_bps=% horizon=% "
             "clears_after=% matures_day=%",
             owner_id, request_id, loan.principal, schedule.total_interest, loan.installment, minimum, loan.rate_bps,
             loan.horizon_days, schedule.days_to_clear, loan_maturity_day(loan));
  }
  return result;
}

LOAN_REPAYMENT_RESULT loan_repay(u64 owner_id, u64 loan_id, s64 amount, u64 request_id) {
  log_info(Log_Subsystem::ECONOMY, "Loan repayment owner=% loan=% amount=%", owner_id, loan_id, amount);
  if (owner_id == 0 || request_id == 0) return LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  return economy_store_port.repay_loan(request_id, owner_id, loan_id, amount);
}

bool loan_service_day(s64 game_day) {
  // Every player, borrower or not, in one store call: the day costs one round trip, not one per
  // player inside the tick.
  std::vector<u64> owners;
  owners.reserve(static_cast<size_t>(authoritative_players.count()));
  for (auto& entry : authoritative_players) {
    u64 owner_id = static_cast<u64>(entry.value.id);
    if (owner_id != 0) owners.push_back(owner_id);
  }
  if (owners.empty()) return true;
  return finance_service_day_for_target(owners, game_day).ok;
}

void reset_player_loan_authoritative_runtime() { player_loans.clear(); }
