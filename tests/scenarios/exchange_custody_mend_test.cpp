// A withdrawal's task row and the custody it reserves are stored apart, so a node that dies
// between the two writes comes back with one without the other. Each case lets a child process
// place a bid and ask for a withdrawal through the game commands and stop cleanly, then changes
// the stored rows into what such a death leaves behind, starts the server again over them and
// checks that the custody came back in line (in memory and, after a frame, in the store) without
// touching what backs the open order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/simulation/market/exchange_custody.h"
#include "scenarios/exchange_restart_support.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/runtime.h"

namespace exchange_custody_mend_test {
namespace {

using namespace exchange_restart_support;

constexpr u64 FOUNDER = 7;  // places the exchange
constexpr u64 TRADER = 8;   // has no quorls, so the withdrawal stays queued
constexpr vec2l FLAG{2, 2};
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l EXCHANGE_TILE{10, 7};
constexpr s64 BID_PRICE = 10, BID_VOLUME = 5;  // backs 50 Gold
constexpr s64 WITHDRAWAL = 25;

enum class Lost { RESERVATION, TASK_ROW, COMPLETION_DELETE };

struct Mend_Case {
  const char* name;
  Lost lost;
  s64 deposited;  // the trader's Gold at the exchange before the bid
  s64 reserved_after;
  s64 free_after;
  s64 withdrawal_after;  // 0: no pending withdrawal
};

const Mend_Case CASES[] = {
    // The task row reached the store, the reservation did not: it is taken again from free Gold.
    {"ReservationLost", Lost::RESERVATION, 100, 75, 25, WITHDRAWAL},
    // The reservation reached the store, the task row did not: the reservation is freed.
    {"TaskRowLost", Lost::TASK_ROW, 100, 50, 50, 0},
    // The withdrawal consumed its reservation but its row stayed; nothing free is left to back
    // it, so it is cancelled and the bid keeps its Gold.
    {"CompletionDeleteLostNothingFree", Lost::COMPLETION_DELETE, 75, 50, 0, 0},
    // As above with 10 Gold free: the withdrawal shrinks to what can still be reserved.
    {"CompletionDeleteLostSomeFree", Lost::COMPLETION_DELETE, 85, 60, 0, 10},
};

void PrintTo(const Mend_Case& c, std::ostream* out) { *out << c.name; }

class Exchange_Custody_Mend : public Scenario_Test, public ::testing::WithParamInterface<Mend_Case> {
 protected:
  Exchange_Custody_Mend() : Scenario_Test(false) {}

  Exchange* exchange() { return get_exchange_from_chunk(EXCHANGE_TILE, exchange_id_); }

  // The child's part: an exchange, the trader's Gold in custody, a resting bid and a queued
  // withdrawal.
  bool set_up_market() {
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure() || !add_unit(UNIT_MIN, UNIT_CHUNKS)) return false;
    clear_ground({0, 0}, {14, 14});
    if (!add_player(FOUNDER) || !add_player(TRADER)) return false;
    if (!submit(FOUNDER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE))) return false;
    if (!submit(FOUNDER, make_place_block_command(EXCHANGE_TILE, BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE))) {
      return false;
    }
    run_ticks(1);
    const Scenario_Command_Outcome* placed = outcome_of(FOUNDER, GameCommandType::PLACE_BLOCK);
    if (!placed || !placed->result.ok) return false;
    exchange_id_ = placed->result.object_id;
    if (!exchange() || !credit_exchange_asset(exchange(), TRADER, &type_info_Gold, GetParam().deposited)) return false;
    run_ticks(1);
    if (!submit(TRADER, make_exchange_place_bid_command(EXCHANGE_TILE, exchange_id_, &type_info_Flour, BID_PRICE,
                                                        BID_VOLUME)))
      return false;
    run_ticks(1);
    if (!command_ok(TRADER, GameCommandType::EXCHANGE_PLACE_BID)) return false;
    if (!submit(TRADER, make_exchange_withdraw_command(EXCHANGE_TILE, exchange_id_, &type_info_Gold, WITHDRAWAL)))
      return false;
    run_ticks(1);
    return command_ok(TRADER, GameCommandType::EXCHANGE_WITHDRAW) &&
           exchange_asset_amount(exchange(), TRADER, &type_info_Gold, true) == BID_PRICE * BID_VOLUME + WITHDRAWAL;
  }

