// Random trading on two exchanges, with the server stopped cleanly or killed at random frames and
// started again over the same store. Three players deposit, bid, ask, cancel and withdraw through
// the game commands; each run of the server is a child process, and after every stop the next run
// checks, as soon as its world is ready, that the markets and custody in memory are the stored
// rows, that every reserved holding is backed by an open order or a pending withdrawal (in memory
// and in the store), and that each player's gold and goods, wherever they lie, are the starting
// amounts moved by the stored trades and nothing else. The seed is printed; set
// QUORLS_EXCHANGE_PROPERTY_SEED to run one again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/simulation/market/exchange_custody.h"
#include "scenarios/exchange_restart_support.h"
#include "scenarios/harness/forked_scenario.h"
#include "scenarios/harness/scenario_harness.h"

namespace exchange_restart_property_test {
namespace {

using namespace exchange_restart_support;

constexpr u64 PLAYERS[] = {7, 8, 9};
constexpr vec2l FLAGS[] = {{2, 2}, {2, 12}, {12, 2}};
constexpr vec2l GOODS[] = {{4, 2}, {4, 12}, {12, 4}};
constexpr vec2l EXCHANGE_TILES[] = {{10, 7}, {6, 8}};
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
// What each player starts with, laid on the ground; most of it is deposited at the start, half at
// each exchange, and the rest is there for the random deposits.
constexpr s64 START_GOLD = 240, START_FLOUR = 30, START_ORE = 30;
constexpr s64 FIRST_DEPOSIT_GOLD = 80, FIRST_DEPOSIT_GOODS = 10;  // per exchange
constexpr u64 CARRY_TICKS = 240 * 120;
// Runs of the server after the first, and the ticks each runs before its stop. A start costs
// about three seconds (most of it the node's admission), which bounds how many fit.
constexpr s32 RESTARTS = 2;
constexpr u64 MIN_TICKS = 10, MAX_TICKS = 120;
// A child waiting to be killed keeps trading for at most this many ticks.
constexpr u64 TICKS_WHILE_DYING = 4000;
constexpr double CHILD_SECONDS = 120;

const Type_Info* const KINDS[] = {&type_info_Gold, &type_info_Flour, &type_info_IronOreItem};
s64 start_amount(const Type_Info* kind) {
  return kind == &type_info_Gold ? START_GOLD : kind == &type_info_Flour ? START_FLOUR : START_ORE;
}

struct Run_Watch {
  std::atomic<s32> phase;
  u64 exchange_ids[2];
  std::atomic<u64> ticks;
  std::atomic<u64> commands;
};
constexpr s32 RUN_STARTING = 0;
constexpr s32 RUN_TRADING = 1;
constexpr s32 RUN_READY_TO_DIE = 2;

Run_Watch* watch = nullptr;

// Every disagreement of the stored rows with the starting amounts moved by the stored trades.
std::vector<std::string> conservation_mismatches(Store_Reader& store) {
  std::vector<std::string> problems;
  for (u64 player : PLAYERS) {
    for (const Type_Info* kind : KINDS) {
      const std::string held = store.one(tprint(
          "SELECT COALESCE(sum(s.count), 0) FROM item_stacks s JOIN item_types t ON t.id = s.item_type WHERE "
          "s.owner_id = % AND t.name = '%' AND s.state & 1 = 0",
          player, kind->name));
      // Gold moves from buyer to seller at the trade price, goods the other way.
      const std::string moved = store.one(
          kind == &type_info_Gold
              ? tprint("SELECT COALESCE(sum(CASE WHEN seller = % THEN price * volume ELSE 0 END) - "
                       "sum(CASE WHEN buyer = % THEN price * volume ELSE 0 END), 0) FROM transactions",
                       player, player)
              : tprint("SELECT COALESCE(sum(CASE WHEN buyer = % THEN volume ELSE 0 END) - sum(CASE WHEN seller = % "
                       "THEN volume ELSE 0 END), 0) FROM transactions x JOIN item_types t ON t.id = x.item_type "
                       "WHERE t.name = '%'",
                       player, player, kind->name));
      if (held.empty() || moved.empty()) continue;  // the failed read is reported with the others
      if (std::stoll(held) != start_amount(kind) + std::stoll(moved)) {
        problems.push_back(tprint("player % holds % % in the store; started with % and the stored trades moved %",
                                  player, held, kind->name, start_amount(kind), moved));
      }
    }
  }
  if (!store.failed.empty()) problems.push_back("store read failed: " + store.failed);
  return problems;
}

class Exchange_Restart_Property : public Forked_Scenario_Test<Run_Watch> {
 protected:
  Exchange_Restart_Property() : Forked_Scenario_Test("exchange-property", &watch) {}

