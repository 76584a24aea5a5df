// The scenario harness; see scenario_harness.h. Main thread only.
#include "scenarios/harness/scenario_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/assert.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/world/chunk.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/item/item_pool.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "targets/server/game_node_lease.h"

namespace {

// A frame that ends without a completed tick is normal once (the accumulator starts empty);
// this many in a row means the tick gate or the assignment fence refuses.
constexpr s32 STALLED_FRAMES_LIMIT = 16;
// Lines printed from the captured log when a scenario fails, newest last.
constexpr size_t FAILURE_LOG_TAIL = 120;
// Frames and real time allowed for the root to hydrate and the node to admit itself; admission
// retries every 2 s of real time while the unit is not ready yet.
constexpr s32 HYDRATION_FRAMES_LIMIT = 20000;
// Whichever limit runs out first ends the wait. Each frame sleeps a millisecond, so 20000 frames
// take at least 20 seconds, and slow frames reach the 30 seconds first.
constexpr auto HYDRATION_TIME_LIMIT = std::chrono::seconds(30);

// Assertion reports from any thread, in arrival order; a scenario ends with none.
std::mutex reports_mutex;
std::vector<std::string> reports;
// The view is copied into a string of its own, because the text behind it need not outlive the
// call.
bool collect_report(std::string_view message, bool) {
  std::lock_guard lock(reports_mutex);
  reports.emplace_back(message);
  return true;
}

// The result hook is a plain function pointer and can capture nothing, so it finds the running
// scenario through this pointer.
Scenario_Test* current_scenario = nullptr;
void (*server_command_reply)(const AuthenticatedGameCommand&, const AuthoritativeCommandResult&) = nullptr;

// A UDP port nobody holds right now, for the client host (which refuses port 0).
u16 free_udp_port() {
  // Port 0 in the zeroed address lets the kernel choose; getsockname then reads the choice back.
  // The socket is closed before returning so that the server can bind the port itself. Any failure
  // gives 0, which start_server refuses.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  u16 port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

// A tile is 32 units wide and its centre lies 16 in: tile (2, -1) gives (80, -16).
vec2 scenario_tile_centre(world_tile tile) {
  return v2(static_cast<f32>(tile.x) * 32.0f + 16.0f, static_cast<f32>(tile.y) * 32.0f + 16.0f);
}

Scenario_Test::Scenario_Test() = default;
// With false, SetUp prepares everything but leaves the call of start_server to the test, as a
// forked scenario needs for its child.
Scenario_Test::Scenario_Test(bool start_in_set_up) : start_in_set_up_(start_in_set_up) {}
Scenario_Test::~Scenario_Test() = default;

void Scenario_Test::SetUp() {
  Database_Test::SetUp();
  // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
  // checked here. started_ then stays false and TearDown does not call quit.
  if (IsSkipped() || HasFatalFailure()) return;
  // The assertion hook, the game root and the log capture are in place before the server starts,
  // so its start-up is already observed.
  set_assert_hook(collect_report);
  game_root_ = std::make_unique<Temporary_Game_Root>();
  if (plays_on_default_data()) game_root_->add_default_data();
  log_ = std::make_unique<Captured_Log>(NORMAL, false);
  project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS;
  if (start_in_set_up_) start_server();
}

void Scenario_Test::start_server() {
  // The server starts once per process; ctest runs every case in a process of its own.
  static bool server_started_in_this_process = false;
  ASSERT_FALSE(server_started_in_this_process) << "one scenario per process: run it through ctest or --gtest_filter";
  // Set before init, so a failed start also uses up the process's one attempt.
  server_started_in_this_process = true;
  Server_Config config;
  config.port = free_udp_port();
  config.metrics_port = 0;
  config.database_url = database_url();
  config.node_id = NODE_ID;
  ASSERT_NE(config.port, 0) << "no free UDP port for the client host";
  ASSERT_TRUE(init(config)) << "server start-up failed";
  started_ = true;
  // No client ever connects here, and servicing the host waits a millisecond per frame: it is
  // set aside for the scenario and given back for the shutdown to release.
  client_host_ = std::exchange(server_client_host, nullptr);

  current_scenario = this;
  // The server's own consumer must be saved before the port is overwritten. The other way round,
  // the hook would forward to itself without end.
  server_command_reply = simulation_command_port.consume_authoritative_game_command_result;
  simulation_command_port.consume_authoritative_game_command_result = [](const AuthenticatedGameCommand& command,
                                                                         const AuthoritativeCommandResult& result) {
    if (server_command_reply) server_command_reply(command, result);
    if (current_scenario) current_scenario->outcomes_.push_back({command, result});
  };
}

// Does nothing once the host has been given back, so calling it before TearDown, which calls it
// again, does no harm.
void Scenario_Test::return_client_host() {
  if (client_host_) server_client_host = std::exchange(client_host_, nullptr);
}

// The server quits first, while the log capture and the report hook still work, so trouble during
// shutdown also counts against the scenario. The game root and the database fixture go last
// because the server uses them until then.
void Scenario_Test::TearDown() {
  if (started_) {
    return_client_host();
    quit();
    started_ = false;
  }
  // The hook stays installed in the port, so the pointer is cleared before this object goes away.
  current_scenario = nullptr;
  std::vector<std::string> left;
  {
    std::lock_guard lock(reports_mutex);
    left = reports;
  }
  EXPECT_TRUE(left.empty()) << "assertion reports during the scenario, first: " << (left.empty() ? "" : left.front());
  // Writes the whole log, for passing scenarios too, when the variable names a path; unset or
  // empty means no file.
  if (const char* path = std::getenv("QUORLS_SCENARIO_LOG"); log_ && path && *path) {
    std::ofstream out(path);
    for (const std::string& line : log_->texts()) out << line;
  }
  // Checked after the expectation on assertion reports, so a report alone is enough to get the log
  // printed.
  if (log_ && HasFailure()) {
    std::vector<std::string> lines = log_->texts();
    // With 500 lines the tail starts at index 380 and shows 120; with 50 it starts at 0 and shows
    // them all.
    size_t first = lines.size() > FAILURE_LOG_TAIL ? lines.size() - FAILURE_LOG_TAIL : 0;
    std::string tail;
    for (size_t i = first; i < lines.size(); i++) tail += lines[i];
    ADD_FAILURE() << "last " << (lines.size() - first) << " log lines of the failed scenario:\n" << tail;
  }
  log_.reset();
  game_root_.reset();
  Database_Test::TearDown();
}

// Creates nothing itself: it runs frames until the unit exists, runs, and the node's database flag
// is live. Running out of frames or time, or a server that asks to exit, records a failure and
// gives null, so callers assert on the result before going on.
SimulationUnit* Scenario_Test::add_unit(vec2l min, s64 size) {
  // Start-up claimed the world's root for this node; its chunks load through the generation
  // workers, and once the unit is ready the node admits itself at its own tick.
  auto started = std::chrono::steady_clock::now();
  for (s32 frame = 0; frame < HYDRATION_FRAMES_LIMIT; frame++) {
    SimulationUnit* unit = find_simulation_unit(min, size);
    if (unit && simulation_unit_runs(*unit) && self_database_live) return unit;
    if (process_exit_code != 0 || std::chrono::steady_clock::now() - started > HYDRATION_TIME_LIMIT) break;
    run_one_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the workers generate meanwhile
  }
  ADD_FAILURE() << "no ready unit at chunk (" << min.x << ", " << min.y << ") size " << size
                << " after hydration and admission";
  return nullptr;
}

// Both corners are inclusive. Blocks with an owner stay, and so do those already marked destroyed,
// which would otherwise be recorded twice.
void Scenario_Test::clear_ground(vec2l min, vec2l max) {
  s64 cleared = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for_each_unit_chunk(&unit, [&](Chunk* chunk) {
      for_each_stored_block(chunk->blocks, [&](Block& block) {
        bool inside = block.pos.x >= min.x && block.pos.x <= max.x && block.pos.y >= min.y && block.pos.y <= max.y;
        if (!inside || block.owner_id != 0 || has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
        // Only the state changes while the chunk's storage is being walked; the removal is left to
        // the tick below.
        block.state = block.state | BLOCK_STATE::DESTROYED;
        EXPECT_TRUE(record_block_committed_change(&block, CommittedWorldOperation::DESTROY));
        cleared++;
      });
    });
  });
  run_ticks(1);  // the commit removes them from the world
  log_info(Log_Subsystem::NONE, "scenario: cleared % natural blocks", cleared);
}

// Skips any login: the user's row is inserted directly, then a default player enters the server's
// memory. The id is part of the name, so player 7 is "player7" and two ids do not clash.
Player* Scenario_Test::add_player(u64 id) {
  sql(tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
             "VALUES (%, 'player%', '', 'first', 'last', 'player%@example.org')",
             id, id, id));
  authoritative_players.set(id, make_default_player(id));
  return get_player(id);
}

