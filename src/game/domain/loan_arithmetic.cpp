// Loan arithmetic. Pure functions, safe from any thread.
#include "game/domain/loan_arithmetic.h"

#include <cmath>
#include <limits>

namespace {
using i128 = __int128;

// Works out a loan's interest, installments, limits, rate and repayment, mostly in whole numbers:
// sums and products are widened to 128 bits and brought back to s64 through saturate.
// loan_daily_interest and the simulated schedule share one_day_interest, so a day is rounded the
// same way in both. The installment ceiling starts from the minimum, which is itself floored at
// one day's interest plus one. A loan's outstanding amount holds principal and unpaid interest
// together, and the functions that read or pay down a loan depend on that.
s64 saturate(i128 v) {
  if (v > std::numeric_limits<s64>::max()) return std::numeric_limits<s64>::max();
  if (v < std::numeric_limits<s64>::min()) return std::numeric_limits<s64>::min();
  return static_cast<s64>(v);
}

// (amount x rate + half) / (10000 x H): the horizon's interest for one day, rounded half up.
s64 one_day_interest(s64 amount, s64 rate_bps, s64 horizon_days) {
  // The horizon must be positive, which each caller checks first. Example: 1100 at 500 bps over 10
  // days is (550000 + 50000) / 100000 = 6, the exact 5.5 rounded up.
  i128 denominator = i128(10000) * horizon_days;
  return saturate((i128(amount) * rate_bps + denominator / 2) / denominator);
}
}  // namespace

s64 loan_unpaid_interest(const PlayerLoan& loan) {
  i128 unpaid = i128(loan.interest_accrued) - loan.interest_paid;
  return unpaid > 0 ? saturate(unpaid) : 0;
}

s64 loan_remaining_principal(const PlayerLoan& loan) {
  // With 1050 outstanding, 80 accrued and 30 paid, 50 is unpaid interest and 1000 is principal.
  i128 remaining = i128(loan.outstanding) - loan_unpaid_interest(loan);
  return remaining > 0 ? saturate(remaining) : 0;
}

s64 loan_maturity_day(const PlayerLoan& loan) { return saturate(i128(loan.origination_day) + loan.horizon_days); }

s64 loan_daily_interest(s64 remaining_principal, s64 rate_bps, s64 horizon_days) {
  if (remaining_principal <= 0 || horizon_days <= 0) return 0;
  return one_day_interest(remaining_principal, rate_bps, horizon_days);
}

// The level daily payment that clears the principal over the horizon, but never so low that
// interest eats it up.
s64 loan_minimum_installment(s64 principal, s64 rate_bps, s64 horizon_days) {
  if (principal <= 0 || horizon_days <= 0) return 0;
  // Without interest the principal is split evenly and rounded up: 1000 over 30 days gives 34, as
  // 33 a day would leave 10 unpaid.
  if (rate_bps <= 0) return saturate((i128(principal) + horizon_days - 1) / horizon_days);
  // The rate covers the whole horizon, so c is one day's share: 500 bps over 10 days gives 0.005.
  f64 c = static_cast<f64>(rate_bps) / (10000.0 * static_cast<f64>(horizon_days));
  // The annuity formula, with 0.5 added so that the cast rounds to nearest: 1000 at c = 0.005 over
  // 10 days is about 102.77, so 103.
  f64 annuity_value = static_cast<f64>(principal) * c / (1.0 - 1.0 / std::pow(1.0 + c, static_cast<f64>(horizon_days))) + 0.5;
  // Casting a double beyond the s64 range is undefined, so the cut-off sits a little below 2^63.
  s64 annuity = annuity_value >= 9.0e18 ? std::numeric_limits<s64>::max() : static_cast<s64>(annuity_value);
  // A payment equal to the day's interest would leave the principal untouched for good; one more
  // makes the balance fall from the first day.
  s64 floor = saturate(i128(one_day_interest(principal, rate_bps, horizon_days)) + 1);
  return annuity > floor ? annuity : floor;
}