  void SetUp() override {
    Forked_Scenario_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* fixed = std::getenv("QUORLS_EXCHANGE_PROPERTY_SEED");
    seed_ = fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
    std::printf("exchange property: seed %llu\n", static_cast<unsigned long long>(seed_));
  }

  void report_child_log(const std::string& log) override {
    std::printf("exchange property: failed with seed %llu (QUORLS_EXCHANGE_PROPERTY_SEED=%llu)\n",
                static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
    Forked_Scenario_Test::report_child_log(log);
  }

  Exchange* exchange(s32 i) { return get_exchange_from_chunk(EXCHANGE_TILES[i], watch->exchange_ids[i]); }

  // ---- a run of the server in a child: never returns
  [[noreturn]] void run_child(s32 run, u64 ticks, bool clean) {
    const bool ok = run_server(run, ticks, clean);
    end_child(ok);
  }

  bool run_server(s32 run, u64 ticks, bool clean) {
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure() || !add_unit(UNIT_MIN, UNIT_CHUNKS)) {
      ADD_FAILURE() << "run " << run << ": no ready unit";
      return false;
    }
    if (run == 0) {
      if (!set_up_exchanges()) return false;
    } else {
      expect_restored(run);
    }
    std::mt19937_64 rng(seed_ * 1000003 + static_cast<u64>(run));
    watch->phase.store(RUN_TRADING);
    for (u64 tick = 0; tick < ticks; tick++) trade_one_tick(rng);
    if (clean) {
      quit();
      return true;
    }
    watch->phase.store(RUN_READY_TO_DIE);
    for (u64 tick = 0; tick < TICKS_WHILE_DYING; tick++) trade_one_tick(rng);
    ADD_FAILURE() << "run " << run << " was never killed";
    return false;
  }

  // Flags, goods on the ground, two exchanges and the first deposits, all carried in by quorls.
  bool set_up_exchanges() {
    clear_ground({0, 0}, {14, 14});
    for (size_t p = 0; p < std::size(PLAYERS); p++) {
      if (!add_player(PLAYERS[p])) return failed("no player");
      if (!submit(PLAYERS[p], make_place_block_command(FLAGS[p], BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)))
        return failed("flag refused");
      for (const Type_Info* kind : KINDS) {
        if (!lay_down(kind, start_amount(kind), PLAYERS[p], GOODS[p])) return failed("goods not laid down");
      }
    }
    for (s32 i = 0; i < 2; i++) {
      if (!submit(PLAYERS[i], make_place_block_command(EXCHANGE_TILES[i], BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE)))
        return failed("exchange refused");
    }
    run_ticks(1);
    for (s32 i = 0; i < 2; i++) {
      const Scenario_Command_Outcome* placed = outcome_of(PLAYERS[i], GameCommandType::PLACE_BLOCK);
      if (!placed || !placed->result.ok) return failed("no exchange");
      watch->exchange_ids[i] = placed->result.object_id;
      if (!exchange(i)) return failed("exchange not found");
    }
    // One exchange after the other: a second request for the same ground stack while a quorl
    // still hauls from it is not taken up.
    for (s32 i = 0; i < 2; i++) {
      for (u64 player : PLAYERS) {
        for (const Type_Info* kind : KINDS) {
          const s64 amount = kind == &type_info_Gold ? FIRST_DEPOSIT_GOLD : FIRST_DEPOSIT_GOODS;
          if (!submit(player, make_exchange_deposit_command(EXCHANGE_TILES[i], watch->exchange_ids[i], kind, amount)))
            return failed("deposit refused");
        }
      }
      auto deposited = [&] {
        for (u64 player : PLAYERS) {
          for (const Type_Info* kind : KINDS) {
            const s64 amount = kind == &type_info_Gold ? FIRST_DEPOSIT_GOLD : FIRST_DEPOSIT_GOODS;
            if (exchange_asset_amount(exchange(i), player, kind, false) != amount) return false;
          }
        }
        return true;
      };
      if (!run_until(deposited, CARRY_TICKS)) return failed("the first deposits never arrived");
    }
    return true;
  }

