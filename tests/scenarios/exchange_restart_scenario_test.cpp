// An exchange with resting bids and asks of three players, stopped and started again over the
// same store. A child process starts the server, lets each player's quorl carry gold, flour and
// iron ore into the exchange, enters orders through the game commands (some of them trade) and
// hands the world to the server's own frame loop, which keeps entering and cancelling orders
// every other frame; the test stops it with SIGTERM or kills it with SIGKILL, starts the server
// again in its own process and checks that every order stands in its level at its place, the
// fill lists hold the stored trades, and each player's reserved custody is what its orders and
// pending withdrawals back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/simulation_ports.h"
#include "scenarios/exchange_restart_support.h"
#include "scenarios/harness/forked_scenario.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "targets/server/signals.h"

namespace exchange_restart_scenario_test {
namespace {

using namespace exchange_restart_support;

constexpr u64 PLAYERS[] = {7, 8, 9};
constexpr vec2l FLAGS[] = {{2, 2}, {2, 12}, {12, 2}};
constexpr vec2l GOODS[] = {{4, 2}, {4, 12}, {12, 4}};
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l EXCHANGE_TILE{10, 7};
constexpr s64 GOLD = 400, FLOUR = 40, ORE = 40;
constexpr u64 CARRY_TICKS = 240 * 120;
// The loop enters or cancels an order every other frame; the signal comes after this many frames.
constexpr u64 FRAMES_PER_ACTION = 2;
constexpr u64 FRAMES_BEFORE_SIGNAL = 120;
constexpr double CHILD_READY_SECONDS = 90;
constexpr double CHILD_LOOP_SECONDS = 60;
constexpr double CHILD_EXIT_SECONDS = 30;
constexpr double LEASE_EXPIRY_SECONDS = 30;

// The market after each of the last ticks of the child's loop, so a killed child's store can be
// matched to the tick whose writes it holds.
constexpr s32 TICK_RING = 32;
constexpr size_t MARKET_BYTES = size_t{64} << 10;
struct Market_Snapshot {
  std::atomic<u64> tick;  // 0 while the text is written
  u64 length;
  char text[MARKET_BYTES];
};

struct Market_Watch {
  std::atomic<s32> phase;
  u64 exchange_id;
  std::atomic<u64> loop_frames;
  std::atomic<u64> recorded_ticks;
  std::atomic<u64> actions;
  std::atomic<u64> loop_trades;  // trades the loop's own orders made
  std::atomic<s64> withdrawals;  // pending after the latest frame
  std::atomic<s64> max_withdrawals;
  std::atomic<bool> overflow;
  Market_Snapshot ticks[TICK_RING];
};
constexpr s32 CHILD_STARTING = 0;
constexpr s32 CHILD_IN_LOOP = 1;
constexpr s32 CHILD_FAILED = 2;

Market_Watch* watch = nullptr;
void (*tick_completed_by_server)(u64 tick) = nullptr;

class Exchange_Restart;
Exchange_Restart* active_child = nullptr;

class Exchange_Restart : public Forked_Scenario_Test<Market_Watch> {
 protected:
  Exchange_Restart() : Forked_Scenario_Test("exchange-restart", &watch) {}

  Exchange* exchange() { return get_exchange_from_chunk(EXCHANGE_TILE, watch->exchange_id); }

  // ---- the child: never returns
  [[noreturn]] void run_child() {
    const bool ok = set_up_market();
    if (!ok) watch->phase.store(CHILD_FAILED);
    end_child(ok);
  }

  static bool child_failed(const char* why) {
    ADD_FAILURE() << "market set-up in the child: " << why;
    return false;
  }

  // Players, their flags and goods, the exchange, the deposits and a first market: resting
  // levels on both sides of both books, two players at one price, a bid that crosses two asks and
  // leaves the second partly filled, and a withdrawal whose quorl is still on its way.
  bool set_up_market() {
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure() || !add_unit(UNIT_MIN, UNIT_CHUNKS)) return child_failed("no ready unit");
    clear_ground({0, 0}, {14, 14});
    for (size_t p = 0; p < std::size(PLAYERS); p++) {
      if (!add_player(PLAYERS[p])) return child_failed("no player");
      if (!submit(PLAYERS[p], make_place_block_command(FLAGS[p], BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)))
        return child_failed("flag refused");
      if (!lay_down(&type_info_Gold, GOLD, PLAYERS[p], GOODS[p]) || !lay_down(&type_info_Flour, FLOUR, PLAYERS[p], GOODS[p]) ||
          !lay_down(&type_info_IronOreItem, ORE, PLAYERS[p], GOODS[p]))
        return child_failed("goods not laid down");
    }
    if (!submit(PLAYERS[0], make_place_block_command(EXCHANGE_TILE, BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE)))
      return child_failed("exchange refused");
    run_ticks(1);
    const Scenario_Command_Outcome* placed = outcome_of(PLAYERS[0], GameCommandType::PLACE_BLOCK);
    if (!placed || !placed->result.ok) return child_failed("no exchange");
    watch->exchange_id = placed->result.object_id;
    if (!exchange()) return child_failed("exchange not found");