u64 Scenario_Test::lay_down(const Type_Info* kind, s64 count, u64 owner, vec2l tile) {
  ItemSpawnResult spawned = spawn_item_in_world(kind, count, owner, world_tile{tile});
  // A spawn counts only if its change is also recorded. Either failure fails the test and returns
  // 0 in place of a stack id.
  if (!spawned.ok || !record_item_spawn_committed_change(spawned)) {
    ADD_FAILURE() << count << " " << kind->name << " of " << owner << " not laid down at (" << tile.x << ", " << tile.y
                  << "): error " << static_cast<int>(spawned.error);
    return 0;
  }
  return spawned.id;
}

// True means only that the command was queued. Its result appears in outcome_of after a later tick
// has executed it, so run ticks in between.
bool Scenario_Test::submit(u64 actor, const GameCommand& command) {
  return enqueue_authoritative_game_command(actor, command, next_request_id_++, 0, 0, 0, "", 0);
}

const Scenario_Command_Outcome* Scenario_Test::outcome_of(u64 actor, GameCommandType type) const {
  // Searched from the newest, so after two orders of one type the later result is returned; null
  // means none has arrived yet.
  for (auto it = outcomes_.rbegin(); it != outcomes_.rend(); ++it) {
    if (it->command.actor_id == actor && it->command.command.type == type) return &*it;
  }
  return nullptr;
}

