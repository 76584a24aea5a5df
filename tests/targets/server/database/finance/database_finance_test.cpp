// Loan rows, the three finance operations and the finance projection on the real database, with
// a real unit in memory: the origination's gold and its replay, the repayment and daily service
// tables, the control-node fence, the batched day and what the projection brings into memory.
#include "game/item/item_pool.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/players/player_loans.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/task_store_fixture.h"

namespace database_finance_test {

using A = LOAN_APPLICATION_RESULT;
using R = LOAN_REPAYMENT_RESULT;

// Gives each test an empty loan runtime and the stored type ids of gold and of the quorl, which
// the finance operations take as arguments. The helpers either call an operation with this node's
// lease or write and read rows directly, so an operation's effect is checked in the tables and not
// by its own answer alone.
class Finance_Store_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the lookups below would run without a prepared database.
    if (IsSkipped() || HasFatalFailure()) return;
    reset_player_loan_authoritative_runtime();
    gold = db_item_type_id(db(), &type_info_Gold);
    quorl_type = db_entity_type_id(db(), type_of<Quorl>());
    // An id of 0 means the type is not known to the store. Stopping here gives a clear cause
    // instead of a later failure such as "invalid repayment", which a gold id of 0 produces.
    ASSERT_GT(gold, 0);
    ASSERT_GT(quorl_type, 0);
  }
  void TearDown() override {
    reset_player_loan_authoritative_runtime();
    Task_Store_Test::TearDown();
  }

  // A loan fresh from its origination: nothing repaid, no interest yet, and accrual starting on
  // the origination day. The installment is 34 whatever the amount, to agree with the 34 that
  // originate() passes; status and revision keep their defaults.
  static PlayerLoan candidate(u64 id, s64 amount, s64 horizon, s64 day = 1) {
    PlayerLoan loan{};
    loan.id = static_cast<player_loan_id>(id);
    loan.owner_id = static_cast<player_id>(OWNER);
    loan.principal = amount;
    loan.outstanding = amount;
    loan.rate_bps = 300;
    loan.installment = 34;
    loan.origination_day = day;
    loan.last_accrual_day = day;
    loan.horizon_days = horizon;
    return loan;
  }
  Db_Finance_Origination originate(u64 request, s64 amount, s64 horizon, const PlayerLoan* loan,
                                   A decision = A::OK) {
    // The request id identifies the operation: the first call records an outcome, and a repeat
    // with the same figures returns it. A null loan with INTERNAL_FAILURE works as a probe, which
    // finds a recorded outcome but records nothing for an unknown request.
    return db_finance_originate(db(), NODE, LEASE, request, OWNER, amount, horizon, 34, decision, loan, gold,
                                quorl_type);
  }
  // A stored loan row with the given figures, as an origination would leave it.
  void loan_row(u64 id, s64 outstanding, s64 installment, s64 origination_day, s64 horizon, s64 rate = 0,
                s64 status = 0) {
    // The principal equals the outstanding amount and the last accrual day equals the origination
    // day, so a first service starts from a loan without history. The column order differs from
    // the parameter order: the rate comes before the installment in the statement.
    sql(tprint("INSERT INTO player_loans (id, owner_id, principal, interest_accrued, interest_paid, outstanding, "
               "rate_bps, installment, origination_day, horizon_days, last_accrual_day, status) "
               "VALUES (%, %, %, 0, 0, %, %, %, %, %, %, %)",
               id, OWNER, outstanding, outstanding, rate, installment, origination_day, horizon, origination_day,
               status));
  }
  // A stored gold stack of the owner in the unit (not in memory).
  void gold_row(u64 id, s64 count) {
    // The stack needs a second row that places it in the unit. The slot's x is the id modulo 32,
    // so 70 and 71 land on x 6 and 7; two ids that differ by 32 would claim the same tile.
    sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) "
               "VALUES (%, %, %, 0, %, %)",
               id, gold, count, OWNER, unit_id));
    sql(tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (%, 1, %, %, 20, 4)", id,
               unit_id, id % 32));
  }
  std::string loan_text(u64 id) {
    return sql(tprint("SELECT outstanding || ' ' || interest_accrued || ' ' || interest_paid || ' ' || status || ' ' "
                      "|| last_accrual_day FROM player_loans WHERE id = %",
                      id));
  }
  std::string stack_text(u64 id) {
    // Count and state, so an emptied stack reads "0 1": its row stays in the table with another
    // state instead of being deleted.
    return sql(tprint("SELECT count || ' ' || state FROM item_stacks WHERE id = %", id));
  }
  // Operations, loans and stacks as text: equal before and after means nothing changed.
  std::string stored_state() {
    // Each part is wrapped in COALESCE because joining a NULL makes the whole text NULL, and one
    // empty table would hide the other two. Loans are compared with all their columns, stacks by
    // id and count.
    return sql("SELECT (SELECT COALESCE(string_agg(sequence || ':' || result, ',' ORDER BY sequence), '') "
               "FROM finance_operations) || ' / ' || (SELECT table_text FROM (SELECT COALESCE(string_agg("
               "row_to_json(l)::text, ',' ORDER BY id), '') AS table_text FROM player_loans l) x) || ' / ' || "
               "(SELECT COALESCE(string_agg(id || ':' || count, ',' ORDER BY id), '') FROM item_stacks)");
  }
  // The planner setting of the connection the operations run on.
  std::string plan_cache_mode() {
    // The setting belongs to a session, so it is asked for on the store's own connection. The
    // value is copied into the string before PQclear, which frees the memory PQgetvalue points
    // into; a failed query gives "?", which matches no expected value.
    PGresult* result = db_pq_exec(db(), "SHOW plan_cache_mode");
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "?";
    PQclear(result);
    return value;
  }
  s64 operations() { return std::stoll(sql("SELECT count(*) FROM finance_operations")); }
  Db_Finance_Service service(s64 day) { return db_finance_service_owner(db(), NODE, LEASE, OWNER, day, gold); }
  // A live node with a smaller id prefix: this node is no longer the control node.
  void lose_control() {
    // The new node is live: it is ready and its lease runs for another hour. It has prefix 4000
    // and this node moves to 4001, so the smallest live prefix is no longer ours, although our own
    // lease token is unchanged.
    sql("INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-0', 4000, 9, true, clock_timestamp() + interval '1 hour')");
    sql("UPDATE game_nodes SET id_prefix = 4001 WHERE node_id = 'node-a'");
  }

  s64 gold = 0;
  s64 quorl_type = 0;
};