    for (u64 player : PLAYERS) {
      for (const Type_Info* kind : {&type_info_Gold, &type_info_Flour, &type_info_IronOreItem}) {
        const s64 amount = kind == &type_info_Gold ? GOLD : kind == &type_info_Flour ? FLOUR : ORE;
        if (!submit(player, make_exchange_deposit_command(EXCHANGE_TILE, watch->exchange_id, kind, amount)))
          return child_failed("deposit refused");
      }
    }
    auto deposited = [&] {
      for (u64 player : PLAYERS) {
        if (exchange_asset_amount(exchange(), player, &type_info_Gold, false) != GOLD ||
            exchange_asset_amount(exchange(), player, &type_info_Flour, false) != FLOUR ||
            exchange_asset_amount(exchange(), player, &type_info_IronOreItem, false) != ORE)
          return false;
      }
      return true;
    };
    if (!run_until(deposited, CARRY_TICKS)) return child_failed("the goods never reached the exchange");

    struct Entry {
      size_t player;
      bool bid;
      const Type_Info* kind;
      s64 price, volume;
    };
    const Entry first_market[] = {
        {0, false, &type_info_Flour, 9, 5},       {1, false, &type_info_Flour, 9, 4},
        {2, false, &type_info_Flour, 11, 3},      {0, false, &type_info_Flour, 12, 2},
        {1, true, &type_info_Flour, 6, 6},        {2, true, &type_info_Flour, 6, 2},
        {0, true, &type_info_Flour, 5, 3},        {2, true, &type_info_Flour, 4, 4},
        {2, true, &type_info_Flour, 9, 7},  // fills 0's ask, 2 of 1's
        {1, false, &type_info_IronOreItem, 20, 3}, {2, false, &type_info_IronOreItem, 20, 3},
        {0, true, &type_info_IronOreItem, 15, 5}, {1, true, &type_info_IronOreItem, 14, 1},
    };
    for (const Entry& entry : first_market) {
      const u64 player = PLAYERS[entry.player];
      const GameCommand command =
          entry.bid ? make_exchange_place_bid_command(EXCHANGE_TILE, watch->exchange_id, entry.kind, entry.price, entry.volume)
                    : make_exchange_place_ask_command(EXCHANGE_TILE, watch->exchange_id, entry.kind, entry.price, entry.volume);
      if (!submit(player, command)) return child_failed("order refused");
      run_ticks(1);  // one order a tick keeps the arrival order the listed one
      if (!command_ok(player, entry.bid ? GameCommandType::EXCHANGE_PLACE_BID : GameCommandType::EXCHANGE_PLACE_ASK))
        return child_failed("an order of the first market failed");
    }
    if (get_orderbook(exchange(), ITEM_TYPE::FLOUR)->fillbook.count != 2) return child_failed("the crossing bid did not trade twice");
    if (!submit(PLAYERS[1], make_exchange_withdraw_command(EXCHANGE_TILE, watch->exchange_id, &type_info_Gold, 25)))
      return child_failed("withdrawal refused");
    run_ticks(1);
    if (!command_ok(PLAYERS[1], GameCommandType::EXCHANGE_WITHDRAW)) return child_failed("withdrawal failed");

    return_client_host();
    install_server_signal_handlers();
    active_child = this;
    // The market is recorded after every tick, not every frame: a flush inside a tick commits
    // what that tick's commands did before the frame ends, and a kill may come right after it.
    tick_completed_by_server = simulation_tick_port.simulation_tick_completed;
    simulation_tick_port.simulation_tick_completed = [](u64 tick) {
      if (tick_completed_by_server) tick_completed_by_server(tick);
      active_child->record_market();
    };
    watch->phase.store(CHILD_IN_LOOP);
    run_frame_loop([] { active_child->after_loop_frame(); });
    quit();
    return true;
  }

