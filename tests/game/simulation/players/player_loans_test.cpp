/*
 * Checks the loan rules from the bare arithmetic up to the calls that go through the economy
 * store. The first tests use plain numbers: rate and horizon give a minimum installment, that
 * gives a ceiling, and a simulated schedule shows when the debt clears. The middle tests build an
 * offer from a wealth view and the borrower's earlier loans, then derive the rate from that offer.
 * The last ones originate, repay and service loans against the fixture's store, where the request
 * id decides whether a call is new or a replay. Loans and recorded decisions are shared state, so
 * the order of steps inside a test matters.
 */
#include "game/simulation/players/player_loans.h"

#include <gtest/gtest.h>

#include "engine/array.h"
#include "loan_fixture.h"
#include "support/log_capture.h"

namespace {
using A = LOAN_APPLICATION_RESULT;
}

// Rates are basis points for the whole horizon, not per day: 300 on 1000 over 10 days is 30 in all
// at a constant balance, so 3 a day.
TEST(LoanArithmetic, InstallmentsInterestAndSchedule) {
  EXPECT_EQ(loan_minimum_installment(1000, 300, 10), 102) << "annuity 101.6 rounds to 102, above the floor of 4";
  EXPECT_EQ(loan_installment_ceiling(1000, 300, 10), 510) << "five times the minimum, below 1000 + 3";
  // Interest is rounded each day on the balance still owed. Paying 102 leaves 901, 802, 702, 602,
  // 502, 402, 301, 200 and 99, and the daily interest of 3, 3, 2, 2, 2, 2, 1, 1, 1 and 0 adds up
  // to 17. Rounding only once at the end would give another total.
  Loan_Schedule schedule = loan_simulate_schedule(1000, 300, 10, 102);
  EXPECT_EQ(schedule.days_to_clear, 10);
  EXPECT_EQ(schedule.total_interest, 17);
  EXPECT_EQ(loan_minimum_installment(1001, 0, 10), 101) << "rate 0 is ceil(P / H)";
  EXPECT_EQ(loan_minimum_installment(1000, 0, 10), 100);
  // Five times the minimum would be 5000 here, so the cap of principal plus one day's interest
  // decides.
  EXPECT_EQ(loan_installment_ceiling(1000, 0, 1), 1000) << "never more than the whole principal and its interest";
  // A zero principal or a zero horizon must yield 0 rather than divide by zero.
  EXPECT_EQ(loan_minimum_installment(0, 300, 10), 0);
  EXPECT_EQ(loan_minimum_installment(1000, 300, 0), 0);
  EXPECT_EQ(loan_installment_ceiling(0, 300, 10), 0);
  EXPECT_EQ(loan_daily_interest(1000, 300, 10), 3);
  EXPECT_EQ(loan_daily_interest(1000, 5000, 10), 50);
  EXPECT_EQ(loan_daily_interest(150, 1000, 10), 2) << "1.5 rounds half up";
  EXPECT_EQ(loan_daily_interest(0, 300, 10), 0);
  // An installment of 0 gives an empty schedule, unlike one that is merely too small, which still
  // runs to the last day.
  EXPECT_EQ(loan_simulate_schedule(1000, 300, 10, 0).days_to_clear, 0);
  EXPECT_EQ(loan_simulate_schedule(1000, 300, 10, 50).days_to_clear, 10) << "the last day takes the whole balance";
  // Absurd figures from a client saturate instead of overflowing.
  EXPECT_GT(loan_minimum_installment(INT64_MAX, 5000, 10), 0);
  // The cap adds interest to the principal, and INT64_MAX plus interest does not fit in s64. A
  // wrapped sum would be negative and fail this check.
  EXPECT_GT(loan_installment_ceiling(INT64_MAX, 5000, 10), 0);

  struct Due {
    const char* name;
    s64 balance, installment, days_remaining, due;
  };
  const Due dues[] = {
      {"nothing owed", 0, 50, 5, 0},
      {"an installment below the balance", 200, 50, 5, 50},
      {"the last day takes everything", 200, 50, 1, 200},
      {"an installment above the balance", 30, 50, 5, 30},
  };
  for (const Due& d : dues) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(loan_scheduled_due(d.balance, d.installment, d.days_remaining), d.due);
  }
}