s64 loan_installment_ceiling(s64 principal, s64 rate_bps, s64 horizon_days) {
  s64 minimum = loan_minimum_installment(principal, rate_bps, horizon_days);
  if (minimum <= 0) return 0;
  s64 multiple = saturate(i128(minimum) * LOAN_MAX_INSTALLMENT_MULTIPLE);
  // Principal plus one day's interest clears the loan on day one, so a larger payment has no use.
  // For 1000 at 500 bps over 10 days the minimum is 103, five times that is 515, whole is 1005,
  // and the ceiling is 515.
  s64 whole = saturate(i128(principal) + loan_daily_interest(principal, rate_bps, horizon_days));
  s64 ceiling = multiple < whole ? multiple : whole;
  // Keeps the range from minimum to ceiling from turning inside out.
  return ceiling > minimum ? ceiling : minimum;
}

s64 loan_scheduled_due(s64 balance, s64 installment, s64 days_remaining) {
  if (balance <= 0) return 0;
  // On the last day, or once the balance is no more than an installment, the whole balance falls
  // due: with one day left, 150 is due even if the installment is 103.
  if (installment < balance && days_remaining > 1) return installment;
  return balance;
}

Loan_Schedule loan_simulate_schedule(s64 principal, s64 rate_bps, s64 horizon_days, s64 installment) {
  if (horizon_days <= 0 || principal <= 0 || installment <= 0) return {0, 0};
  s64 balance = principal;
  s64 total = 0;
  s64 remaining = horizon_days;
  for (s64 day = 1; day <= horizon_days; day++, remaining--) {
    // Interest joins the balance before the day's payment. For 1000 at 500 bps over 10 days paying
    // 600, day one adds 5 and leaves 405, day two adds 2 and clears 407, so the result is 2 days
    // and 7 interest.
    s64 interest = one_day_interest(balance, rate_bps, horizon_days);
    balance = saturate(i128(balance) + interest);
    total = saturate(i128(total) + interest);
    balance -= loan_scheduled_due(balance, installment, remaining);
    if (balance <= 0) return {day, total};
  }
  return {horizon_days, total};
}

void loan_apply_payment(PlayerLoan* loan, s64 payment) {
  if (!loan || payment <= 0) return;
  s64 unpaid = loan_unpaid_interest(*loan);
  loan->interest_paid = saturate(i128(loan->interest_paid) + (payment < unpaid ? payment : unpaid));
  // The whole payment comes off, since outstanding includes the interest: paying 80 with 50 unpaid
  // settles the interest and lowers the principal by 30.
  loan->outstanding = saturate(i128(loan->outstanding) - payment);
  if (loan->outstanding <= 0) {
    loan->outstanding = 0;
    // A loan with another status, such as DEFAULTED, keeps it even when paid down to 0.
    if (loan->status == LOAN_STATUS::ACTIVE) loan->status = LOAN_STATUS::PAID_OFF;
  }
}

bool loan_offer_horizon_in_range(const LoanOffer& offer, s64 horizon_days) {
  // Both ends are inclusive. The last test refuses a zeroed offer, which would otherwise accept a
  // horizon of 0.
  return offer.min_horizon_days <= horizon_days && horizon_days <= offer.max_horizon_days && offer.max_horizon_days > 0;
}

s64 loan_offer_max_for_horizon(const LoanOffer& offer, s64 horizon_days) {
  if (!loan_offer_horizon_in_range(offer, horizon_days)) return 0;
  // Capacity is stated per 30 planning days and scaled to the horizon: 600 over 10 days is 200,
  // and 50 outstanding leaves 150.
  i128 room = i128(horizon_days) * offer.planning_capacity / LOAN_REVENUE_PLANNING_DAYS - offer.outstanding;
  if (room < 0) return 0;
  return room > LOAN_MAX_AMOUNT_CEILING ? LOAN_MAX_AMOUNT_CEILING : static_cast<s64>(room);
}

s64 loan_offer_best_max(const LoanOffer& offer) { return loan_offer_max_for_horizon(offer, offer.max_horizon_days); }

