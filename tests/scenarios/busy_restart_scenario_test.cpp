// A busy world stopped and started again over the same store. A child process starts the
// server, sets up the first flag's work (a quorl cutting trees for a stockpile) and hands the
// world to the server's own frame loop, paced and with its signal handlers; the test stops it
// with SIGTERM or kills it with SIGKILL while tasks run, starts the server again in its own
// process and checks that the world came back as it was stopped or as the store held it, that
// every task that was running is running again within ten seconds of game time, and that the
// logs still end in the stockpile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/world/entity_lookup.h"
#include "scenarios/harness/forked_scenario.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/database/database_world_digest.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "targets/server/signals.h"
#include "targets/server/world_digest.h"

namespace busy_restart_scenario_test {
namespace {

constexpr u64 PLAYER = 7;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
constexpr vec2l STOCKPILE_START{6, 2};
constexpr vec2l STOCKPILE_END{9, 5};
// Three trees of 64 logs each: enough hauling to keep the quorl busy through the loop's first
// creature checkpoint.
constexpr size_t TREES = 3;
constexpr s64 LOGS_PER_TREE = 64;
constexpr u64 TICKS_PER_SECOND = 240;
// Every task that was running runs again within this much game time after the restart.
constexpr u64 RESUME_TICKS = 10 * TICKS_PER_SECOND;
constexpr u64 CUT_AND_HAUL_TICKS = 120 * TICKS_PER_SECOND;
// The child's start-up, hydration and set-up (a sanitizer build starts slowly), and how long the
// parent waits for the running world to reach the state it signals in: in a sanitizer build on
// a loaded machine one frame can take seconds.
constexpr double CHILD_READY_SECONDS = 60;
constexpr double CHILD_BUSY_SECONDS = 120;
constexpr double CHILD_EXIT_SECONDS = 30;
constexpr double LEASE_EXPIRY_SECONDS = 30;
// Loop time the child runs before a SIGTERM: the world is moving, not fresh from the harness.
constexpr f64 LOOP_SECONDS_BEFORE_STOP = 2.0;
// The frame loop writes changed creature rows every 10 s of its clock; a row may also lag by
// the frame that was cut short and the batch it sent.
constexpr f64 CREATURE_CHECKPOINT_SECONDS = 10.0;
constexpr f64 CREATURE_ROW_SLACK_SECONDS = 0.5;

constexpr size_t SNAPSHOT_BYTES = size_t{4} << 20;
constexpr size_t HISTORY_LIMIT = size_t{1} << 20;
constexpr s32 FRAME_RING = 3;

// The world after one frame of the child's loop, without creatures: sorted digest lines.
struct Frame_Snapshot {
  std::atomic<u64> frame;  // 0 while the text is being written
  f64 t;
  u64 length;
  char text[SNAPSHOT_BYTES];
};

// A creature's digest line (hashed) from the loop time it first held; hash 0: gone.
struct Creature_State {
  u64 id;
  u64 hash;
  f64 since;
};

// What the child shows the parent, in memory shared across the fork so it outlives a kill.
struct Busy_Watch {
  std::atomic<s32> phase;  // CHILD_*
  u64 stockpile_id;
  f64 loop_started_t;  // the loop clock when the child handed over
  std::atomic<u64> loop_frames;
  std::atomic<s64> active_tasks;    // ASSIGNED or RUNNING after the latest frame
  std::atomic<s64> goods_in_hands;  // hauls whose quorl holds their goods after the latest frame
  std::atomic<u64> watch_nanoseconds;
  std::atomic<s64> checkpoints;     // creature checkpoints the loop has written
  std::atomic<u64> last_t_bits;     // the loop clock after the latest frame
  std::atomic<bool> snapshot_overflow;
  std::atomic<u64> history_count;
  Frame_Snapshot frames[FRAME_RING];
  Creature_State history[HISTORY_LIMIT];
};
constexpr s32 CHILD_STARTING = 0;
constexpr s32 CHILD_IN_LOOP = 1;
constexpr s32 CHILD_FAILED = 2;

Busy_Watch* watch = nullptr;

bool is_task_active(const Task& task) { return task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING; }

s64 active_task_count() {
  s64 count = 0;
  if (task_manager.tasks) for_each_stored_task(*task_manager.tasks, [&](Task& task) { count += is_task_active(task); });
  return count;
}

// Tasks still to be done: queued, assigned or running.
s64 open_task_count() {
  s64 count = 0;
  if (task_manager.tasks) {
    for_each_stored_task(*task_manager.tasks,
                         [&](Task& task) { count += task.state == TASK_STATE::QUEUED || is_task_active(task); });
  }
  return count;
}

s64 hauls_with_goods_in_hands() {
  s64 count = 0;
  if (!task_manager.tasks) return 0;
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    const Quorl* quorl = get_quorl(static_cast<u64>(task.assigned_quorl_id));
    count += is_task_active(task) && quorl_holds_item(quorl, haul_task_itemid(&task));
  });
  return count;
}