// The outstanding balance already contains the accrued interest, so 110 with 10 accrued is a
// principal of 100. A payment of 15 covers the 10 first and takes 5 off the principal, while
// outstanding falls by the full 15.
TEST(LoanArithmetic, PaymentsGoToInterestFirstAndCanSettleTheLoan) {
  PlayerLoan loan{};
  loan.outstanding = 110;
  loan.interest_accrued = 10;
  EXPECT_EQ(loan_remaining_principal(loan), 100);
  loan_apply_payment(&loan, 15);
  EXPECT_EQ(loan.interest_paid, 10);
  EXPECT_EQ(loan.outstanding, 95);
  EXPECT_EQ(loan.status, LOAN_STATUS::ACTIVE);
  loan_apply_payment(&loan, 0);
  EXPECT_EQ(loan.outstanding, 95);
  // An overpayment stops at a balance of zero; it must not turn into a negative debt.
  loan_apply_payment(&loan, 500);
  EXPECT_EQ(loan.outstanding, 0);
  EXPECT_EQ(loan.status, LOAN_STATUS::PAID_OFF);
  PlayerLoan defaulted{};
  defaulted.status = LOAN_STATUS::DEFAULTED;
  defaulted.outstanding = 5;
  loan_apply_payment(&defaulted, 5);
  EXPECT_EQ(defaulted.status, LOAN_STATUS::DEFAULTED) << "only an ACTIVE loan turns PAID_OFF here";
  // No expectation is needed: the call only has to return without touching the null loan.
  loan_apply_payment(nullptr, 5);

  EXPECT_STREQ(loan_status_name(LOAN_STATUS::PAID_OFF), "Paid off");
  // 9 stands for a value outside the enum. If an enumerator ever takes that value, this check and
  // the similar ones below need another number.
  EXPECT_STREQ(loan_status_name(static_cast<LOAN_STATUS>(9)), "Unknown");
  EXPECT_STREQ(loan_application_result_message(A::INVALID_HORIZON), "Choose one of the offered repayment horizons.");
  EXPECT_STREQ(loan_application_result_message(static_cast<A>(9)), "Unknown loan application result.");
  EXPECT_STREQ(loan_repayment_result_message(LOAN_REPAYMENT_RESULT::NO_GOLD), "You have no gold on hand to pay with.");
  EXPECT_STREQ(loan_repayment_result_message(static_cast<LOAN_REPAYMENT_RESULT>(9)), "Unknown loan repayment result.");
}

