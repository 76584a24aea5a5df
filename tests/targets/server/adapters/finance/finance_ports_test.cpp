// Loans through the server's finance ports on the real database and a real unit: an application
// from the command's view to the gold on its quorl's tile, its replay, a repayment, the day's
// service, the loan table's load after a restart, the tick gate's finance step and the owner's
// loan snapshot.
#include "game/item/item_pool.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/simulation/simulation_tick.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"

namespace finance_ports_test {

using A = LOAN_APPLICATION_RESULT;
using R = LOAN_REPAYMENT_RESULT;

// Each case runs loan calls through the installed finance ports against the test database, then
// compares three places: the finance tables, the loans and gold in memory, and the marks that say
// how far memory has followed the tables. SetUp saves the global ports and clock before replacing
// them, connects the server's own database handle, and makes this node the control node with a
// lease, without which finance operations are refused. TearDown puts the globals back and clears
// loans, economy and marks, so no case inherits another's debts.
class Finance_Ports_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base setup doesn't end this function by itself, and the steps
    // below need the database it prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    saved_store_port_ = economy_store_port;
    saved_parts_port_ = server_parts_port;
    saved_clock_ = game_simulation.world_clock;
    game_simulation.world_clock = WorldClock{};
    // Days count from 1: 259300 seconds hold three full days, so this is day 4. The extra 100
    // seconds keep the clock off the day's boundary.
    game_simulation.world_clock.elapsed_game_seconds = 3 * 86400 + 100;  // day 4
    reset_player_loan_authoritative_runtime();
    reset_economy_store_port_failures();
    economy_reset_runtime(true);  // no holdings of an earlier case weigh on the offers
    // The finance ports work on the global server_database, not on the fixture's db(), so it gets
    // its own connection to the same database.
    ASSERT_TRUE(db_connect(server_database, url()).ok);
    ASSERT_TRUE(db_seed_item_types(server_database).ok);
    ASSERT_TRUE(db_seed_entity_types(server_database).ok);
    set_server_node_id(NODE);
    server_game_node_lease_token = LEASE;
    server_control_node_cached = true;
    server_reset_finance_marks();
    install_server_finance_ports();
    // The second player makes the daily service cover more than the borrower; the expected
    // operation counts rely on it.
    authoritative_players.set(8, make_default_player(8));
    snapshots.clear();
  }
  void TearDown() override {
    economy_store_port = saved_store_port_;
    server_parts_port = saved_parts_port_;
    game_simulation.world_clock = saved_clock_;
    reset_player_loan_authoritative_runtime();
    economy_reset_runtime(true);
    server_reset_finance_marks();
    server_control_node_cached = false;
    server_game_node_lease_token = 0;
    db_disconnect(server_database);
    Task_Store_Test::TearDown();
  }
  s64 count(const char* table) { return std::stoll(sql(tprint("SELECT count(*) FROM %", table))); }

  // Static, because the port lambda that fills it captures nothing; SetUp therefore has to clear
  // it.
  static inline std::vector<std::pair<u64, s64>> snapshots;  // (owner of the first loan, loans sent)

 private:
  Economy_Store_Port saved_store_port_{};
  Server_Parts_Port saved_parts_port_{};
  WorldClock saved_clock_{};
};