  // Every other frame: a bid or an ask near the spread (so some trade); every fifth action a
  // cancel of the acting player's oldest resting order of that side, every seventh a withdrawal.
  void after_loop_frame() {
    const u64 frame = watch->loop_frames.load() + 1;
    Exchange* market = exchange();
    if (frame % FRAMES_PER_ACTION == 0 && market) {
      const u64 action = watch->actions.fetch_add(1);
      const u64 player = PLAYERS[action % std::size(PLAYERS)];
      const bool bid = (action / 3) % 2 == 0;
      const Type_Info* kind = (action / 2) % 2 == 0 ? &type_info_Flour : &type_info_IronOreItem;
      const s64 base = kind == &type_info_Flour ? 6 : 16;
      const u64 mixed = (action * 2654435761u) % 1000003;
      const s64 price = base + static_cast<s64>(mixed % 6) - (bid ? 1 : 0);
      const s64 volume = 1 + static_cast<s64>((mixed / 6) % 3);
      if (action % 7 == 6) {
        // A withdrawal keeps its holdings reserved until the quorl carries them out.
        submit(player, make_exchange_withdraw_command(EXCHANGE_TILE, watch->exchange_id, bid ? &type_info_Gold : kind,
                                                      volume));
      } else if (action % 5 == 4) {
        u64 oldest = 0;
        if (bid && market->bid_orders) {
          for (auto& e : market->bid_orders->orders) {
            if (!e.value->removed && e.value->order.owner_id == player && (oldest == 0 || e.key < oldest)) oldest = e.key;
          }
        } else if (!bid && market->ask_orders) {
          for (auto& e : market->ask_orders->orders) {
            if (!e.value->removed && e.value->order.owner_id == player && (oldest == 0 || e.key < oldest)) oldest = e.key;
          }
        }
        if (oldest != 0) {
          submit(player, make_exchange_cancel_order_command(EXCHANGE_TILE, watch->exchange_id,
                                                            bid ? ORDER_TYPE::BIDORDER : ORDER_TYPE::ASKORDER, oldest));
        }
      } else {
        submit(player, bid ? make_exchange_place_bid_command(EXCHANGE_TILE, watch->exchange_id, kind, price, volume)
                           : make_exchange_place_ask_command(EXCHANGE_TILE, watch->exchange_id, kind, price, volume));
      }
    }
    // Withdrawals just before the signal: their quorls are still on the way when it comes.
    if (market && frame % FRAMES_PER_ACTION == 1 && frame + 3 * FRAMES_PER_ACTION > FRAMES_BEFORE_SIGNAL &&
        frame < FRAMES_BEFORE_SIGNAL) {
      submit(PLAYERS[(frame / FRAMES_PER_ACTION) % std::size(PLAYERS)],
             make_exchange_withdraw_command(EXCHANGE_TILE, watch->exchange_id, &type_info_Gold, 5));
    }
    if (market) {
      s64 trades = 0;
      for (ITEM_TYPE kind : {ITEM_TYPE::FLOUR, ITEM_TYPE::IRONOREITEM}) trades += get_orderbook(market, kind)->fillbook.count;
      watch->loop_trades.store(static_cast<u64>(trades > 2 ? trades - 2 : 0));
    }
    s64 withdrawals = 0;
    if (task_manager.tasks) {
      for_each_stored_task(*task_manager.tasks, [&](Task& task) { withdrawals += task_as<ExchangeWithdrawTask>(&task) && pending(task); });
    }
    watch->withdrawals.store(withdrawals);
    if (withdrawals > watch->max_withdrawals.load()) watch->max_withdrawals.store(withdrawals);
    watch->loop_frames.store(frame);
    // A kill waited for here lands between frames, so the store holds the writes of this frame or
    // of one shortly before; a kill inside a tick is the property test's.
    if (hold_for_kill_ && frame >= FRAMES_BEFORE_SIGNAL) {
      const auto held = std::chrono::steady_clock::now();
      while (seconds_since(held) < CHILD_EXIT_SECONDS) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The market as this tick left it, into the next place of the ring.
  void record_market() {
    Exchange* market = exchange();
    if (!market) return;
    const u64 serial = watch->recorded_ticks.fetch_add(1) + 1;
    const std::string text = market_text(market);
    Market_Snapshot& slot = watch->ticks[serial % TICK_RING];
    slot.tick.store(0, std::memory_order_release);
    if (text.size() > MARKET_BYTES) {
      watch->overflow.store(true);
      return;
    }
    std::memcpy(slot.text, text.data(), text.size());
    slot.length = text.size();
    slot.tick.store(serial, std::memory_order_release);
  }

  // ---- the parent
  void launch_child() {
    std::fflush(nullptr);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) run_child();
    auto started = std::chrono::steady_clock::now();
    while (watch->phase.load() == CHILD_STARTING && seconds_since(started) < CHILD_READY_SECONDS && child_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(watch->phase.load(), CHILD_IN_LOOP) << "the child never handed its market to the frame loop";
    started = std::chrono::steady_clock::now();
    while (watch->loop_frames.load() < FRAMES_BEFORE_SIGNAL && seconds_since(started) < CHILD_LOOP_SECONDS) {
      ASSERT_TRUE(child_running()) << "the child's loop ended before the signal";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(watch->loop_frames.load(), FRAMES_BEFORE_SIGNAL);
    ASSERT_FALSE(watch->overflow.load());
  }



  int stop_child(int signal_number) { return stop_child_with(signal_number, CHILD_EXIT_SECONDS); }


  // The loop's snapshots, newest first.
  std::vector<std::pair<u64, std::string>> snapshots() {
    std::vector<std::pair<u64, std::string>> out;
    for (const Market_Snapshot& slot : watch->ticks) {
      if (const u64 tick = slot.tick.load()) out.emplace_back(tick, std::string(slot.text, slot.length));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
  }

  // The server started again in this process; the exchange as hydration restored it.
  Exchange* restart() {
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure()) return nullptr;
    EXPECT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
    return exchange();
  }

  // Orders, trades and custody in memory are the stored rows, and the custody rule holds on both.
  void expect_market_matches_store(Exchange* restored) {
    Store_Reader store(database_url());
    ASSERT_TRUE(store.ok()) << store.error();
    for (const std::string& problem : market_store_mismatches(restored, store)) ADD_FAILURE() << problem;
    s64 withdrawals = 0;
    if (task_manager.tasks) {
      for_each_stored_task(*task_manager.tasks, [&](Task& task) { withdrawals += task_as<ExchangeWithdrawTask>(&task) && pending(task); });
    }
    std::printf("exchange restart: %zu open orders, %zu stored trades, %zu custody stacks, %lld pending withdrawals "
                "after the restart\n",
                memory_order_rows(restored).size(), memory_trade_rows(restored).size(),
                memory_custody_rows(restored).size(), static_cast<long long>(withdrawals));
  }

  bool hold_for_kill_ = false;
};

TEST_F(Exchange_Restart, AfterSigtermEveryOrderTradeAndReservationComesBackAsTheLoopLeftThem) {
  ASSERT_NO_FATAL_FAILURE(launch_child());
  const int status = stop_child(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stopped child's status " << status;
  const std::vector<std::pair<u64, std::string>> seen = snapshots();
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.front().first, watch->recorded_ticks.load()) << "the last tick's market";
  EXPECT_GT(watch->loop_trades.load(), 0u) << "the loop's own orders traded";

  Exchange* restored = restart();
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(market_text(restored), seen.front().second) << "the market after the restart, then as the loop left it";
  expect_market_matches_store(restored);
  std::printf("exchange restart: SIGTERM after %llu loop frames, %llu actions, %llu trades in the loop, %lld "
              "withdrawals pending at the stop (at most %lld)\n",
              static_cast<unsigned long long>(watch->loop_frames.load()),
              static_cast<unsigned long long>(watch->actions.load()),
              static_cast<unsigned long long>(watch->loop_trades.load()),
              static_cast<long long>(watch->withdrawals.load()), static_cast<long long>(watch->max_withdrawals.load()));
}

TEST_F(Exchange_Restart, AfterAKillTheMarketComesBackAsOneOfTheLastFramesLeftIt) {
  hold_for_kill_ = true;
  ASSERT_NO_FATAL_FAILURE(launch_child());
  const int status = stop_child(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the killed child's status " << status;
  const std::vector<std::pair<u64, std::string>> seen = snapshots();
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(watch->loop_trades.load(), 0u) << "the loop's own orders traded";

  // The killed node's lease runs out before another process may take the node id.
  bool expired = false;
  auto waiting = std::chrono::steady_clock::now();
  while (!expired && seconds_since(waiting) < LEASE_EXPIRY_SECONDS) {
    expired = sql("SELECT (lease_expires_at <= clock_timestamp())::text FROM game_nodes") == "true";
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(expired);

  Exchange* restored = restart();
  ASSERT_NE(restored, nullptr);
  // The store holds the writes of some tick shortly before the kill: the market comes back
  // exactly as that tick left it, every order at its level and place.
  const std::string text = market_text(restored);
  s64 ticks_back = -1;
  for (size_t i = 0; i < seen.size() && ticks_back < 0; i++) {
    if (seen[i].second == text) ticks_back = static_cast<s64>(i);
  }
  EXPECT_GE(ticks_back, 0) << "the restored market is none of the last " << seen.size()
                            << " ticks' markets; restored:\n" << text << "last tick's:\n" << seen.front().second;
  expect_market_matches_store(restored);
  std::printf("exchange restart: kill after %llu loop frames, %llu actions, %llu trades in the loop; the store held "
              "the market of %lld ticks before the last\n",
              static_cast<unsigned long long>(watch->loop_frames.load()),
              static_cast<unsigned long long>(watch->actions.load()),
              static_cast<unsigned long long>(watch->loop_trades.load()), static_cast<long long>(ticks_back));
}

}  // namespace
}  // namespace exchange_restart_scenario_test