s32 loan_rate_bps_for(s64 amount, s64 horizon_days, const LoanOffer& offer, s64 defaulted_loans) {
  i128 rate = LOAN_BASE_RATE_BPS + i128(LOAN_HORIZON_PREMIUM_BPS_PER_DAY) * horizon_days;
  if (loan_offer_horizon_in_range(offer, horizon_days) && amount > 0) {
    i128 room = i128(horizon_days) * offer.planning_capacity / LOAN_REVENUE_PLANNING_DAYS - offer.outstanding;
    if (room > 0) {
      f64 ratio = static_cast<f64>(room < LOAN_MAX_AMOUNT_CEILING ? room : LOAN_MAX_AMOUNT_CEILING) / static_cast<f64>(amount);
      // The discount grows with how far the room covers the amount: half covered takes off 150
      // bps, fully covered or more takes off 300.
      rate -= static_cast<s64>((ratio < 1.0 ? ratio : 1.0) * LOAN_MAX_CREDIT_DISCOUNT_BPS);
    }
  }
  if (amount > 0 && horizon_days > 0 && !offer.is_first_loan) {
    f64 daily_need = static_cast<f64>(amount) / static_cast<f64>(horizon_days);
    // Only a share of revenue counts towards the daily need. 1000 over 10 days needs 100 a day;
    // revenue of 250 counts as 50, so the shortfall is 0.5 and adds 200 bps.
    f64 shortfall = 1.0 - LOAN_UNDERWRITING_INCOME_SHARE * static_cast<f64>(offer.revenue_per_day) / daily_need;
    if (shortfall > 0) rate += static_cast<s64>(shortfall * LOAN_MAX_SERVICE_PENALTY_BPS);
  }
  rate += i128(LOAN_DEFAULT_RATE_PENALTY_BPS) * defaulted_loans;
  // Clamped after every adjustment, which also makes the cast to s32 lossless.
  if (rate < LOAN_MIN_RATE_BPS) rate = LOAN_MIN_RATE_BPS;
  if (rate > LOAN_MAX_RATE_BPS) rate = LOAN_MAX_RATE_BPS;
  return static_cast<s32>(rate);
}

const char* loan_status_name(LOAN_STATUS status) {
  switch (status) {
    case LOAN_STATUS::ACTIVE: return "Active";
    case LOAN_STATUS::PAID_OFF: return "Paid off";
    case LOAN_STATUS::DEFAULTED: return "Defaulted";
    default: return "Unknown";
  }
}

const char* loan_application_result_message(LOAN_APPLICATION_RESULT result) {
  switch (result) {
    case LOAN_APPLICATION_RESULT::OK: return "Loan approved.";
    case LOAN_APPLICATION_RESULT::AMOUNT_TOO_HIGH: return "Requested amount exceeds what the bank will lend you right now.";
    case LOAN_APPLICATION_RESULT::INVALID_HORIZON: return "Choose one of the offered repayment horizons.";
    case LOAN_APPLICATION_RESULT::INVALID_PAYMENT: return "That daily payment is too small to clear the loan by its maturity.";
    case LOAN_APPLICATION_RESULT::INTERNAL_FAILURE: return "The bank could not process that application.";
    default: return "Unknown loan application result.";
  }
}

const char* loan_repayment_result_message(LOAN_REPAYMENT_RESULT result) {
  switch (result) {
    case LOAN_REPAYMENT_RESULT::OK: return "Payment made.";
    case LOAN_REPAYMENT_RESULT::PARTIAL: return "Paid what gold you had on hand; the rest is still owed.";
    case LOAN_REPAYMENT_RESULT::UNKNOWN_LOAN: return "That loan is no longer on the books.";
    case LOAN_REPAYMENT_RESULT::ALREADY_SETTLED: return "Nothing left owed on that loan.";
    case LOAN_REPAYMENT_RESULT::NO_GOLD: return "You have no gold on hand to pay with.";
    case LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE: return "The bank could not process that payment.";
    default: return "Unknown loan repayment result.";
  }
}