TEST_F(Finance_Store_Test, LoanRowsKeepTheirTermsAndOnlyMoveForwardByRevision) {
  PlayerLoan loan = candidate(31, 333, 10, 4);
  loan.status = LOAN_STATUS::ACTIVE;
  ASSERT_TRUE(db_upsert_player_loan(db(), &loan).ok);
  PlayerLoan stale = loan;
  stale.outstanding = 1;  // same revision: the row stays as it is, and the write still succeeds
  ASSERT_TRUE(db_upsert_player_loan(db(), &stale).ok);
  PlayerLoan newer = loan;
  newer.revision = 2;
  newer.outstanding = 200;
  newer.interest_accrued = 3;
  newer.status = LOAN_STATUS::DEFAULTED;
  newer.principal = 9999;  // the terms never change after the first insert
  // Revision 2 is higher than the stored one, so outstanding, interest and status are taken over.
  // The principal of 9999 is ignored in the same write, and the row keeps 333.
  ASSERT_TRUE(db_upsert_player_loan(db(), &newer).ok);

  Db_List_Result<PlayerLoan> read = db_read_player_loans(db());
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.rows.size(), 1u);
  const PlayerLoan& row = read.rows[0];
  EXPECT_EQ(row.principal, 333);
  EXPECT_EQ(row.outstanding, 200);
  EXPECT_EQ(row.interest_accrued, 3);
  EXPECT_EQ(row.status, LOAN_STATUS::DEFAULTED);
  EXPECT_EQ(row.revision, 2u);
  EXPECT_EQ(row.rate_bps, 300);
  EXPECT_EQ(row.installment, 34);
  EXPECT_EQ(row.origination_day, 4);
  EXPECT_EQ(row.horizon_days, 10);
  // A null loan is answered with an error that names the operation, not dereferenced.
  EXPECT_EQ(db_upsert_player_loan(db(), nullptr).error, "upsert.player_loans null loan");
}