// From the player's economy to the loan's figures. A first loan of 1000 over 10 days is beyond an
// empty world's offer (333 at 10 days; the application is refused as AMOUNT_TOO_HIGH, see the
// finance port tests), so its rate and installment figures are checked at a capacity of 3000.
TEST_F(Loan_Test, OffersRatesInstallmentsAndSchedulesFromOneTable) {
  Loan_Wealth_View empty_world{};
  Loan_Wealth_View capacity_3000{};
  capacity_3000.world_wealth_valid = true;
  // 30000 over five players is 6000 each, and half of that is the capacity of 3000.
  capacity_3000.world_wealth = 30000;  // five players, half the average
  constexpr s64 NOT_LISTED = -1;
  // Rows are filled by position, so a new field must be added at the same place in every row. The
  // limit for a horizon is capacity * horizon / 30: 1000 * 10 / 30 gives 333, and 3000 * 10 / 30
  // gives 1000.
  struct Row {
    const char* name;
    const Loan_Wealth_View* view;
    s64 capacity, amount, horizon, max_for_horizon;
    s32 rate;
    s64 minimum, ceiling, days_to_clear, interest, daily_interest;
  };
  const Row rows[] = {
      {"first loan, empty world: 333 over 10 days", &empty_world, 1000, 333, 10, 333, 300, 34, 170, 10, 6, NOT_LISTED},
      {"first loan, empty world: 1000 over 30 days", &empty_world, 1000, 1000, 30, 1000, 500, 34, NOT_LISTED,
       NOT_LISTED, NOT_LISTED, 2},
      {"first loan at capacity 3000: 1000 over 10 days", &capacity_3000, 3000, 1000, 10, 1000, 300, 102, 510, 10, 17,
       NOT_LISTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoanOffer offer = loan_offer_for_view(1, *r.view);
    EXPECT_TRUE(offer.is_first_loan);
    EXPECT_EQ(offer.planning_capacity, r.capacity);
    EXPECT_EQ(loan_offer_max_for_horizon(offer, r.horizon), r.max_for_horizon);
    // The computed rate, not the expected one, feeds the figures below, so a wrong rate can make
    // several checks of the same row fail.
    const s32 rate = loan_calculate_rate_bps(1, r.amount, r.horizon, offer);
    EXPECT_EQ(rate, r.rate);
    const s64 minimum = loan_minimum_installment(r.amount, rate, r.horizon);
    EXPECT_EQ(minimum, r.minimum);
    if (r.ceiling != NOT_LISTED) {
      EXPECT_EQ(loan_installment_ceiling(r.amount, rate, r.horizon), r.ceiling);
    }
    if (r.days_to_clear != NOT_LISTED) {
      Loan_Schedule schedule = loan_simulate_schedule(r.amount, rate, r.horizon, minimum);
      EXPECT_EQ(schedule.days_to_clear, r.days_to_clear);
      EXPECT_EQ(schedule.total_interest, r.interest);
    }
    if (r.daily_interest != NOT_LISTED) {
      EXPECT_EQ(loan_daily_interest(r.amount, rate, r.horizon), r.daily_interest);
    }
  }
}

TEST_F(Loan_Test, OffersWeighWealthRevenueHistoryAndDefaults) {
  LoanOffer first = loan_calculate_offer(1);
  EXPECT_TRUE(first.is_first_loan);
  EXPECT_EQ(first.planning_capacity, 1000) << "an empty world gives the fallback floor";
  EXPECT_EQ(loan_offer_max_for_horizon(first, 10), 333);
  EXPECT_EQ(loan_offer_max_for_horizon(first, 30), 1000);
  // 9 is one day short of the shortest horizon, so nothing is on offer, not a smaller share.
  EXPECT_EQ(loan_offer_max_for_horizon(first, 9), 0);
  EXPECT_EQ(loan_offer_best_max(first), 1000);

  struct Case {
    const char* name;
    // The two history entries come newest first. Revenue is the wealth gained per day between
    // them: (1100 - 1000) / (11 - 1) = 10.
    Loan_Wealth_View view;
    bool earlier_loan;
    s64 capacity;
    s64 revenue;
  };
  EconomicDailySummary day1{};
  day1.game_day = 1;
  day1.player_closing_wealth = 1000;
  day1.valid = true;
  EconomicDailySummary day11 = day1;
  day11.game_day = 11;
  day11.player_closing_wealth = 1100;
  EconomicDailySummary invalid11 = day11;
  invalid11.valid = false;
  // Own capacity is half the wealth, plus 30 days of revenue, plus a base of 200. A first loan
  // takes the larger of that and half the world's average wealth held between 500 and 5000: 40000
  // / 5 / 2 = 4000. With an earlier loan the world's wealth plays no part.
  const Case cases[] = {
      {"wealth 1000 and revenue 10: 500 + 300 + 200", {true, 1000, false, 0, 2, day11, day1}, true, 1000, 10},
      {"an invalid history entry means no revenue", {true, 1000, false, 0, 2, invalid11, day1}, true, 700, 0},
      {"one entry counts its closing wealth", {true, 0, false, 0, 1, day1, day1}, true, 30200, 1000},
      {"a falling wealth is no revenue", {true, 0, false, 0, 2, day1, day11}, true, 200, 0},
      {"first loan: half the average wealth", {true, 0, true, 40000, 0, {}, {}}, false, 4000, 0},
      {"first loan: a small world is raised to 500", {true, 0, true, 100, 0, {}, {}}, false, 500, 0},
      {"first loan: a rich world is held to 5000", {true, 0, true, 10000000, 0, {}, {}}, false, 5000, 0},
      {"first loan: a larger own capacity wins", {true, 20000, true, 100, 0, {}, {}}, false, 10200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the loan added for one case would remain and the later first-loan cases
    // would no longer be first loans.
    reset_player_loan_authoritative_runtime();
    // A loan that is already paid off is enough to end first-loan treatment.
    if (c.earlier_loan) add_loan(500, 1, LOAN_STATUS::PAID_OFF);
    LoanOffer offer = loan_offer_for_view(1, c.view);
    EXPECT_EQ(offer.is_first_loan, !c.earlier_loan);
    EXPECT_EQ(offer.planning_capacity, c.capacity);
    EXPECT_EQ(offer.revenue_per_day, c.revenue);
  }

  reset_player_loan_authoritative_runtime();
  add_loan(501, 1, LOAN_STATUS::DEFAULTED);
  // The 120 owed exceeds the halved capacity of 100, so the room must stop at 0 and not go
  // negative. Loan 503 belongs to another owner, and its 999 must not leak into these figures.
  add_loan(502, 1, LOAN_STATUS::ACTIVE, 120);
  add_loan(503, 2, LOAN_STATUS::ACTIVE, 999);
  LoanOffer penalised = loan_offer_for_view(1, Loan_Wealth_View{});
  EXPECT_EQ(penalised.planning_capacity, 100) << "one default halves the base 200";
  EXPECT_EQ(penalised.outstanding, 120) << "only the owner's active loans";
  EXPECT_EQ(loan_offer_max_for_horizon(penalised, 30), 0) << "owing more than the room leaves nothing";
  Array<PlayerLoan> mine = player_loans_for_owner(1, heap_allocator());
  EXPECT_EQ(mine.count, 2);
  // The list was allocated from the heap allocator passed in, so the caller has to free it.
  array_free(mine);
  EXPECT_EQ(player_loans_taken_count(1), 2);
  EXPECT_EQ(player_loans_defaulted_count(1), 1);
}

// The rate starts at 500 and adds 10 per day of horizon. Up to 300 comes off in proportion to the
// limit for that horizon divided by the amount: 2000 over 10 days has a limit of 1000, so 500 +
// 100 - 150 = 450.
TEST_F(Loan_Test, RatesRewardRoomAndPunishDefaults) {
  Loan_Wealth_View wealth{};
  wealth.world_wealth_valid = true;
  wealth.world_wealth = 30000;  // five players: a first-loan capacity of 3000
  LoanOffer offer = loan_offer_for_view(1, wealth);
  ASSERT_EQ(offer.planning_capacity, 3000);
  EXPECT_EQ(loan_calculate_rate_bps(1, 1000, 10, offer), 300) << "500 + 100 - 300";
  EXPECT_EQ(loan_calculate_rate_bps(1, 1000, 30, offer), 500) << "500 + 300 - 300";
  EXPECT_EQ(loan_calculate_rate_bps(1, 2000, 10, offer), 450) << "room 1000 of 2000 earns half the discount";
  // A horizon of 40 still gets a rate, 500 + 400; refusing such a horizon is left to
  // loan_originate.
  EXPECT_EQ(loan_calculate_rate_bps(1, 1000, 40, offer), 900) << "outside the range: no discount";

  // A first loan carries no revenue surcharge even though its revenue is 0, so the copy clears
  // that flag to bring the surcharge into play.
  LoanOffer established = offer;
  established.is_first_loan = false;
  established.revenue_per_day = 250;
  EXPECT_EQ(loan_calculate_rate_bps(1, 1000, 10, established), 500) << "revenue covers half the payment: +200";
  established.revenue_per_day = 500;
  EXPECT_EQ(loan_calculate_rate_bps(1, 1000, 10, established), 300) << "revenue covers the payment: no surcharge";

  // Owner 3 takes the defaults, which keeps them out of the offers made for player 1.
  for (u64 i = 0; i < 25; i++) add_loan(900 + i, 3, LOAN_STATUS::DEFAULTED);
  EXPECT_EQ(loan_calculate_rate_bps(3, 1000, 10, loan_offer_for_view(3, Loan_Wealth_View{})), 5000)
      << "25 defaults hit the cap";
}

TEST_F(Loan_Test, ApplicationsAreDecidedOnceAndReplayedByRequestId) {
  // Days count from 1, so four full days and ten seconds fall on day 5.
  clock.elapsed_game_seconds = 4 * 86400 + 10;  // day 5
  struct Case {
    const char* name;
    u64 owner;
    s64 amount, horizon, installment;
    u64 request;
    A result;
  };
  // Each request id is used once, because a repeated id would return the earlier decision instead
  // of judging the new input. At 10 days the limit is 333, and 300 has an annuity of about 30.5
  // that rounds down to 30, hence the probes at 334 and 29.
  const Case cases[] = {
      {"horizon 9", 1, 300, 9, 200, 11, A::INVALID_HORIZON},
      {"horizon 31", 1, 300, 31, 200, 12, A::INVALID_HORIZON},
      {"amount 0", 1, 0, 10, 200, 13, A::AMOUNT_TOO_HIGH},
      {"one above the offer", 1, 334, 10, 200, 14, A::AMOUNT_TOO_HIGH},
      {"a payment one below the minimum of 30", 1, 300, 10, 29, 15, A::INVALID_PAYMENT},
      {"unknown player", 42, 300, 10, 200, 16, A::INTERNAL_FAILURE},
      {"request id 0", 1, 300, 10, 200, 0, A::INTERNAL_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loan_Origination_Result r = loan_originate(c.owner, c.amount, c.horizon, c.installment, c.request);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.loan, nullptr);
  }
  EXPECT_EQ(decisions_recorded, 5) << "rejections are recorded too; unknown players and request 0 are not";

  Captured_Log log;
  // A payment above the ceiling is lowered, not refused, unlike one below the minimum. For 1000 at
  // 500 over 30 days the minimum is 34, so 170 is stored.
  Loan_Origination_Result approved = loan_originate(1, 1000, 30, 99999, 20);
  ASSERT_EQ(approved.result, A::OK);
  ASSERT_NE(approved.loan, nullptr);
  // The request id becomes the loan id, which is how a replay finds its loan again.
  EXPECT_EQ(static_cast<u64>(approved.loan->id), 20u);
  EXPECT_EQ(approved.loan->rate_bps, 500);
  EXPECT_EQ(approved.loan->installment, loan_installment_ceiling(1000, 500, 30)) << "stored as the ceiling";
  EXPECT_EQ(approved.loan->origination_day, 5);
  EXPECT_EQ(approved.loan->last_accrual_day, 5);
  EXPECT_EQ(log.count_containing("Loan approved owner=1 loan=20 principal=1000"), 1u);

  s64 recorded = decisions_recorded;
  Loan_Origination_Result again = loan_originate(1, 1000, 30, 99999, 20);
  EXPECT_EQ(again.result, A::OK);
  EXPECT_EQ(again.loan, get_player_loan(20));
  // The horizon is now a valid 10, yet the answer is the old one: the id alone selects the
  // recorded decision.
  Loan_Origination_Result rejection_again = loan_originate(1, 300, 10, 200, 11);
  EXPECT_EQ(rejection_again.result, A::INVALID_HORIZON) << "a replayed rejection stays a rejection";
  EXPECT_EQ(decisions_recorded, recorded);
  EXPECT_EQ(player_loans.count(), 1);

  store_forgets = true;
  EXPECT_EQ(loan_originate(2, 300, 10, 200, 30).result, A::INTERNAL_FAILURE) << "an unhandled request";
  store_forgets = false;
  // The store still holds the approval of request 20, but its loan is gone. Reporting OK would
  // hand the caller a null loan, so the result must be a failure.
  player_loans.clear();
  EXPECT_EQ(loan_originate(1, 1000, 30, 99999, 20).result, A::INTERNAL_FAILURE) << "approved but not projected";
}

TEST_F(Loan_Test, WithoutAStoreEveryFinanceOperationFails) {
  // Replaces the fixture's store with the default port, which completes none of these operations.
  economy_store_port = default_economy_store_port();
  EXPECT_EQ(loan_originate(1, 300, 10, 200, 5).result, A::INTERNAL_FAILURE);
  EXPECT_EQ(loan_repay(1, 5, 0, 6), LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE);
  EXPECT_FALSE(loan_service_day(3));
  EXPECT_EQ(player_loans.count(), 0);
}

TEST_F(Loan_Test, RepaymentAndDailyServiceGoThroughTheStore) {
  EXPECT_EQ(loan_repay(1, 77, 0, 9), LOAN_REPAYMENT_RESULT::PARTIAL);
  EXPECT_EQ(loan_repay(1, 78, 10, 9), LOAN_REPAYMENT_RESULT::UNKNOWN_LOAN);
  EXPECT_EQ(loan_repay(0, 77, 10, 9), LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE);
  EXPECT_EQ(loan_repay(1, 77, 10, 0), LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE);

  // Adds an entry under id 0 on purpose, to show that the daily service skips it.
  authoritative_players.set(0, make_default_player(0));
  EXPECT_TRUE(loan_service_day(4));
  EXPECT_EQ(serviced.size(), 5u) << "every player but id 0";
  // Cleared so that the last entry checked below comes from the failing run. The failing player is
  // listed too, since the attempt is recorded before the run stops.
  serviced.clear();
  service_fails_for = 3;
  EXPECT_FALSE(loan_service_day(4));
  EXPECT_EQ(serviced.back(), service_fails_for) << "nobody is serviced after the first failure";
}