bool starts_with(const std::string& line, std::string_view prefix) { return line.rfind(prefix, 0) == 0; }
bool is_creature(const std::string& line) { return starts_with(line, "entities "); }
bool is_task(const std::string& line) { return starts_with(line, "tasks "); }

// The value after " name=" in a digest line, up to the next space.
std::string field(const std::string& line, const std::string& name) {
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

std::string without_field(const std::string& line, const std::string& name) {
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return line;
  size_t end = line.find(' ', at + 1);
  return line.substr(0, at) + (end == std::string::npos ? "" : line.substr(end));
}

// The table and id of a line ("tasks id=12", "item_slots stack_id=40").
std::string object_key(const std::string& line) {
  size_t first = line.find(' ');
  return line.substr(0, line.find(' ', first + 1));
}

// A task's row gets a higher revision and unit epoch from the restart's claim and readiness
// mark; every other field, and every other line, compares as text.
std::string comparable(const std::string& line) {
  return is_task(line) ? without_field(without_field(line, "revision"), "executor_unit_epoch") : line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks that `later` holds `earlier`'s line with a task's fencing fields not lowered.
void expect_fencing_not_lowered(const std::string& earlier, const std::string& later) {
  if (!is_task(earlier)) return;
  for (const char* name : {"revision", "executor_unit_epoch"}) {
    EXPECT_GE(std::stoll(field(later, name)), std::stoll(field(earlier, name))) << name << " lowered:\n" << earlier << "\n" << later;
  }
}

void write_snapshot(Frame_Snapshot& slot, u64 frame, f64 t, const std::string& text) {
  slot.frame.store(0, std::memory_order_release);
  if (text.size() > SNAPSHOT_BYTES) {
    watch->snapshot_overflow.store(true);
    return;
  }
  std::memcpy(slot.text, text.data(), text.size());
  slot.length = text.size();
  slot.t = t;
  slot.frame.store(frame, std::memory_order_release);
}

// The child's view of its creatures' last lines, to log only the changes.
std::unordered_map<u64, u64> creature_hashes;
f64 last_checkpoint_seen = 0;

void append_history(u64 id, u64 hash, f64 t) {
  u64 at = watch->history_count.load();
  if (at >= HISTORY_LIMIT) return;
  watch->history[at] = {id, hash, t};
  watch->history_count.store(at + 1, std::memory_order_release);
}

// Each creature's changed line into the history; the other lines back to the caller.
std::vector<std::string> record_creature_states() {
  const f64 t = server_runtime_state.t;
  std::vector<std::string> rest;
  std::unordered_map<u64, u64> now;
  for (std::string& line : world_digest_lines()) {
    if (is_creature(line)) {
      now[std::stoull(field(line, "id"))] = std::hash<std::string>{}(line) | 1;
    } else {
      rest.push_back(std::move(line));
    }
  }
  for (const auto& [id, hash] : now) {
    auto seen = creature_hashes.find(id);
    if (seen == creature_hashes.end() || seen->second != hash) append_history(id, hash, t);
  }
  for (const auto& [id, hash] : creature_hashes) {
    if (!now.count(id)) append_history(id, 0, t);
  }
  creature_hashes = std::move(now);
  return rest;
}

// The creatures after every tick, and as each flush inside a tick finds them: a frame that
// catches up runs several ticks, and the flush after a tick's task assignment writes creatures as
// the assignment left them, before they move in that tick.
void (*tick_completed_by_server)(u64 tick) = nullptr;
void watch_tick(u64 tick) {
  if (tick_completed_by_server) tick_completed_by_server(tick);
  record_creature_states();
}
void (*flush_by_server)(bool flush_entities) = nullptr;
void watch_tick_flush(bool flush_entities) {
  if (flush_entities) record_creature_states();
  if (flush_by_server) flush_by_server(flush_entities);
}

// After each frame of the child's loop: the world without creatures into the ring, each
// creature's changed line into the history, the loop's counters.
void watch_frame() {
  const auto started = std::chrono::steady_clock::now();
  const f64 t = server_runtime_state.t;
  const u64 frame = server_runtime_state.frame;
  std::vector<std::string> rest = record_creature_states();
  write_snapshot(watch->frames[frame % FRAME_RING], frame, t, world_digest_text(std::move(rest)));
  if (server_last_entity_persist != last_checkpoint_seen) {
    last_checkpoint_seen = server_last_entity_persist;
    watch->checkpoints.fetch_add(1);
  }
  watch->active_tasks.store(active_task_count());
  watch->goods_in_hands.store(hauls_with_goods_in_hands());
  watch->watch_nanoseconds.fetch_add(static_cast<u64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  watch->last_t_bits.store(std::bit_cast<u64>(t));
  watch->loop_frames.fetch_add(1);
}

class Busy_Restart : public Forked_Scenario_Test<Busy_Watch> {
 protected:
  Busy_Restart() : Forked_Scenario_Test("busy-restart", &watch) {}

  void report_child_log(const std::string& log) override {
    std::vector<std::string> lines = lines_of(log);
    size_t first = lines.size() > 80 ? lines.size() - 80 : 0;
    std::string tail;
    for (size_t i = first; i < lines.size(); i++) tail += lines[i] + "\n";
    ADD_FAILURE() << "last lines of the stopped server's log:\n" << tail;
  }

  // ---- the child: never returns
  [[noreturn]] void run_child() {
    const bool ok = set_up_busy_world();
    if (!ok) watch->phase.store(CHILD_FAILED);
    end_child(ok);
  }

  // Failures in the child print as they happen (its output is the test's) and end it.
  static bool child_failed(const char* why) {
    ADD_FAILURE() << "busy world set-up in the child: " << why;
    return false;
  }

  // Scenario one up to a running cut, then the server's own loop until a signal ends it.
  bool set_up_busy_world() {
    setenv(std::string(WORLD_DIGEST_ENV).c_str(), (dir_ + "/quit.digest").c_str(), 1);
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure() || !add_unit(UNIT_MIN, UNIT_CHUNKS)) return child_failed("no ready unit");
    if (!add_player(PLAYER)) return child_failed("no player");
    if (!submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)))
      return child_failed("flag refused");
    run_ticks(1);
    const Scenario_Command_Outcome* flag = outcome_of(PLAYER, GameCommandType::PLACE_BLOCK);
    if (!flag || !flag->result.ok || quorls_of(PLAYER).size() != 1) return child_failed("no flag and quorl");
    std::vector<Tree*> trees = nearest_trees(world_tile{FLAG}, TREES);
    if (trees.size() != TREES) return child_failed("too few trees");
    if (!submit(PLAYER, make_create_stockpile_command(STOCKPILE_START, STOCKPILE_END)))
      return child_failed("stockpile refused");
    for (Tree* tree : trees) {
      if (!submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)))
        return child_failed("cut order refused");
    }
    run_ticks(1);
    const Scenario_Command_Outcome* stockpile = outcome_of(PLAYER, GameCommandType::CREATE_STOCKPILE);
    if (!stockpile || !stockpile->result.ok) return child_failed("no stockpile");
    for (const Scenario_Command_Outcome& outcome : outcomes()) {
      if (outcome.command.command.type == GameCommandType::CUT_TREE_TARGET && !outcome.result.ok)
        return child_failed("a cut order failed");
    }
    watch->stockpile_id = stockpile->result.object_id;
    if (!run_until([] { return active_task_count() > 0; }, RESUME_TICKS)) return child_failed("no task was taken up");

    return_client_host();
    install_server_signal_handlers();
    last_checkpoint_seen = server_last_entity_persist;
    watch->loop_started_t = server_runtime_state.t;
    tick_completed_by_server = simulation_tick_port.simulation_tick_completed;
    simulation_tick_port.simulation_tick_completed = watch_tick;
    flush_by_server = simulation_tick_port.db_flush_frame;
    simulation_tick_port.db_flush_frame = watch_tick_flush;
    watch->phase.store(CHILD_IN_LOOP);
    run_frame_loop(watch_frame);
    quit();
    return true;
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
    ASSERT_EQ(watch->phase.load(), CHILD_IN_LOOP) << "the child never handed a busy world to the frame loop";
    loop_entered_ = std::chrono::steady_clock::now();
  }

  // Reaps the child once it has ended.


  // Waits until the child's loop satisfies `ready` after a frame with a task running.
  void wait_for_busy_loop(const std::function<bool()>& ready) {
    auto started = std::chrono::steady_clock::now();
    while (!(ready() && watch->active_tasks.load() > 0) && seconds_since(started) < CHILD_BUSY_SECONDS) {
      ASSERT_TRUE(child_running()) << "the child's loop ended before the signal";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ready() && watch->active_tasks.load() > 0)
        << "the child's loop never reached the state to signal in: frames " << watch->loop_frames.load()
        << ", checkpoints " << watch->checkpoints.load() << ", active tasks " << watch->active_tasks.load()
        << ", hauls with goods in hands " << watch->goods_in_hands.load();
  }

  // Signals the child and reaps it; its exit status.
  int stop_child(int signal_number) {
    const u64 frames = watch->loop_frames.load();
    std::printf("busy restart: signal %d after %llu loop frames in %.2f s (%.2f s of the loop clock), %lld "
                "checkpoints, %lld active tasks, %lld hauls with goods in hands; watching took %.2f ms a frame\n",
                signal_number, static_cast<unsigned long long>(frames), seconds_since(loop_entered_),
                std::bit_cast<f64>(watch->last_t_bits.load()) - watch->loop_started_t,
                static_cast<long long>(watch->checkpoints.load()), static_cast<long long>(watch->active_tasks.load()),
                static_cast<long long>(watch->goods_in_hands.load()),
                frames ? watch->watch_nanoseconds.load() / 1e6 / static_cast<f64>(frames) : 0.0);
    return stop_child_with(signal_number, CHILD_EXIT_SECONDS);
  }

  // The server started again in this process; its digest at the hydration commit (before the
  // tasks find their quorls again).
  std::vector<std::string> restart() {
    setenv(std::string(WORLD_DIGEST_ENV).c_str(), (dir_ + "/ready.digest").c_str(), 1);
    setenv("QUORLS_READY_FILE", "", 1);
    start_server();
    if (HasFatalFailure()) return {};
    EXPECT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
    restart_tick_ = tick();
    return lines_of(read_text(dir_ + "/ready.digest"));
  }

  // Every task the ready digest shows ASSIGNED or RUNNING runs again, with a quorl on it, within
  // ten seconds of game time; then the logs all reach the stockpile.
  void expect_quorls_resume_and_finish(const std::vector<std::string>& ready) {
    std::map<u64, u64> resumed_after;  // task id -> ticks after the restart, 0 while waiting
    for (const std::string& line : ready) {
      if (!is_task(line)) continue;
      s64 state = std::stoll(field(line, "state"));
      if (state == static_cast<s64>(TASK_STATE::ASSIGNED) || state == static_cast<s64>(TASK_STATE::RUNNING))
        resumed_after[std::stoull(field(line, "id"))] = 0;
    }
    ASSERT_FALSE(resumed_after.empty()) << "no task was running when the world stopped";
    auto all_resumed = [&] {
      bool all = true;
      for (auto& [id, after] : resumed_after) {
        if (after == 0 && task_is_run(id)) after = tick() - restart_tick_;
        all = all && after != 0;
      }
      return all;
    };
    const bool resumed = run_until(all_resumed, RESUME_TICKS);
    for (const auto& [id, after] : resumed_after) {
      EXPECT_NE(after, 0u) << "task " << id << " was not running again " << RESUME_TICKS << " ticks after the restart";
      std::printf("busy restart: task %llu running again %llu ticks after the restart\n",
                  static_cast<unsigned long long>(id), static_cast<unsigned long long>(after));
    }
    ASSERT_TRUE(resumed);
    for (const std::string& line : log_lines_containing("task.rebind")) std::printf("busy restart: %s", line.c_str());

    auto logs_stockpiled = [&] {
      std::vector<Scenario_World_Stack> logs = world_stacks(&type_info_Log, PLAYER);
      const Stockpile* pile = get_stockpile(watch->stockpile_id);
      if (logs.empty() || !pile || open_task_count() > 0) return false;
      for (const Scenario_World_Stack& s : logs) {
        if (!stockpile_contains(*pile, s.pos)) return false;
      }
      return true;
    };
    EXPECT_TRUE(run_until(logs_stockpiled, CUT_AND_HAUL_TICKS))
        << "the work never ended with the logs in the stockpile; open tasks " << open_task_count();
    s64 logs = 0;
    for (const Scenario_World_Stack& s : world_stacks(&type_info_Log, PLAYER)) logs += s.stack->count;
    EXPECT_EQ(logs, LOGS_PER_TREE * static_cast<s64>(TREES)) << "every log of the trees, none lost or doubled";
  }

  // A quorl of the player is on the running task, or the task was finished (a cut that was
  // almost done may finish in the tick that takes it up again). A cancelled task never counts.
  bool task_is_run(u64 id) {
    Task* task = task_manager.tasks ? find_task_in_storage(*task_manager.tasks, id) : nullptr;
    if (!task || task->state == TASK_STATE::COMPLETED) return !log_lines_containing(tprint("task.complete id=% ", id)).empty();
    if (task->state != TASK_STATE::RUNNING) return false;
    for (Quorl* quorl : quorls_of(PLAYER)) {
      if (static_cast<u64>(quorl->taskid) == id) return true;
    }
    return false;
  }

  std::chrono::steady_clock::time_point loop_entered_{};
  u64 restart_tick_ = 0;
};