TEST_F(Finance_Store_Test, AnOriginationPlacesItsGoldOnceAndProjectsIt) {
  quorl(501);  // at tile (2, 2)
  // A probe before the real call shows whether the request is already known. Sequence 0 and found
  // == false mean it is not, and no operation row is left that would make the later origination
  // look like a replay.
  Db_Finance_Origination probe = originate(40, 333, 10, nullptr, A::INTERNAL_FAILURE);
  EXPECT_TRUE(probe.error.empty()) << probe.error;
  EXPECT_EQ(probe.result, A::INTERNAL_FAILURE);
  EXPECT_EQ(probe.sequence, 0u);
  EXPECT_FALSE(probe.found) << "a probe of an unknown request records nothing";
  EXPECT_EQ(operations(), 0);

  PlayerLoan loan = candidate(40, 333, 10);
  Db_Finance_Origination made = originate(40, 333, 10, &loan);
  ASSERT_TRUE(made.error.empty()) << made.error;
  EXPECT_EQ(made.result, A::OK);
  EXPECT_GT(made.sequence, 0u);
  EXPECT_TRUE(made.found);
  // The stack takes the request's id, 40, just as the loan does. It also carries the sequence of
  // the operation that made it, which ties the gold to that one origination.
  EXPECT_EQ(sql("SELECT count || ' ' || owner_id || ' ' || simulation_unit_id || ' ' || finance_sequence "
                "FROM item_stacks WHERE id = 40"),
            tprint("333 % % %", OWNER, unit_id, made.sequence));
  EXPECT_EQ(sql("SELECT x || ',' || y || ' ' || owner_kind || ' ' || state FROM item_slots WHERE stack_id = 40"),
            "2,2 1 2")
      << "on the quorl's tile";

  // The same request again returns the recorded sequence and places no second stack.
  Db_Finance_Origination again = originate(40, 333, 10, &loan);
  EXPECT_EQ(again.result, A::OK);
  EXPECT_EQ(again.sequence, made.sequence);
  EXPECT_TRUE(again.found);
  // The candidate is still made for 333 while the request says 334. This is refused before the
  // recorded request is compared, hence a different error from the probe below, which has no
  // candidate and gets as far as the comparison with the stored 333.
  Db_Finance_Origination changed = originate(40, 334, 10, &loan);
  EXPECT_EQ(changed.error, "invalid derived origination") << "the candidate must match the request";
  Db_Finance_Origination mismatch = originate(40, 334, 10, nullptr, A::INTERNAL_FAILURE);
  EXPECT_EQ(mismatch.error, "finance request payload mismatch");
  EXPECT_EQ(mismatch.result, A::INTERNAL_FAILURE);
  EXPECT_EQ(sql("SELECT count(*) FROM player_loans") + " " + std::to_string(operations()), "1 1");

  // The projection brings the loan and the stack into memory, as the store holds them.
  Db_Result<u64> applied = db_apply_finance_state(db(), NODE, LEASE, 0, made.sequence);
  // The fourth argument is the mark already applied and the fifth is the one that must be reached.
  // The answer is the new mark, which the caller passes as its starting point next time.
  ASSERT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(applied.value, made.sequence);
  ASSERT_NE(get_player_loan(40), nullptr);
  EXPECT_EQ(get_player_loan(40)->outstanding, 333);
  ItemStack* stack = get_item_raw(40);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->count, 333);
  EXPECT_EQ(stack->finance_sequence, made.sequence);
  world_tile at{};
  ASSERT_TRUE(get_item_pos(40, &at));
  EXPECT_EQ(at, tile(2, 2));
  ObjectPersistenceState* state = item_persistence_state(40, false);
  ASSERT_NE(state, nullptr);
  // Saved and not dirty: the row already exists in the store, so memory follows it. A dirty mark
  // would make the next frame write back a stack the finance operation owns.
  EXPECT_TRUE(state->saved);
  EXPECT_FALSE(state->dirty) << "the frame flush must not write it back";
  ASSERT_TRUE(db_apply_finance_state(db(), NODE, LEASE, applied.value, applied.value).ok) << "nothing new: no change";
  EXPECT_EQ(get_item_raw(40)->count, 333);
}

