#pragma once
// Loan arithmetic both programs share: the constants, daily interest, the minimum and largest
// daily payment, the due amount, the repayment schedule, the payment rule, the offer's limits
// and the names and messages. Pure functions, safe from any thread. Products are taken in
// 128-bit integers and saturate, so a client's absurd figures cannot overflow.
#include "engine/base.h"
#include "generated/records.h"

constexpr s64 LOAN_HORIZON_MIN_DAYS = 10;
constexpr s64 LOAN_HORIZON_MAX_DAYS = 30;
constexpr f64 LOAN_WEALTH_FRACTION = 0.5;
constexpr s64 LOAN_REVENUE_PLANNING_DAYS = 30;
constexpr s64 LOAN_ESTABLISHED_BASE_AMOUNT = 200;
constexpr f64 LOAN_NEW_PLAYER_WEALTH_FRACTION = 0.5;
constexpr s64 LOAN_NEW_PLAYER_FALLBACK_AMOUNT = 1000;
constexpr s64 LOAN_NEW_PLAYER_MIN_AMOUNT = 500;
constexpr s64 LOAN_NEW_PLAYER_MAX_AMOUNT = 5000;
constexpr f64 LOAN_DEFAULT_CAPACITY_PENALTY = 0.5;
constexpr s64 LOAN_MAX_AMOUNT_CEILING = 100000;
constexpr s32 LOAN_BASE_RATE_BPS = 500;
constexpr s32 LOAN_HORIZON_PREMIUM_BPS_PER_DAY = 10;
constexpr s32 LOAN_MAX_CREDIT_DISCOUNT_BPS = 300;
constexpr f64 LOAN_UNDERWRITING_INCOME_SHARE = 0.2;
constexpr s32 LOAN_MAX_SERVICE_PENALTY_BPS = 400;
constexpr s32 LOAN_DEFAULT_RATE_PENALTY_BPS = 200;
constexpr s32 LOAN_MIN_RATE_BPS = 200;
constexpr s32 LOAN_MAX_RATE_BPS = 5000;
constexpr s64 LOAN_MAX_INSTALLMENT_MULTIPLE = 5;

struct Loan_Schedule {
  s64 days_to_clear;
  s64 total_interest;
};

s64 loan_unpaid_interest(const PlayerLoan& loan);
s64 loan_remaining_principal(const PlayerLoan& loan);
s64 loan_maturity_day(const PlayerLoan& loan);

// One day of the horizon's interest on the remaining principal, rounded half up.
s64 loan_daily_interest(s64 remaining_principal, s64 rate_bps, s64 horizon_days);
s64 loan_minimum_installment(s64 principal, s64 rate_bps, s64 horizon_days);
s64 loan_installment_ceiling(s64 principal, s64 rate_bps, s64 horizon_days);
s64 loan_scheduled_due(s64 balance, s64 installment, s64 days_remaining);
Loan_Schedule loan_simulate_schedule(s64 principal, s64 rate_bps, s64 horizon_days, s64 installment);
// Interest first, then principal; a loan paid down to 0 is PAID_OFF.
void loan_apply_payment(PlayerLoan* loan, s64 payment);

bool loan_offer_horizon_in_range(const LoanOffer& offer, s64 horizon_days);
s64 loan_offer_max_for_horizon(const LoanOffer& offer, s64 horizon_days);
s64 loan_offer_best_max(const LoanOffer& offer);
// The rate over the whole life of a loan, 200..5000 bps, for an owner with that many defaulted
// loans. The server counts them in its own table, the client in its copy of the player's loans.
s32 loan_rate_bps_for(s64 amount, s64 horizon_days, const LoanOffer& offer, s64 defaulted_loans);

const char* loan_status_name(LOAN_STATUS status);
const char* loan_application_result_message(LOAN_APPLICATION_RESULT result);
const char* loan_repayment_result_message(LOAN_REPAYMENT_RESULT result);