TEST_F(Finance_Ports_Test, ALoanGoesFromTheApplicationToGoldOnTheQuorlsTileAndBack) {
  quorl(501);  // at tile (2, 2)
  Captured_Log log;
  // A first-time player in an empty world may borrow at most 333 over 10 days; the rejection is
  // recorded, without gold. (A first loan of 1000 over 10 days is beyond that offer.)
  EXPECT_EQ(loan_originate(OWNER, 1000, 10, 200, 39).result, A::AMOUNT_TOO_HIGH);
  EXPECT_EQ(log.count_containing("Loan application rejected: amount owner=7 amount=1000 horizon=10 authoritative_max=333"),
            1u);
  EXPECT_EQ(count("player_loans"), 0);
  // The last argument is the request id. The loan and its gold stack take the same number, which
  // is why 40 is used below to look up both.
  Loan_Origination_Result made = loan_originate(OWNER, 333, 10, 34, 40);
  ASSERT_EQ(made.result, A::OK);
  ASSERT_NE(made.loan, nullptr);
  EXPECT_EQ(made.loan->rate_bps, 300);
  EXPECT_EQ(made.loan->installment, 34);
  EXPECT_EQ(made.loan->origination_day, 4);
  ItemStack* gold = get_item_raw(40);
  ASSERT_NE(gold, nullptr) << "projected into memory";
  EXPECT_EQ(gold->count, 333);
  EXPECT_EQ(gold->item_type, &type_info_Gold);
  world_tile at{};
  ASSERT_TRUE(get_item_pos(40, &at));
  EXPECT_EQ(at, tile(2, 2));
  ASSERT_NE(item_persistence_state(40, false), nullptr);
  // The finance transaction has already written the gold's row, so the stack must arrive in memory
  // as saved and clean, with nothing left for ordinary persistence to write.
  EXPECT_TRUE(item_persistence_state(40, false)->saved);
  EXPECT_FALSE(item_persistence_state(40, false)->dirty);
  EXPECT_EQ(count("player_loans"), 1);
  EXPECT_EQ(count("finance_operations"), 2) << "the rejection and the loan";
  const u64 sequence = std::stoull(sql("SELECT max(sequence) FROM finance_operations"));
  // Applied equal to the highest stored sequence means that memory has caught up with the table,
  // the recorded rejection included.
  EXPECT_EQ(server_finance_high_water_applied, sequence);
  EXPECT_TRUE(server_finance_state_loaded);

  // The same request id with the same values is a replay: it gets the first answer and the same
  // loan, and adds no row, no gold and no sequence.
  Loan_Origination_Result again = loan_originate(OWNER, 333, 10, 34, 40);
  EXPECT_EQ(again.result, A::OK);
  EXPECT_EQ(again.loan, made.loan);
  EXPECT_EQ(count("player_loans"), 1) << "no second loan";
  EXPECT_EQ(count("finance_operations"), 2);
  EXPECT_EQ(server_finance_high_water_applied, sequence);
  EXPECT_EQ(get_item_raw(40)->count, 333);

  // Reusing request 40 with 334 instead of 333 is neither a replay nor a new loan, so it must fail
  // rather than return the stored answer.
  EXPECT_EQ(loan_originate(OWNER, 334, 10, 34, 40).result, A::INTERNAL_FAILURE);
  EXPECT_EQ(log.count_containing("Loan origination transaction failed request=40: finance request payload mismatch"), 1u);

  // The repayment empties the stack: it leaves memory, and the loan is paid off.
  EXPECT_EQ(loan_repay(OWNER, 40, 0, 42), R::OK);
  EXPECT_EQ(get_item_raw(40), nullptr);
  EXPECT_EQ(get_player_loan(40)->status, LOAN_STATUS::PAID_OFF);
  // Each further call uses a new request id; with 42 it would be a replay of the repayment instead
  // of a new attempt.
  EXPECT_EQ(loan_repay(OWNER, 40, 0, 43), R::ALREADY_SETTLED);
  EXPECT_EQ(loan_repay(OWNER, 99, 0, 44), R::UNKNOWN_LOAN);

  // A node that is not the control node runs no finance operation.
  server_control_node_cached = false;
  // Taken before the refused calls: unlike a rejected application, a refusal for not being the
  // control node leaves no record.
  const s64 operations = count("finance_operations");
  EXPECT_EQ(loan_originate(OWNER, 100, 10, 34, 45).result, A::INTERNAL_FAILURE);
  EXPECT_EQ(loan_repay(OWNER, 40, 0, 46), R::INTERNAL_FAILURE);
  EXPECT_FALSE(loan_service_day(4));
  EXPECT_EQ(count("finance_operations"), operations);
}

TEST_F(Finance_Ports_Test, TheDayIsServicedOncePerPlayerAndTheLoansSurviveARestart) {
  quorl(501);
  ASSERT_EQ(loan_originate(OWNER, 333, 10, 34, 40).result, A::OK);
  // One full day is added, so the clock stands 100 seconds into day 5, the day serviced next.
  game_simulation.world_clock.elapsed_game_seconds += 86400;  // day 5
  ASSERT_TRUE(loan_service_day(5));
  EXPECT_EQ(count("finance_operations"), 3) << "the origination, then one service per player";
  // 333 + 1 - 34 leaves a debt of 300, while the stack drops to 299: the interest raises the debt
  // but takes no gold of its own.
  EXPECT_EQ(get_player_loan(40)->outstanding, 333 + 1 - 34) << "a day's interest of 1, then the installment";
  EXPECT_EQ(get_item_raw(40)->count, 333 - 34);
  // The retry still answers true, since a day already serviced counts as done.
  ASSERT_TRUE(loan_service_day(5));
  EXPECT_EQ(count("finance_operations"), 3) << "a retried day charges once";
  EXPECT_EQ(get_item_raw(40)->count, 333 - 34);

  const LoanOffer before = loan_calculate_offer(OWNER);
  // A copy, not the pointer: the reset below empties the loan table that the pointer leads into.
  const PlayerLoan stored = *get_player_loan(40);
  // Stands in for the restart: the loans in memory go, the rows in the database stay.
  reset_player_loan_authoritative_runtime();
  Captured_Log log;
  ASSERT_TRUE(server_parts_port.load_player_loans());
  EXPECT_EQ(log.count_containing("Loaded 1 player loan records from the database."), 1u);
  ASSERT_NE(get_player_loan(40), nullptr);
  EXPECT_EQ(get_player_loan(40)->outstanding, stored.outstanding);
  EXPECT_EQ(get_player_loan(40)->revision, stored.revision);
  // The offer is worked out from the loans in memory, so equal offers show that the load brought
  // back what later decisions depend on.
  const LoanOffer after = loan_calculate_offer(OWNER);
  EXPECT_EQ(after.planning_capacity, before.planning_capacity);
  EXPECT_EQ(after.outstanding, before.outstanding);
  EXPECT_EQ(after.is_first_loan, before.is_first_loan);
}