TEST_F(Finance_Store_Test, OriginationsOutsideTheControlNodeOrWithoutAPlaceRecordNoGold) {
  PlayerLoan loan = candidate(41, 100, 10);
  // No quorl and no camera: the unit's centre tile.
  ASSERT_EQ(originate(41, 100, 10, &loan).result, A::OK);
  EXPECT_EQ(sql("SELECT x || ',' || y FROM item_slots WHERE stack_id = 41"), "16,16");
  // A rejection is recorded and replayed; it places nothing.
  Db_Finance_Origination rejected = originate(42, 1000, 10, nullptr, A::AMOUNT_TOO_HIGH);
  EXPECT_EQ(rejected.result, A::AMOUNT_TOO_HIGH);
  // The repeat passes another decision, yet the recorded AMOUNT_TOO_HIGH comes back. The first
  // outcome of a request stands, even when it was a rejection.
  EXPECT_EQ(originate(42, 1000, 10, nullptr, A::INTERNAL_FAILURE).result, A::AMOUNT_TOO_HIGH);

  sql("UPDATE simulation_units SET ready = false");
  PlayerLoan nowhere = candidate(43, 100, 10);
  Db_Finance_Origination unplaced = originate(43, 100, 10, &nowhere);
  EXPECT_EQ(unplaced.result, A::INTERNAL_FAILURE) << "no usable unit: recorded as a failure, without a loan";
  EXPECT_EQ(sql("SELECT count(*) FROM player_loans WHERE id = 43"), "0");
  // The unit is made usable again so that the errors below can come only from the lost control and
  // not from a missing place for the gold.
  sql("UPDATE simulation_units SET ready = true");

  const std::string before = stored_state();
  lose_control();
  PlayerLoan late = candidate(44, 100, 10);
  // All three operations are tried with a node name and lease that were accepted until now. Each
  // must check that this node is still the control node, and must do so before it changes
  // anything, which the comparison of the stored state confirms.
  EXPECT_EQ(originate(44, 100, 10, &late).error, "control-node lease changed during origination");
  EXPECT_EQ(db_finance_repay(db(), NODE, LEASE, 45, OWNER, 41, 0, gold).error,
            "control-node lease changed during repayment");
  EXPECT_EQ(service(3).error, "control-node lease changed during daily service");
  EXPECT_EQ(stored_state(), before) << "without the fence nothing is written";
}