  static bool failed(const char* why) {
    ADD_FAILURE() << "set-up: " << why;
    return false;
  }

  // A random player's random command (or none) at a random exchange, then one tick.
  void trade_one_tick(std::mt19937_64& rng) {
    auto pick = [&](u64 n) { return static_cast<s64>(rng() % n); };
    const s32 at = static_cast<s32>(pick(2));
    Exchange* market = exchange(at);
    const u64 id = watch->exchange_ids[at];
    const vec2l tile = EXCHANGE_TILES[at];
    const u64 player = PLAYERS[pick(std::size(PLAYERS))];
    const Type_Info* goods = pick(2) == 0 ? &type_info_Flour : &type_info_IronOreItem;
    const s64 roll = pick(100);
    bool sent = false;
    if (!market || roll >= 90) {
      // a quiet tick
    } else if (roll < 35) {
      sent = submit(player, make_exchange_place_bid_command(tile, id, goods, 3 + pick(10), 1 + pick(4)));
    } else if (roll < 65) {
      sent = submit(player, make_exchange_place_ask_command(tile, id, goods, 4 + pick(10), 1 + pick(4)));
    } else if (roll < 77) {
      std::vector<std::pair<ORDER_TYPE, u64>> own;
      if (market->bid_orders) {
        for (auto& e : market->bid_orders->orders) {
          if (!e.value->removed && e.value->order.owner_id == player) own.push_back({ORDER_TYPE::BIDORDER, e.key});
        }
      }
      if (market->ask_orders) {
        for (auto& e : market->ask_orders->orders) {
          if (!e.value->removed && e.value->order.owner_id == player) own.push_back({ORDER_TYPE::ASKORDER, e.key});
        }
      }
      std::sort(own.begin(), own.end());
      if (!own.empty()) {
        const auto& [type, order] = own[static_cast<size_t>(pick(own.size()))];
        sent = submit(player, make_exchange_cancel_order_command(tile, id, type, order));
      }
    } else if (roll < 84) {
      const Type_Info* kind = pick(2) == 0 ? &type_info_Gold : goods;
      const s64 free = exchange_asset_amount(market, player, kind, false);
      if (free > 0) sent = submit(player, make_exchange_withdraw_command(tile, id, kind, 1 + pick(std::min<s64>(free, 6))));
    } else {
      const Type_Info* kind = pick(2) == 0 ? &type_info_Gold : goods;
      s64 lying = 0;
      for (const Scenario_World_Stack& s : world_stacks(kind, player)) lying += s.stack->count;
      if (lying > 0) sent = submit(player, make_exchange_deposit_command(tile, id, kind, 1 + pick(std::min<s64>(lying, 6))));
    }
    if (sent) watch->commands.fetch_add(1);
    run_ticks(1);
    watch->ticks.fetch_add(1);
  }

  // Right after a restart: each exchange's memory is its stored rows and the custody rule holds;
  // the players' holdings add up.
  void expect_restored(s32 run) {
    Store_Reader store(database_url());
    ASSERT_TRUE(store.ok()) << store.error();
    for (s32 i = 0; i < 2; i++) {
      Exchange* market = exchange(i);
      ASSERT_NE(market, nullptr) << "run " << run << ": exchange " << i << " did not come back";
      for (const std::string& problem : market_store_mismatches(market, store)) {
        ADD_FAILURE() << "run " << run << ": " << problem;
      }
      orders_seen_ += static_cast<s64>(memory_order_rows(market).size());
    }
    for (const std::string& problem : conservation_mismatches(store)) ADD_FAILURE() << "run " << run << ": " << problem;
    // A kill between a withdrawal's task row and its custody is mended at hydration; shown so a
    // seed that exercises it can be told from one that does not.
    for (const std::string& line : log_lines_containing("exchange.custody")) {
      std::printf("exchange property: run %d: %s", run, line.c_str());
    }
  }