// The server's frame with a fixed clock: what frame_start does with the elapsed time, then the
// network phase, one tick's worth of simulation, the persistence phase and the frame's end.
void Scenario_Test::run_one_frame() {
  // Time advances by exactly one fixed step per frame whatever the wall clock says, so long
  // stretches of game time run as fast as the machine allows.
  const f64 step = simulation_fixed_step();
  Server_Frame_State frame;
  frame.dt = step;
  server_runtime_state.t += step;
  server_runtime_state.sendaccumulator += step;
  network_messages();
  update_simulation(step);
  send_network();
  finish_frame(frame);
}

// The store is drained once after the last tick, so a test can query rows straight away.
void Scenario_Test::run_ticks(u64 count) {
  run_frames_for_ticks(count);
  settle_store();
}

void Scenario_Test::settle_store() {
  if (server_database.connection && server_database.async_active) {
    EXPECT_TRUE(db_async_drain(server_database)) << "the store did not take the frames' writes";
  }
}

void Scenario_Test::run_frames_for_ticks(u64 count) {
  // The goal is a tick number, not a frame count, because a frame may complete no tick: from tick
  // 100 a count of 3 runs until 103, however many frames that takes.
  const u64 target = tick() + count;
  s32 stalled = 0;
  while (tick() < target) {
    u64 before = tick();
    run_one_frame();
    ASSERT_EQ(process_exit_code, 0) << "the server asked to exit at tick " << tick();
    // Only consecutive empty frames add up; a completed tick resets the count, and the sixteenth
    // in a row fails the test.
    stalled = tick() == before ? stalled + 1 : 0;
    ASSERT_LT(stalled, STALLED_FRAMES_LIMIT)
        << "the tick stopped at " << tick() << ": lease refusals " << server_simulation_health.blocked_lease;
  }
}

bool Scenario_Test::run_until(const std::function<bool()>& done, u64 max_ticks) {
  // Tested before the first tick, so a condition that already holds costs no simulation. While
  // waiting, the store is not drained, so conditions on stored rows may lag behind memory until
  // the end.
  bool held = done();
  for (u64 i = 0; i < max_ticks && !held; i++) {
    run_frames_for_ticks(1);
    // An assertion in run_frames_for_ticks returns only from that function; without this check the
    // loop would go on with a stopped server.
    if (HasFatalFailure()) return false;
    held = done();
  }
  settle_store();
  return held;
}