TEST_F(Finance_Store_Test, RepaymentsTakeGoldInStackOrderAndAnswerByTheLoan) {
  // One repayment with the state before and after it. The stacks are listed in id order, which is
  // the order gold is taken in: 150 against 100 and 100 empties the first and leaves 50 in the
  // second.
  struct Case {
    const char* name;
    s64 outstanding;
    s64 status;
    std::vector<s64> stacks;
    s64 amount;
    u64 loan_id;
    R result;
    s64 collected;
    const char* loan_after;  // outstanding, interest accrued, interest paid, status, last accrual day
    std::vector<const char*> stacks_after;
  };
  const Case cases[] = {
      {"0 repays the whole outstanding", 150, 0, {100, 100}, 0, 60, R::OK, 150, "0 0 0 1 1", {"0 1", "50 0"}},
      {"500 against 100 and 200 collects 300", 500, 0, {100, 200}, 500, 60, R::PARTIAL, 300, "200 0 0 0 1",
       {"0 1", "0 1"}},
      {"a paid-off loan takes no gold", 0, 1, {100}, 0, 60, R::ALREADY_SETTLED, 0, "0 0 0 1 1", {"100 0"}},
      {"an unknown loan", 100, 0, {100}, 0, 61, R::UNKNOWN_LOAN, 0, "100 0 0 0 1", {"100 0"}},
      {"no gold on hand", 100, 0, {}, 0, 60, R::NO_GOLD, 0, "100 0 0 0 1", {}},
      {"a defaulted loan repaid in full is paid off", 80, 2, {100}, 0, 60, R::OK, 80, "0 0 0 1 1", {"20 0"}},
  };
  u64 request = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loans and stacks start afresh for each case, but the recorded operations stay. Every case
    // therefore needs a request id of its own, or it would be answered as a replay of the one
    // before.
    sql("DELETE FROM item_stacks; DELETE FROM player_loans");
    loan_row(60, c.outstanding, 10, 1, 10, 0, c.status);
    for (size_t i = 0; i < c.stacks.size(); i++) gold_row(70 + i, c.stacks[i]);
    Db_Finance_Repayment paid = db_finance_repay(db(), NODE, LEASE, ++request, OWNER, c.loan_id, c.amount, gold);
    ASSERT_TRUE(paid.error.empty()) << paid.error;
    EXPECT_EQ(paid.result, c.result);
    EXPECT_EQ(paid.applied_amount, c.collected);
    // Outcomes that take no gold, such as UNKNOWN_LOAN and NO_GOLD, are recorded as well. They get
    // a sequence, and a replay returns them like a successful repayment.
    EXPECT_GT(paid.sequence, 0u);
    // Reads loan 60 even in the case that asks for 61, to show that a wrong loan id leaves the
    // owner's real loan alone. The last accrual day stays 1 throughout: a repayment accrues no
    // interest.
    EXPECT_EQ(loan_text(60), c.loan_after);
    for (size_t i = 0; i < c.stacks_after.size(); i++) EXPECT_EQ(stack_text(70 + i), c.stacks_after[i]);
    Db_Finance_Repayment replay = db_finance_repay(db(), NODE, LEASE, request, OWNER, c.loan_id, c.amount, gold);
    EXPECT_EQ(replay.sequence, paid.sequence) << "a replay returns the recorded outcome";
    EXPECT_EQ(replay.applied_amount, c.collected);
    // The request id is known but the amount differs by one, so this is refused and not treated as
    // a new repayment.
    EXPECT_EQ(db_finance_repay(db(), NODE, LEASE, request, OWNER, c.loan_id, c.amount + 1, gold).error,
              "finance request payload mismatch");
  }
  EXPECT_EQ(db_finance_repay(db(), NODE, LEASE, 1, OWNER, 60, 0, 0).error, "invalid repayment");
}