  // The stored rows as a death between the two writes leaves them.
  void lose(Lost lost) {
    const std::string withdrawal_stack = tprint(
        "SELECT s.id FROM item_stacks s JOIN item_slots slot ON slot.stack_id = s.id WHERE slot.owner_kind = % AND "
        "slot.owner_key = % AND s.owner_id = % AND s.state = 2 AND s.count = %",
        EXCHANGE_OWNER_KIND, exchange_id_, TRADER, WITHDRAWAL);
    const std::string stack = sql(withdrawal_stack);
    ASSERT_FALSE(stack.empty()) << "the withdrawal's reserved stack is stored";
    switch (lost) {
      case Lost::RESERVATION:
        sql(tprint("UPDATE item_stacks SET state = 0 WHERE id = %", stack));
        break;
      case Lost::TASK_ROW:
        sql("DELETE FROM tasks WHERE task_type = (SELECT id FROM task_types WHERE name = 'ExchangeWithdrawTask')");
        break;
      case Lost::COMPLETION_DELETE:
        sql(tprint("DELETE FROM item_slots WHERE stack_id = %", stack));
        sql(tprint("DELETE FROM item_stacks WHERE id = %", stack));
        break;
    }
  }

  s64 pending_withdrawal() {
    s64 amount = 0;
    if (!task_manager.tasks) return 0;
    for_each_stored_task(*task_manager.tasks, [&](Task& task) {
      const ExchangeWithdrawTask* withdraw = task_as<ExchangeWithdrawTask>(&task);
      if (withdraw && pending(task)) amount += withdraw->amount;
    });
    return amount;
  }

  u64 exchange_id_ = 0;
};

TEST_P(Exchange_Custody_Mend, ARestartBringsCustodyBackInLineWithOrdersAndWithdrawals) {
  const Mend_Case& c = GetParam();
  // The exchange id is the child's; a pipe brings it back.
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ids[0]);
    const bool ok = set_up_market();
    ssize_t written = write(ids[1], &exchange_id_, sizeof(exchange_id_));
    (void)written;
    if (ok) quit();
    std::fflush(nullptr);
    std::_Exit(ok && !HasFailure() && assertion_reports().empty() && process_exit_code == 0 ? 0 : 3);
  }
  close(ids[1]);
  ASSERT_EQ(read(ids[0], &exchange_id_, sizeof(exchange_id_)), static_cast<ssize_t>(sizeof(exchange_id_)));
  close(ids[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's set-up ended with status " << status;

  ASSERT_NO_FATAL_FAILURE(lose(c.lost));

  setenv("QUORLS_READY_FILE", "", 1);
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  Exchange* market = exchange();
  ASSERT_NE(market, nullptr);
  EXPECT_EQ(exchange_asset_amount(market, TRADER, &type_info_Gold, true), c.reserved_after);
  EXPECT_EQ(exchange_asset_amount(market, TRADER, &type_info_Gold, false), c.free_after);
  EXPECT_EQ(pending_withdrawal(), c.withdrawal_after);
  ASSERT_NE(get_orderbook(market, ITEM_TYPE::FLOUR), nullptr);
  EXPECT_EQ(memory_order_rows(market).size(), 1u) << "the bid stays";
  const std::vector<std::string> mended = log_lines_containing("exchange.custody mended");
  ASSERT_EQ(mended.size(), 1u);
  EXPECT_NE(mended[0].find(tprint("owner=% kind=Gold", TRADER)), std::string::npos) << mended[0];
  EXPECT_TRUE(log_lines_containing("exchange.custody orders unbacked").empty());

  // The mended custody and task reach the store with the next frame.
  run_ticks(1);
  Store_Reader store(database_url());
  ASSERT_TRUE(store.ok()) << store.error();
  for (const std::string& problem : market_store_mismatches(market, store)) ADD_FAILURE() << problem;
  std::printf("exchange custody mend: %s: %s", c.name, mended[0].c_str());
}

INSTANTIATE_TEST_SUITE_P(Lost_Writes, Exchange_Custody_Mend, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Mend_Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exchange_custody_mend_test