// Counts frames instead of ticks and tolerates a tick that stands still, which run_until treats as
// a failure. The sleep gives other threads real time between frames.
bool Scenario_Test::run_frames_until(const std::function<bool()>& done, s32 max_frames) {
  bool held = done();
  for (s32 frame = 0; frame < max_frames && !held; frame++) {
    run_one_frame();
    if (process_exit_code != 0) {
      ADD_FAILURE() << "the server asked to exit at tick " << tick();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held = done();
  }
  settle_store();
  return held;
}

u64 Scenario_Test::tick() const { return game_simulation.simulation_tick; }

// The pointers lead into the units' own storage, so fetch them again after running ticks instead
// of keeping them.
std::vector<Quorl*> Scenario_Test::quorls_of(u64 owner) {
  std::vector<Quorl*> found;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for (Quorl& quorl : unit.entities._quorl) {
      if (static_cast<u64>(quorl.entity.owner_id) == owner) found.push_back(&quorl);
    }
  });
  return found;
}

std::vector<Scenario_World_Stack> Scenario_Test::world_stacks(const Type_Info* kind, u64 owner) {
  std::vector<Scenario_World_Stack> found;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for (ItemSlot& slot : unit.world_item_slots.slots) {
      ItemStack* stack = get_item(slot.stack_id);
      // Slots whose stack cannot be found are passed over, and a null kind accepts every item
      // type.
      if (!stack || stack->owner_id != owner || (kind && stack->item_type != kind)) continue;
      found.push_back({stack, slot.pos});
    }
  });
  return found;
}

Tree* Scenario_Test::nearest_tree(world_tile from) {
  std::vector<Tree*> nearest = nearest_trees(from, 1);
  return nearest.empty() ? nullptr : nearest.front();
}

namespace {

// The live blocks of one kind nearest the tile, nearest first; ties keep chunk storage order.
template <typename Kind, typename Storage>
std::vector<Kind*> nearest_blocks(world_tile from, size_t count, Storage storage) {
  std::vector<std::pair<f64, Kind*>> found;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for_each_unit_chunk(&unit, [&](Chunk* chunk) {
      for (Kind& block : storage(chunk)) {
        // Blocks felled or destroyed may still sit in storage, so state and health are both
        // checked.
        if (has_flag(block.block.state, BLOCK_STATE::DESTROYED) || block.block.health < 1) continue;
        f64 dx = static_cast<f64>(block.block.pos.x - from.x), dy = static_cast<f64>(block.block.pos.y - from.y);
        found.emplace_back(std::sqrt(dx * dx + dy * dy), &block);
      }
    });
  });
  // Compares distances alone; comparing whole pairs would break ties by memory address, which can
  // differ between runs.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Kind*> nearest;
  // Gives fewer than count when the loaded chunks hold fewer, and an empty list when there are
  // none.
  for (size_t i = 0; i < found.size() && i < count; i++) nearest.push_back(found[i].second);
  return nearest;
}

}  // namespace

std::vector<Tree*> Scenario_Test::nearest_trees(world_tile from, size_t count) {
  // The explicit reference return matters: without it the lambda would return a copy of the
  // storage, and the collected pointers would dangle.
  return nearest_blocks<Tree>(from, count, [](Chunk* chunk) -> auto& { return chunk->blocks._tree; });
}

std::vector<Bush*> Scenario_Test::nearest_bushes(world_tile from, size_t count) {
  return nearest_blocks<Bush>(from, count, [](Chunk* chunk) -> auto& { return chunk->blocks._bush; });
}

std::vector<std::string> Scenario_Test::assertion_reports() const {
  // Returns a copy made under the lock, since other threads may still be adding reports.
  std::lock_guard lock(reports_mutex);
  return reports;
}

// An empty needle matches every line, which is how a forked child writes out its whole log. Before
// SetUp has created the capture the result is empty.
std::vector<std::string> Scenario_Test::log_lines_containing(std::string_view needle) const {
  std::vector<std::string> found;
  if (!log_) return found;
  for (const std::string& line : log_->texts()) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}