TEST_F(Finance_Store_Test, TheDailyServicePaysOlderLoansFirstAndChargesOncePerDay) {
  // Two loans due 100 and 50 (the older by origination day first) with 120 gold on hand.
  loan_row(80, 1000, 100, 1, 20);
  loan_row(81, 1000, 50, 2, 20);
  gold_row(90, 120);
  Db_Finance_Service day3 = service(3);
  ASSERT_TRUE(day3.error.empty()) << day3.error;
  EXPECT_GT(day3.sequence, 0u);
  // The older loan gets its full 100 first, leaving 900. The remaining 20 go to the second loan,
  // whose installment of 50 is met in part: 1000 - 20 = 980.
  EXPECT_EQ(loan_text(80), "900 0 0 0 3");
  EXPECT_EQ(loan_text(81), "980 0 0 0 3");
  EXPECT_EQ(stack_text(90), "0 1");
  // The service is identified by owner and day, not by a request id, so repeating day 3 finds the
  // recorded operation and returns its sequence.
  EXPECT_EQ(service(3).sequence, day3.sequence) << "the same day again charges nothing";
  EXPECT_EQ(loan_text(80), "900 0 0 0 3");
  EXPECT_EQ(sql("SELECT applied_amount FROM finance_operations WHERE sequence = " + std::to_string(day3.sequence)),
            "120");

  // Horizon ending on day 20 (day 10 + 10): the whole balance is due on day 20, and an unpaid
  // balance turns DEFAULTED at the service of day 21. Interest accrues on the principal.
  sql("DELETE FROM player_loans");
  loan_row(82, 500, 10, 10, 10, 1000);
  EXPECT_TRUE(service(11).error.empty());
  EXPECT_EQ(loan_text(82), "505 5 0 0 11") << "no gold: the day's interest of 5 accrues";
  gold_row(91, 300);
  EXPECT_TRUE(service(20).error.empty());
  // This service adds one day's interest, 505 + 5 = 510. The 300 pay the 10 of interest first and
  // then 290 of the principal, which leaves 210.
  EXPECT_EQ(loan_text(82), "210 10 10 0 20") << "all 300 on hand taken against the whole 510, interest first";
  EXPECT_TRUE(service(21).error.empty());
  // Interest now accrues on the 210 still owed and comes to 2, giving 212. Stack 91 is empty, so
  // nothing is paid, and status 2 marks the default.
  EXPECT_EQ(loan_text(82), "212 12 10 2 21") << "still owed after the horizon: DEFAULTED";

  EXPECT_EQ(db_finance_service_owner(db(), NODE, LEASE, OWNER, 0, gold).error, "invalid daily finance service");
  // The four are days 3, 11, 20 and 21. The repeated day 3 and the invalid day 0 added no row.
  EXPECT_EQ(operations(), 4) << "one row per owner and day, loans or not";
}

TEST_F(Finance_Store_Test, ADayOfManyOwnersIsOneBatchThatChargesEachOnce) {
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (9, 'third', '', 'a', 'b', 'e')");
  loan_row(83, 100, 40, 1, 10);
  gold_row(92, 1000);
  const std::vector<u64> owners = {OWNER, 8, 9};
  Db_Finance_Day_Service day = db_finance_service_owners(db(), NODE, LEASE, owners, 2, gold);
  ASSERT_TRUE(day.ok) << day.error;
  // The batch reports the highest sequence it recorded, which a projection can use as the mark to
  // reach. Owners 8 and 9 have no loans but get an operation row as well.
  EXPECT_EQ(std::to_string(day.highest_sequence), sql("SELECT max(sequence) FROM finance_operations"));
  EXPECT_EQ(operations(), 3);
  EXPECT_EQ(loan_text(83), "60 0 0 0 2");
  Db_Finance_Day_Service retried = db_finance_service_owners(db(), NODE, LEASE, owners, 2, gold);
  ASSERT_TRUE(retried.ok) << retried.error;
  EXPECT_EQ(retried.highest_sequence, day.highest_sequence);
  EXPECT_EQ(loan_text(83), "60 0 0 0 2") << "a retried day charges once";

  // An owner without a user row fails its statement: the whole day rolls back.
  Db_Finance_Day_Service failed = db_finance_service_owners(db(), NODE, LEASE, {OWNER, 12345}, 3, gold);
  EXPECT_FALSE(failed.ok);
  // The first owner's charge ran before 12345 failed and was rolled back with it. The answer names
  // the owner whose statement failed, so the caller can tell which one stopped the day.
  EXPECT_EQ(failed.failed_owner, 12345u);
  EXPECT_NE(failed.error, "");
  EXPECT_EQ(loan_text(83), "60 0 0 0 2") << "the day stays unserviced for everybody";
  EXPECT_EQ(operations(), 3);
  EXPECT_EQ(plan_cache_mode(), "auto") << "the batch's planner setting ends with its transaction";
  // Day 3 left no operation behind when it rolled back, so this is a first charge and not a
  // replay: 60 - 40 = 20.
  ASSERT_TRUE(db_finance_service_owners(db(), NODE, LEASE, {OWNER}, 3, gold).ok) << "the connection is usable again";
  EXPECT_EQ(loan_text(83), "20 0 0 0 3");
  EXPECT_EQ(plan_cache_mode(), "auto");
}