TEST_F(Finance_Ports_Test, TheTickGateProjectsUpToTheRequiredMarkOrHoldsTheTick) {
  quorl(501);
  ASSERT_EQ(loan_originate(OWNER, 333, 10, 34, 40).result, A::OK);
  // Kept in a local because the reset below clears the global mark it comes from.
  const u64 high_water = server_finance_high_water_applied;
  // A new lease starts from nothing: the first gate projects everything again.
  server_reset_finance_marks();
  EXPECT_TRUE(server_finance_tick_gate());
  EXPECT_TRUE(server_finance_state_loaded);
  EXPECT_EQ(server_finance_high_water_applied, high_water);
  // The gate also raises the required mark to what it found, which is why the next call has
  // nothing to do.
  EXPECT_EQ(server_finance_high_water_required, high_water);
  EXPECT_TRUE(server_finance_tick_gate()) << "marks equal: nothing to do";

  // A peer announced a mark this store has not reached: the tick waits, the marks stay.
  server_finance_high_water_required = high_water + 5;
  Captured_Log log;
  // The store only reaches high_water while high_water + 5 is required. Running the tick anyway
  // would let it work on loans and gold that are out of date.
  EXPECT_FALSE(server_finance_tick_gate());
  EXPECT_EQ(log.count_containing(tprint("Could not apply finance high-water %: finance high-water % is behind required %",
                                        high_water + 5, high_water, high_water + 5)),
            1u);
  EXPECT_EQ(server_finance_high_water_applied, high_water);
}

TEST_F(Finance_Ports_Test, TheOwnerGetsEveryOneOfItsLoansAndNobodyElseDoes) {
  // A made-up address that is only compared, never dereferenced. Being static, it can be used in
  // the lambdas without a capture.
  static Socket_Peer* const peer = reinterpret_cast<Socket_Peer*>(0x10);
  server_parts_port.player_session_peer = [](u64 player) { return player == OWNER ? peer : nullptr; };
  server_parts_port.send_loan_snapshot = [](Socket_Peer* to, const PlayerLoan* loans, s64 n) {
    ASSERT_EQ(to, peer);
    // The owner is read from the first loan only when there is one, so an empty snapshot would be
    // recorded as owner 0 instead of reading past the array.
    snapshots.push_back({n > 0 ? static_cast<u64>(loans[0].owner_id) : 0, n});
  };
  PlayerLoan loan{};
  // The loans are put straight into the table in memory, since sending a snapshot needs no stored
  // rows. Two belong to the owner and one to player 8.
  for (u64 id : {1, 2}) {
    loan.id = static_cast<player_loan_id>(id);
    loan.owner_id = static_cast<player_id>(OWNER);
    player_loans.set(id, loan);
  }
  loan.id = static_cast<player_loan_id>(3);
  loan.owner_id = static_cast<player_id>(8);
  player_loans.set(3, loan);

  // One loan is passed in, but the snapshot carries all of its owner's loans, hence the count of 2
  // for a single send.
  send_loan_to_owner(*get_player_loan(1));
  send_loan_to_owner(*get_player_loan(3));  // not logged in here: nothing
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0], (std::pair<u64, s64>{OWNER, 2}));
  // The initial send takes its peer as an argument, so a null one must send nothing even though
  // the owner's session has a peer.
  send_init_player_loans(nullptr, OWNER);
  EXPECT_EQ(snapshots.size(), 1u) << "no peer: nothing";
}

}  // namespace finance_ports_test