TEST_F(Busy_Restart, AfterSigtermTheWorldComesBackAsItStoppedAndTheQuorlsCarryOn) {
  ASSERT_NO_FATAL_FAILURE(launch_child());
  ASSERT_NO_FATAL_FAILURE(wait_for_busy_loop([] {
    const f64 looped = std::bit_cast<f64>(watch->last_t_bits.load()) - watch->loop_started_t;
    return watch->loop_frames.load() > 0 && looped >= LOOP_SECONDS_BEFORE_STOP && watch->goods_in_hands.load() > 0;
  }));
  int status = stop_child(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stopped child's status " << status;
  const std::vector<std::string> stopped = lines_of(read_text(dir_ + "/quit.digest"));
  ASSERT_FALSE(stopped.empty());

  const std::vector<std::string> ready = restart();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(ready.empty());
  std::map<std::string, std::string> stopped_by_text, ready_by_text;
  for (const std::string& line : stopped) stopped_by_text[comparable(line)] = line;
  for (const std::string& line : ready) ready_by_text[comparable(line)] = line;
  for (const auto& [text, line] : stopped_by_text) {
    auto found = ready_by_text.find(text);
    EXPECT_NE(found, ready_by_text.end()) << "stopped with, not restarted with:\n" << line;
    if (found != ready_by_text.end()) expect_fencing_not_lowered(line, found->second);
  }
  for (const auto& [text, line] : ready_by_text) {
    EXPECT_TRUE(stopped_by_text.count(text)) << "restarted with, not stopped with:\n" << line;
  }
  std::printf("busy restart: SIGTERM after %llu loop frames; %zu digest lines compared\n",
              static_cast<unsigned long long>(watch->loop_frames.load()), stopped.size());

  expect_quorls_resume_and_finish(ready);
}

TEST_F(Busy_Restart, AfterAKillTheWorldComesBackAsTheStoreHeldItAndTheQuorlsCarryOn) {
  ASSERT_NO_FATAL_FAILURE(launch_child());
  // At least one creature checkpoint of the loop's own, so the rows' age is the loop's doing;
  // mid-haul, with the goods in the quorl's hands.
  ASSERT_NO_FATAL_FAILURE(
      wait_for_busy_loop([] { return watch->checkpoints.load() >= 1 && watch->goods_in_hands.load() > 0; }));
  int status = stop_child(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the killed child's status " << status;
  ASSERT_FALSE(watch->snapshot_overflow.load());
  ASSERT_LT(watch->history_count.load(), HISTORY_LIMIT);

  // The store right after the kill.
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  Db_List_Result<std::string> read = db_read_world_digest_lines(db);
  db_disconnect(db);
  ASSERT_TRUE(read.ok) << read.error;
  const std::vector<std::string> stored = lines_of(world_digest_text(read.rows));

  // The last two whole frames of the child's loop.
  std::vector<const Frame_Snapshot*> frames;
  for (const Frame_Snapshot& slot : watch->frames) {
    if (slot.frame.load() != 0) frames.push_back(&slot);
  }
  std::sort(frames.begin(), frames.end(), [](auto* a, auto* b) { return a->frame.load() > b->frame.load(); });
  ASSERT_GE(frames.size(), 2u);
  ASSERT_EQ(frames[0]->frame.load(), frames[1]->frame.load() + 1);
  const std::vector<std::string> last = lines_of(std::string(frames[0]->text, frames[0]->length));
  const std::vector<std::string> before_last = lines_of(std::string(frames[1]->text, frames[1]->length));
  const f64 killed_at = std::bit_cast<f64>(watch->last_t_bits.load());

  // The killed node's lease runs out before another process may take the node id.
  bool expired = false;
  auto waiting = std::chrono::steady_clock::now();
  while (!expired && seconds_since(waiting) < LEASE_EXPIRY_SECONDS) {
    expired = sql("SELECT (lease_expires_at <= clock_timestamp())::text FROM game_nodes") == "true";
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(expired);

  const std::vector<std::string> ready = restart();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(ready.empty());
  std::map<std::string, std::string> ready_by_text;
  for (const std::string& line : ready) ready_by_text[comparable(line)] = line;

  // Every stored object comes back as stored.
  for (const std::string& line : stored) {
    auto found = ready_by_text.find(comparable(line));
    EXPECT_NE(found, ready_by_text.end()) << "stored, not restarted with:\n" << line;
    if (found != ready_by_text.end()) expect_fencing_not_lowered(line, found->second);
  }

  // Blocks, stacks, slots, tasks and stockpiles that were the same in the last two frames were
  // written before the frame the kill cut short: they come back. And nothing comes back that
  // neither frame held (a felled tree, a finished task, a stack merged away).
  std::set<std::string> last_set(last.begin(), last.end());
  std::set<std::string> known_keys;
  s64 settled = 0;
  for (const std::string& line : before_last) {
    known_keys.insert(object_key(line));
    if (!last_set.count(line)) continue;
    settled++;
    auto found = ready_by_text.find(comparable(line));
    EXPECT_NE(found, ready_by_text.end()) << "held before the last frame, not restarted with:\n" << line;
    if (found != ready_by_text.end()) expect_fencing_not_lowered(line, found->second);
  }
  for (const std::string& line : last) known_keys.insert(object_key(line));
  for (const std::string& line : ready) {
    if (is_creature(line)) continue;
    EXPECT_TRUE(known_keys.count(object_key(line))) << "restarted with an unknown object:\n" << line;
  }

  // Each stored creature row is a state its creature held at most one checkpoint before the
  // kill; a creature that lived through a whole checkpoint before the kill has a row.
  std::unordered_map<u64, std::vector<Creature_State>> history;
  for (u64 i = 0; i < watch->history_count.load(); i++) history[watch->history[i].id].push_back(watch->history[i]);
  std::unordered_map<u64, std::string> rows;
  f64 oldest_row = 0;
  for (const std::string& line : stored) {
    if (!is_creature(line)) continue;
    const u64 id = std::stoull(field(line, "id"));
    rows[id] = line;
    const u64 hash = std::hash<std::string>{}(line) | 1;
    const std::vector<Creature_State>& states = history[id];
    // The latest time the creature left the stored state; the kill when it still held it.
    f64 left_at = -1;
    for (size_t i = 0; i < states.size(); i++) {
      if (states[i].hash == hash) left_at = i + 1 < states.size() ? states[i + 1].since : killed_at;
    }
    EXPECT_GE(left_at, 0) << "a creature row matches no state of the loop:\n" << line;
    if (left_at < 0) continue;
    const f64 age = killed_at - left_at;
    oldest_row = std::max(oldest_row, age);
    EXPECT_LE(age, CREATURE_CHECKPOINT_SECONDS + CREATURE_ROW_SLACK_SECONDS) << "a creature row " << age << " s old:\n" << line;
  }
  for (const auto& [id, states] : history) {
    const bool alive = !states.empty() && states.back().hash != 0;
    const bool checkpointed = alive && killed_at - states.front().since > CREATURE_CHECKPOINT_SECONDS + CREATURE_ROW_SLACK_SECONDS;
    if (!checkpointed) continue;
    EXPECT_TRUE(rows.count(id)) << "creature " << id << " has no row";
  }
  std::printf("busy restart: kill after %llu loop frames and %lld checkpoints; %zu stored lines, %lld settled "
              "lines of the last frames, %zu creature rows, the oldest %.2f s old\n",
              static_cast<unsigned long long>(watch->loop_frames.load()), static_cast<long long>(watch->checkpoints.load()),
              stored.size(), static_cast<long long>(settled), rows.size(), oldest_row);

  expect_quorls_resume_and_finish(ready);
}

}  // namespace
}  // namespace busy_restart_scenario_test