TEST_F(Finance_Store_Test, TheProjectionFollowsTheStoreAndStopsAtAStackAheadOfIt) {
  // Three refusals that change nothing in memory: no lease, a required mark the store has not
  // reached (no operation exists yet, so its high-water is 0), and a node without a matching
  // lease.
  EXPECT_EQ(db_apply_finance_state(db(), NODE, 0, 0, 0).error, "finance projection requires a live game-node lease");
  EXPECT_EQ(db_apply_finance_state(db(), NODE, LEASE, 0, 5).error, "finance high-water 0 is behind required 5");
  EXPECT_EQ(db_apply_finance_state(db(), "node-x", LEASE, 0, 0).error,
            "game-node lease changed while applying finance state");

  // A stack in memory and in the store, emptied by a repayment, leaves memory and the holdings.
  loan_row(84, 500, 10, 1, 10);
  const world_tile at = spare_tile();
  stack(93, &type_info_Gold, 50, at);
  // Counts the stack among the owner's holdings first, so that the projection has something to
  // take out when the stack is emptied.
  economy_project_holding(get_item_raw(93));
  Db_Finance_Repayment paid = db_finance_repay(db(), NODE, LEASE, 7, OWNER, 84, 0, gold);
  // Amount 0 asks for the whole 500, but just 50 are on hand, so the result is PARTIAL and 450
  // stay owed.
  ASSERT_EQ(paid.result, R::PARTIAL);
  Db_Result<u64> applied = db_apply_finance_state(db(), NODE, LEASE, 0, paid.sequence);
  ASSERT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(get_item_raw(93), nullptr);
  EXPECT_EQ(item_persistence_state(93, false), nullptr);
  EXPECT_EQ(get_player_loan(84)->outstanding, 450);

  // A local change not yet stored stops the projection at that stack; the mark stays behind.
  stack(94, &type_info_Gold, 60, spare_tile());
  // Puts the copy in memory ahead of the store, where the repayment below brings the row to
  // revision 2. Applying the row over it would lose the local change, so the projection has to
  // refuse.
  get_item_raw(94)->revision = 5;
  Db_Finance_Repayment second = db_finance_repay(db(), NODE, LEASE, 8, OWNER, 84, 10, gold);
  // OK, not PARTIAL, although the loan is still open: the 10 asked for were collected in full.
  ASSERT_EQ(second.result, R::OK);
  Db_Result<u64> blocked = db_apply_finance_state(db(), NODE, LEASE, applied.value, second.sequence);
  EXPECT_EQ(blocked.error, "local item 94 revision 5 is ahead of finance revision 2");
  get_item_raw(94)->revision = 1;
  // With revision 1 in memory the store is newer again. The call starts from the same mark as the
  // blocked one and succeeds, so the failed attempt skipped nothing: the count goes from 60 to 50.
  ASSERT_TRUE(db_apply_finance_state(db(), NODE, LEASE, applied.value, second.sequence).ok);
  EXPECT_EQ(get_item_raw(94)->count, 50);
  EXPECT_EQ(get_item_raw(94)->finance_sequence, second.sequence);
}

}  // namespace database_finance_test