  // ---- the parent
  // Runs one child until its stop; its exit status.
  int run_and_stop(s32 run, u64 ticks, bool clean, u64 kill_delay_us) {
    watch->phase.store(RUN_STARTING);
    std::fflush(nullptr);
    child_ = fork();
    if (child_ < 0) return -1;
    if (child_ == 0) run_child(run, ticks, clean);
    int status = 0;
    const auto started = std::chrono::steady_clock::now();
    while (seconds_since(started) < CHILD_SECONDS) {
      const pid_t done = waitpid(child_, &status, WNOHANG);
      if (done == child_) {
        child_ = -1;
        return status;
      }
      if (!clean && watch->phase.load() == RUN_READY_TO_DIE) {
        // A few ticks later, so the kill may cut a frame or its batch short.
        std::this_thread::sleep_for(std::chrono::microseconds(kill_delay_us));
        kill(child_, SIGKILL);
        waitpid(child_, &status, 0);
        child_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ADD_FAILURE() << "run " << run << " did not stop within " << CHILD_SECONDS << " s";
    kill(child_, SIGKILL);
    waitpid(child_, &status, 0);
    child_ = -1;
    return status;
  }

  // The killed node is gone for good: its lease is ended at once instead of waited out.
  void end_killed_lease() {
    Store_Reader store(database_url());
    ASSERT_TRUE(store.ok()) << store.error();
    store.rows("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second'");
    ASSERT_TRUE(store.failed.empty()) << store.failed;
  }

  u64 seed_ = 0;
  s64 orders_seen_ = 0;
};

TEST_F(Exchange_Restart_Property, RandomTradingSurvivesCleanStopsAndKills) {
  const auto started = std::chrono::steady_clock::now();
  std::mt19937_64 rng(seed_);
  s32 kills = 0;
  for (s32 run = 0; run <= RESTARTS; run++) {
    const u64 ticks = MIN_TICKS + rng() % (MAX_TICKS - MIN_TICKS + 1);
    // The first run is killed and the second stopped cleanly, so both are checked whatever the
    // seed; the later stops are drawn.
    const bool clean = run == 1 || (run > 1 && rng() % 2 == 0);
    const u64 kill_delay_us = rng() % 3000;
    const auto run_started = std::chrono::steady_clock::now();
    const u64 ticks_before = watch->ticks.load();
    const int status = run_and_stop(run, ticks, clean, kill_delay_us);
    if (clean) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "run " << run << " (clean stop after " << ticks << " ticks) ended with status " << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "run " << run << " (killed after " << ticks << " ticks) ended with status " << status;
      ASSERT_NO_FATAL_FAILURE(end_killed_lease());
      kills++;
    }
    std::printf("exchange property: run %d stopped %s after %llu ticks (%llu in all, %llu commands), %.2f s\n", run,
                clean ? "cleanly" : "by a kill", static_cast<unsigned long long>(watch->ticks.load() - ticks_before),
                static_cast<unsigned long long>(watch->ticks.load()),
                static_cast<unsigned long long>(watch->commands.load()), seconds_since(run_started));
  }
  // The last restart, in this process.
  setenv("QUORLS_READY_FILE", "", 1);
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  expect_restored(RESTARTS + 1);
  Store_Reader store(database_url());
  ASSERT_TRUE(store.ok());
  const std::string trades = store.one("SELECT count(*) FROM transactions");
  EXPECT_NE(trades, "0") << "the random trading never traded";
  std::printf("exchange property: %d restarts (%d kills), %llu ticks, %llu commands, %s trades, %lld open orders "
              "after the last restart, %.2f s\n",
              RESTARTS + 1, kills, static_cast<unsigned long long>(watch->ticks.load()),
              static_cast<unsigned long long>(watch->commands.load()), trades.c_str(),
              static_cast<long long>(orders_seen_), seconds_since(started));
}

}  // namespace
}  // namespace exchange_restart_property_test
