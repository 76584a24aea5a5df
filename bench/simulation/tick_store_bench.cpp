// Whole server frames of a busy world with its store on: 2,000 working quorls (and 10,000 and
// 20,000 with QUORLS_TICK_STORE_SIZES=2000,10000,20000) over 16 and 64 units of a 16 x 16 chunk
// square, one player per unit. A quarter of the quorls cut a tree beside them, a
// quarter mine ore beside them, a quarter haul a log to a stockpile strip of their unit, and a
// quarter walk to a tree on the far side of their unit (crossing chunks); trees and ore never run
// out, so after the warm-up every tick is steady.
//
// Each size runs in a child process of its own (the server starts once per process): a scratch
// database on the server of QUORLS_TEST_DATABASE_URL, then the server's own `init` on it, which
// leases the node, reconciles the units, hydrates every chunk through the generation workers and
// admits the node. The only stand-in: the units' rows (and one account per unit) are written once
// before `init`, since no durable split can make 16 or 64 units yet. The world is then laid out
// on the hydrated chunks (tiles made grass, natural blocks destroyed through the journal, the
// quorls, trees, ore, logs and tasks created and journalled, the stockpiles written through the
// store port) and runs frames of the server's own phases, one tick each with a fixed frame clock:
// the pipeline pump, update_simulation with the real gate (lease renewal and reconcile every 2 s),
// the committed-change consumer, the durable claim and the navigation-summary store, then the
// frame flush (with the creature checkpoint every 10 s of frame clock) and the frame's end.
//
// Figures per size and worker count, beside the 1/240 s budget:
// - update_simulation per tick: mean, p99 and maximum; each timed phase's mean; the unit phase's
//   speed-up at 2, 4 and 8 workers over 1 worker; the main thread's processor time per frame;
// - every synchronous round trip on the main connection during the window, by label: count per
//   tick, statements, mean and maximum time;
// - the baseline of the same run: the same world, in the same process, after the store is
//   switched off (the tick port's defaults, the in-memory claim and navigation store, no frame
//   flush): update_simulation alone.
// The 8-worker window with the store runs 2,400 ticks (10 s of frame clock: one creature
// checkpoint, and a lease renewal per 2 s of wall clock), the 1-worker window 480 ticks, the 2-
// and 4-worker windows and the store-off windows 240 ticks; a window ends early after 15 s of wall
// clock (40 s for the 8-worker one) and the warm-up after 120 s, and the table gives the ticks each
// ran. Hauls that end leave their quorls idle, so each window also gives the quorls still working
// at its end. The tasks are added a few units per frame: one tick claiming for every quorl at
// once, a round trip per claim, would outlast the node's lease. Target at 10,000 quorls on 8
// workers: mean <= 4.17 ms, p99 <= 8.33 ms, and unit phase >= 5x from 1 to 8 workers. The world's
// creatures are written by one entity checkpoint taken as soon as they exist (a claim needs its
// quorl's row), so every quorl works within the 240 warm-up ticks. A size of 10,000 or more takes
// about 1.5 minutes per unit count; hence only 2,000 runs by default.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/bench_database.h"
#include "engine/format.h"
#include "simulation/tick_bench_common.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/socket/socket.h"
#include "game/block/block_storage.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/stockpile_world.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "support/database_fixture.h"
#include "support/free_port.h"
#include "support/game_root_fixture.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"

extern char** environ;

namespace tick_store_bench {
namespace {

using namespace tick_bench_common;

constexpr s64 WORLD_CHUNKS = 16;  // chunks -1..14 on both axes
constexpr s64 CELL = 3;           // a quorl's own square: it stands on (1, 1), its work lies on (2, 1)
constexpr s64 MAX_WARM_UP_TICKS = 9600;
constexpr s64 TASKS_PER_FRAME = 700;
// Wall-clock caps, so a slow world still reports within a few minutes.
constexpr f64 WARM_UP_SECONDS = 120;
constexpr f64 WINDOW_SECONDS = 15;
constexpr f64 LONG_WINDOW_SECONDS = 40;
constexpr s64 LONG_TICKS = 2400;  // 10 s of frame clock: one creature checkpoint
constexpr s64 BASELINE_TICKS = 480;
constexpr s64 SHORT_TICKS = 240;
constexpr const char* NODE = "tick-store-bench";
constexpr const char* CHILD_FLAG = "--tick-store-child";
constexpr s32 HYDRATION_FRAMES = 200000;

// The calling thread's processor time: the main thread's own cost, whatever the machine's load.
f64 thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<f64>(t.tv_sec) * 1000.0 + static_cast<f64>(t.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------------------
// What a child measures, written as lines of text for the parent.

struct Window {
  bool store = false;
  s32 workers = 0;
  s64 ticks = 0;
  f64 mean_ms = 0, p99_ms = 0, max_ms = 0;
  f64 frame_cpu_ms = 0;  // main thread, whole frame
  s64 working = 0;       // quorls working at the window's end
  std::map<std::string, f64> phase_ms;  // mean per tick
  struct Trip {
    s64 count = 0, statements = 0;
    f64 total_ms = 0, max_ms = 0;
  };
  std::map<std::string, Trip> trips;
  s64 trip_overflow = 0;
};

struct Size_Result {
  s64 quorls = 0, units = 0;
  s64 working = 0;  // at the end of the store windows
  s64 animals = 0;
  s64 warm_up_ticks = 0;
  s64 working_after_warm_up = 0;
  f64 start_up_s = 0;
  std::vector<Window> windows;
  std::string error;
};

std::string serialise(const Size_Result& r) {
  std::ostringstream out;
  out << "size " << r.quorls << ' ' << r.units << ' ' << r.working << ' ' << r.animals << ' ' << r.start_up_s << ' '
      << r.warm_up_ticks << '\n';
  if (!r.error.empty()) out << "error " << r.error << '\n';
  for (const Window& w : r.windows) {
    out << "window " << w.store << ' ' << w.workers << ' ' << w.ticks << ' ' << w.mean_ms << ' ' << w.p99_ms << ' '
        << w.max_ms << ' ' << w.frame_cpu_ms << ' ' << w.trip_overflow << ' ' << w.working << '\n';
    for (const auto& [name, ms] : w.phase_ms) out << "phase " << name << ' ' << ms << '\n';
    for (const auto& [label, t] : w.trips) {
      out << "trip " << t.count << ' ' << t.statements << ' ' << t.total_ms << ' ' << t.max_ms << ' ' << label << '\n';
    }
  }
  return out.str();
}

Size_Result parse(const std::string& text) {
  Size_Result r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "size") {
      fields >> r.quorls >> r.units >> r.working >> r.animals >> r.start_up_s >> r.warm_up_ticks;
    } else if (kind == "error") {
      r.error = line.substr(6);
    } else if (kind == "window") {
      Window w;
      fields >> w.store >> w.workers >> w.ticks >> w.mean_ms >> w.p99_ms >> w.max_ms >> w.frame_cpu_ms >>
          w.trip_overflow >> w.working;
      r.windows.push_back(w);
    } else if (kind == "phase" && !r.windows.empty()) {
      std::string name;
      f64 ms = 0;
      fields >> name >> ms;
      r.windows.back().phase_ms[name] = ms;
    } else if (kind == "trip" && !r.windows.empty()) {
      Window::Trip t;
      fields >> t.count >> t.statements >> t.total_ms >> t.max_ms;
      std::string label;
      std::getline(fields, label);
      if (!label.empty() && label[0] == ' ') label.erase(0, 1);
      r.windows.back().trips[label] = t;
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// The child: the server on a scratch database, the world, the windows.

// The tick's timed phases reach the log as "...:simulation_tick_<phase>=<ms>" while every sample
// is logged; the sink adds them up (unit workers log too, hence the lock).
struct Phase_Sums {
  static inline std::mutex mutex;
  static inline std::map<std::string, f64> sums;
  static inline s64 errors_shown = 0;

  static void add_line(std::string_view line) {
    constexpr std::string_view KEY = ":simulation_tick_";
    for (size_t at = line.find(KEY); at != std::string_view::npos; at = line.find(KEY, at + 1)) {
      const size_t name_start = at + 1;
      const size_t eq = line.find('=', name_start);
      if (eq == std::string_view::npos) return;
      const std::string name(line.substr(name_start, eq - name_start));
      // The tick's own total is logged under the same prefix; only the phases are wanted here.
      if (name.find(' ') != std::string::npos || name.ends_with("_total")) continue;
      const f64 ms = std::strtod(std::string(line.substr(eq + 1, 24)).c_str(), nullptr);
      std::lock_guard lock(mutex);
      sums[name] += ms;
    }
  }
  static inline std::FILE* whole_log = nullptr;  // QUORLS_TICK_STORE_LOG: every other line

  static void sink(std::string_view line, u32, bool to_standard_error) {
    if (line.find(":simulation_tick_") != std::string_view::npos) {
      add_line(line);
      return;
    }
    std::lock_guard lock(mutex);
    if (whole_log) std::fwrite(line.data(), 1, line.size(), whole_log);
    // The server's own warnings and errors stay visible: a figure from a failing world is no figure.
    const bool warning = line.find("[Warning]") != std::string_view::npos;
    // A fresh game root and fresh accounts warn about their defaults once per kind and player.
    const bool expected = line.find("Missing CDO") != std::string_view::npos ||
                          line.find("missing timetable for user") != std::string_view::npos;
    static std::string last_shown;  // under the lock
    if ((to_standard_error || warning) && !expected && errors_shown < 200 && line != last_shown) {
      last_shown = line;
      errors_shown++;
      std::fprintf(stderr, "  child log: %.*s", static_cast<int>(std::min<size_t>(line.size(), 400)), line.data());
      if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
    }
  }
  static void sync_sink(std::string_view line, bool to_standard_error) { sink(line, 0, to_standard_error); }
  static std::map<std::string, f64> take() {
    std::lock_guard lock(mutex);
    return std::exchange(sums, {});
  }
};

enum class Role { CUT, MINE, HAUL, WALK };

struct Unit_Plan {
  SimulationUnit* unit = nullptr;
  u64 owner = 0;
  std::vector<u64> stockpiles;
};

struct World {
  std::vector<Unit_Plan> units;
  std::vector<u64> quorls;
};

World world;

u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

// The server's frame with a fixed clock, as the scenario harness runs it: one tick per frame.
void store_frame(f64* update_ms) {
  const f64 step = simulation_fixed_step();
  Server_Frame_State frame;
  frame.dt = step;
  server_runtime_state.t += step;
  server_runtime_state.sendaccumulator += step;
  network_messages();
  const Clock::time_point start = Clock::now();
  update_simulation(step);
  if (update_ms) *update_ms = ms_since(start);
  send_network();
  finish_frame(frame);
}

void settle() {
  if (server_database.async_active && !db_async_drain(server_database)) {
    std::fprintf(stderr, "tick_store: the store did not take the frames' writes\n");
    std::_Exit(1);
  }
}

void fail(const std::string& why) {
  std::fprintf(stderr, "tick_store: %s\n", why.c_str());
  std::_Exit(1);
}

// The stand-in: the units' rows and one account per unit, as a split would have left them.
void write_unit_rows(PGconn* c, s64 units) {
  const s64 per_row = static_cast<s64>(std::lround(std::sqrt(static_cast<f64>(units))));
  const s64 side = WORLD_CHUNKS / per_row;
  std::string users, rows;
  for (s64 u = 0; u < units; u++) {
    const s64 owner = u + 1;
    users += tprint("%(%, 'p%', '', 'a', 'b', 'p%@bench')", users.empty() ? "" : ",", owner, owner, owner);
    rows += tprint("%(%, %, %, %, '%', 1, true)", rows.empty() ? "" : ",", u + 1, -1 + side * (u % per_row),
                   -1 + side * (u / per_row), side, NODE);
  }
  exec_or_die(c, "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES " + users);
  exec_or_die(c, tprint("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
                        "VALUES ('%', 1, false, clock_timestamp() - interval '1 hour')",
                        NODE));
  exec_or_die(c, "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
                 "VALUES " + rows);
}

bool all_units_run(s64 units) {
  s64 running = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) { running += simulation_unit_runs(unit); });
  return running == units && self_database_live;
}

// Open ground on every unit: grass tiles (kept in memory; the navigation summaries follow through
// the store) and every natural block destroyed through the journal, as a depleted one is.
void clear_ground() {
  for_each_simulation_unit([](SimulationUnit& unit) {
    for_each_unit_chunk(&unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
      mark_chunk_navigation_dirty(chunk);
      for_each_stored_block(chunk->blocks, [](Block& block) {
        if (block.owner_id != 0 || has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
        block.state = block.state | BLOCK_STATE::DESTROYED;
        if (!record_block_committed_change(&block, CommittedWorldOperation::DESTROY)) {
          fail("natural block not journalled");
        }
      });
    });
  });
}

void add_quorl(SimulationUnit* unit, u64 id, u64 owner, world_tile at) {
  Quorl record;
  init_entity(record.entity, id, owner, v2(f32(at.x) * 32 + 16, f32(at.y) * 32 + 16));
  record.entity.entity_type = &type_info_Quorl;
  record.entity.health = 100;
  entity_storage_add(unit->entities, record);
  register_entity_in_simulation_unit(id, unit);
  if (!record_entity_committed_change(get_entity_raw(id), CommittedWorldOperation::CREATE)) {
    fail("quorl not journalled");
  }
}

template <typename Kind>
u64 add_block(world_tile at) {
  Kind block{};
  block.block.id = next_id();
  block.block.pos = vec2l(at);
  block.block.health = BLOCK_HEALTH;
  if (!insert_block_into_world_storage(get_chunk(world_tile_chunk(at)), block)) {
    fail(tprint("no room for a block at %", at));
  }
  if (!record_block_committed_change(get_block_raw(block.block.id), CommittedWorldOperation::CREATE)) {
    fail("block not journalled");
  }
  return block.block.id;
}

template <typename Kind>
Kind* add_root(u64 owner, world_tile location) {
  Kind record{};
  init_task(&record.task, &task_manager, owner, 0);
  record.task.location = location;
  return task_add_root(&task_manager, record);
}

// Cells of CELL x CELL tiles fill the unit row by row; below them lies the strip of stockpiles,
// one per chunk column, four rows deep. A walker's tree stands on row 2 of its cell's mirror
// image across the unit, which no quorl or work uses.
struct Unit_Layout {
  s64 columns = 0, rows = 0, strip_y = 0;
};

Unit_Layout layout_of(const SimulationUnit* unit, s64 count) {
  Unit_Layout l;
  const s64 tiles = unit->size * 32;
  l.columns = tiles / CELL;
  l.rows = (count + l.columns - 1) / l.columns;
  l.strip_y = unit->min.y * 32 + l.rows * CELL + 1;
  if ((l.strip_y >> 5) != ((l.strip_y + 3) >> 5)) l.strip_y = ((l.strip_y >> 5) + 1) << 5;
  if (l.strip_y + 4 > unit->min.y * 32 + tiles) fail(tprint("% quorls do not fit a unit of side %", count, unit->size));
  return l;
}

// A quorl's task, made once the world's rows are in the store: a claim checks them.
struct Pending_Task {
  Role role = Role::CUT;
  u64 owner = 0;
  world_tile location{};
  u64 target = 0;  // the tree, the ore or the hauled stack
  u64 stockpile = 0;
};
std::vector<Pending_Task> pending_tasks;

void add_worker(Unit_Plan& plan, const Unit_Layout& l, s64 k, s64* haulers) {
  SimulationUnit* unit = plan.unit;
  const s64 ox = unit->min.x * 32, oy = unit->min.y * 32, tiles = unit->size * 32;
  const s64 cx = ox + CELL * (k % l.columns), cy = oy + CELL * (k / l.columns);
  const u64 quorl = next_id();
  add_quorl(unit, quorl, plan.owner, make_world_tile(cx + 1, cy + 1));
  world.quorls.push_back(quorl);
  const world_tile beside = make_world_tile(cx + 2, cy + 1);
  const Role role = static_cast<Role>(k % 4);
  switch (role) {
    case Role::CUT: pending_tasks.push_back({role, plan.owner, beside, add_block<Tree>(beside), 0}); break;
    case Role::MINE: pending_tasks.push_back({role, plan.owner, beside, add_block<IronOre>(beside), 0}); break;
    case Role::WALK: {
      const world_tile far = make_world_tile(ox + tiles - 1 - (beside.x - ox), cy + 2);
      pending_tasks.push_back({role, plan.owner, far, add_block<Tree>(far), 0});
      break;
    }
    case Role::HAUL: {
      const s64 h = (*haulers)++;
      const world_tile to = make_world_tile(ox + h % tiles, l.strip_y + h / tiles);
      const u64 stack = next_id();
      ItemStack* log = add_loose_stack(stack, plan.owner, &type_info_Log, 3, beside, ITEM_STATE::RESERVED);
      if (!log || !record_item_committed_change(log, CommittedWorldOperation::CREATE)) fail("log not laid down");
      const u64 pile = plan.stockpiles[static_cast<size_t>((h % tiles) / 32)];
      pending_tasks.push_back({role, plan.owner, to, stack, pile});
      break;
    }
  }
}

// In quorl order, so each quorl's first choice is its own task; only the owners' tasks whose
// turn it is (owners in order, at least one, at most about `limit` tasks).
void add_tasks(u64* next_owner, s64 limit) {
  s64 added = 0;
  const u64 first = *next_owner;
  for (;; ++*next_owner) {
    s64 count = 0;
    for (const Pending_Task& t : pending_tasks) count += t.owner == *next_owner;
    if (count == 0 || (*next_owner != first && added + count > limit)) break;
    added += count;
  }
  for (const Pending_Task& t : pending_tasks) {
    if (t.owner < first || t.owner >= *next_owner) continue;
    switch (t.role) {
      case Role::CUT:
      case Role::WALK: add_root<WoodCutTask>(t.owner, t.location)->treeid = block_id{t.target}; break;
      case Role::MINE: add_root<MineOreTask>(t.owner, t.location)->oreid = block_id{t.target}; break;
      case Role::HAUL:
        if (!stockpile_add_haul_task_unpublished(t.target, t.stockpile, t.location, t.owner)) fail("haul not added");
        break;
    }
  }
}

void build_world(s64 quorls) {
  s64 u = 0;
  const s64 units = static_cast<s64>(world.units.size());
  for (Unit_Plan& plan : world.units) {
    const s64 count = quorls / units + (u < quorls % units ? 1 : 0);
    u++;
    const Unit_Layout l = layout_of(plan.unit, count);
    for (s64 c = 0; c < plan.unit->size; c++) {
      const s64 x = plan.unit->min.x * 32 + c * 32;
      const u64 id = next_id();
      Stockpile* pile = add_stored_stockpile(id, plan.owner, make_world_tile(x, l.strip_y),
                                             make_world_tile(x + 32, l.strip_y + 4));
      if (!pile || !stockpile_store_port.persist_stockpile_create_for_target(*pile, plan.unit)) {
        fail("stockpile refused");
      }
      plan.stockpiles.push_back(id);
    }
    s64 haulers = 0;
    for (s64 k = 0; k < count; k++) add_worker(plan, l, k, &haulers);
  }
}

s64 working_quorls() {
  s64 working = 0;
  for (u64 id : world.quorls) {
    const Quorl* q = get_quorl_raw(id);
    working += q && q->assigned && q->state >= QUORL_STATE::WALKING;
  }
  return working;
}

s64 animal_count() {
  s64 n = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for_each_entity_in_storage(unit.entities, [&](Entity& e) { n += e.entity_type != &type_info_Quorl; });
  });
  return n;
}

f64 percentile(std::vector<f64> samples, f64 p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<f64>(samples.size())));
  const size_t at = std::min(samples.size() - 1, rank > 0 ? rank - 1 : 0);
  return samples[at];
}

void use_workers(s32 workers) {
  shutdown_simulation_units();
  init_simulation_units_with_workers(workers);
}

Window run_window(bool store, s32 workers, s64 ticks) {
  use_workers(workers);
  for (s64 t = 0; t < 24; t++) store ? store_frame(nullptr) : (void)update_simulation(simulation_fixed_step());
  if (store) settle();
  Window w;
  w.store = store;
  w.workers = workers;
  w.ticks = ticks;
  std::vector<f64> samples;
  samples.reserve(static_cast<size_t>(ticks));
  Phase_Sums::take();
  db_round_trips_reset(server_database);
  const u64 first_tick = game_simulation.simulation_tick;
  const f64 cpu_start = thread_cpu_ms();
  const Clock::time_point window_start = Clock::now();
  const f64 limit_ms = (workers == 8 && store ? LONG_WINDOW_SECONDS : WINDOW_SECONDS) * 1000.0;
  for (s64 t = 0; t < ticks; t++) {
    // A world too slow for its window is measured over fewer ticks, and the table says how many.
    if (t >= 24 && ms_since(window_start) > limit_ms) {
      w.ticks = ticks = t;
      break;
    }
    f64 ms = 0;
    if (store) {
      store_frame(&ms);
    } else {
      const Clock::time_point start = Clock::now();
      update_simulation(simulation_fixed_step());
      ms = ms_since(start);
    }
    samples.push_back(ms);
  }
  const f64 n = static_cast<f64>(w.ticks);
  w.frame_cpu_ms = (thread_cpu_ms() - cpu_start) / n;
  if (game_simulation.simulation_tick - first_tick != static_cast<u64>(w.ticks)) {
    fail(tprint("% ticks ran in % frames", game_simulation.simulation_tick - first_tick, w.ticks));
  }
  f64 sum = 0;
  for (f64 s : samples) sum += s;
  w.mean_ms = sum / n;
  w.p99_ms = percentile(samples, 0.99);
  w.max_ms = *std::max_element(samples.begin(), samples.end());
  for (const auto& [name, total] : Phase_Sums::take()) w.phase_ms[name] = total / n;
  const Db_Round_Trips& trips = server_database.round_trips;
  for (s32 i = 0; i < trips.used; i++) {
    const Db_Round_Trip_Label& l = trips.labels[i];
    w.trips[l.label] = {l.count, l.statements, l.total_ms, l.max_ms};
  }
  w.trip_overflow = trips.overflow;
  w.working = working_quorls();
  if (store) settle();
  return w;
}

// The store switched off on the same world: what the store-off tick bench installs.
void switch_store_off() {
  settle();
  simulation_tick_port = default_simulation_tick_port();
  chunk_navigation_store_port.upsert_chunk_navigation_summary = [](chunk_key, const ChunkNavigationSummary&, u64, u64) {
    return Chunk_Navigation_Store_Result{true, true, {}};
  };
  task_store_port.claim_task_assignment = [](Task* task, Quorl*, SimulationUnit*) {
    Task_Claim_Result result;
    result.ok = true;
    result.revision = task->revision + 1;
    return result;
  };
}

Size_Result run_size(const std::string& url, s64 quorls, s64 units) {
  Size_Result r;
  r.quorls = quorls;
  r.units = units;
  const Clock::time_point started = Clock::now();
  {
    DatabaseState setup;
    if (!db_connect(setup, url).ok || !run_migrations(setup).ok) fail("scratch database not migrated");
    write_unit_rows(setup.connection, units);
    db_disconnect(setup);
  }
  Server_Config config;
  config.port = free_loopback_udp_port();
  config.metrics_port = 0;
  config.database_url = url;
  config.node_id = NODE;
  if (!init(config)) fail("server start-up failed");
  // Nobody connects; servicing the host would wait a millisecond every frame.
  Socket_Host* client_host = std::exchange(server_client_host, nullptr);
  (void)client_host;
  for (s32 frame = 0; !all_units_run(units); frame++) {
    if (frame >= HYDRATION_FRAMES || process_exit_code != 0) fail("the units did not become ready");
    store_frame(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.start_up_s = ms_since(started) / 1000.0;
  for (u64 owner = 1; owner <= static_cast<u64>(units); owner++) {
    if (!get_player(owner)) authoritative_players.set(owner, make_default_player(owner));
  }
  for_each_simulation_unit([&](SimulationUnit& unit) {
    // Never past its warm-up: the units stay as many as the run says.
    unit.topology_stable_after_tick = ~u64{0};
    world.units.push_back({&unit, unit.id, {}});
  });
  std::sort(world.units.begin(), world.units.end(),
            [](const Unit_Plan& a, const Unit_Plan& b) { return a.owner < b.owner; });
  clear_ground();
  store_frame(nullptr);
  settle();
  build_world(quorls);
  store_frame(nullptr);  // the commit marks the new rows dirty and the frame flush writes them
  // Creatures reach the store only at entity checkpoints (the first 10 s of frame clock after
  // start-up), and a claim is refused until its quorl's row lies in the unit: without one
  // checkpoint now, every claim before then is refused and retried a second later.
  db_flush_frame(server_database, true);
  settle();
  // The tasks come a few units at a time: every claim is a synchronous round trip, and a tick
  // that claimed for all quorls at once would outlast the node's lease.
  u64 next_owner = 1;
  const Clock::time_point warm_up_start = Clock::now();
  u64 last_tick = game_simulation.simulation_tick;
  s64 stalled = 0;
  for (r.warm_up_ticks = 0; r.warm_up_ticks < WARM_UP_TICKS || working_quorls() < quorls; r.warm_up_ticks++) {
    if (r.warm_up_ticks >= MAX_WARM_UP_TICKS || ms_since(warm_up_start) > WARM_UP_SECONDS * 1000.0) break;
    if (next_owner <= static_cast<u64>(units)) add_tasks(&next_owner, TASKS_PER_FRAME);
    store_frame(nullptr);
    stalled = game_simulation.simulation_tick == last_tick ? stalled + 1 : 0;
    last_tick = game_simulation.simulation_tick;
    if (stalled > 100 || process_exit_code != 0) fail("the tick stopped during the warm-up (see the log above)");
    if (r.warm_up_ticks % 480 == 479) {
      std::fprintf(stderr, "  warm-up tick %lld: %lld of %lld quorls working, %.1f s so far\n",
                   static_cast<long long>(r.warm_up_ticks + 1), static_cast<long long>(working_quorls()),
                   static_cast<long long>(quorls), ms_since(started) / 1000.0);
    }
  }
  settle();
  r.working_after_warm_up = working_quorls();
  r.animals = animal_count();
  std::fprintf(stderr, "  %lld quorls on %lld units: ready after %.1f s, %lld working after %lld warm-up ticks\n",
               static_cast<long long>(quorls), static_cast<long long>(units), r.start_up_s,
               static_cast<long long>(working_quorls()), static_cast<long long>(r.warm_up_ticks));

  for (s32 workers : {1, 2, 4, 8}) {
    const s64 ticks = workers == 8 ? LONG_TICKS : workers == 1 ? BASELINE_TICKS : SHORT_TICKS;
    r.windows.push_back(run_window(true, workers, ticks));
  }
  r.working = working_quorls();
  const s64 working_before = r.working_after_warm_up;
  switch_store_off();
  for (s32 workers : {1, 8}) r.windows.push_back(run_window(false, workers, SHORT_TICKS));
  if (working_before != quorls) {
    r.error = tprint("only % of % quorls worked after % warm-up ticks", working_before, quorls, r.warm_up_ticks);
  }
  return r;
}

int child_main(s64 quorls, s64 units, const std::string& result_path) {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  if (!url || !*url) fail("no QUORLS_TEST_DATABASE_URL");
  DatabaseState admin;
  if (!db_connect(admin, url).ok) fail("no admin connection");
  const std::string name = tprint("quorls_bench_tick_store_%", getpid());
  exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
  Size_Result r;
  {
    Temporary_Game_Root root;
    install_project_logger(false);
    project_logger_set_level(VERBOSE);
    log_async_sink = Phase_Sums::sink;
    log_sync_sink = Phase_Sums::sync_sink;
    log_console_sink = nullptr;
    set_timed_log_all_samples(true);
    if (const char* path = std::getenv("QUORLS_TICK_STORE_LOG"); path && *path) {
      Phase_Sums::whole_log = std::fopen(tprint("%.%x%", path, quorls, units).c_str(), "w");
      project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS;
    }
    r = run_size(database_url_with_name(url, name), quorls, units);
    std::ofstream(result_path) << serialise(r);
  }
  // The server's threads and connections end with the process; its database goes with them.
  db_disconnect(server_database);
  exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
  db_disconnect(admin);
  std::fflush(nullptr);
  std::_Exit(0);
}

// ---------------------------------------------------------------------------------------------
// The parent: one child per size, one benchmark row per size, the table at the end.

std::vector<Size_Result> results;

Size_Result run_child(s64 quorls, s64 units) {
  const std::string path = tprint("/tmp/quorls_tick_store_%_%_%.txt", getpid(), quorls, units);
  const std::string q = std::to_string(quorls), u = std::to_string(units);
  std::vector<char*> args = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(CHILD_FLAG),
                             const_cast<char*>(q.c_str()), const_cast<char*>(u.c_str()),
                             const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  Size_Result r;
  r.quorls = quorls;
  r.units = units;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) {
    r.error = "could not start the child";
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that failed left its scratch database behind.
  DatabaseState admin;
  if (db_connect(admin, std::getenv("QUORLS_TEST_DATABASE_URL")).ok) {
    PQclear(db_pq_exec(admin, tprint("DROP DATABASE IF EXISTS quorls_bench_tick_store_% WITH (FORCE)", pid)));
    db_disconnect(admin);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.str().empty()) {
    r.error = tprint("child failed (status %)", status);
    return r;
  }
  return parse(text.str());
}

const Window* find_window(const Size_Result& r, bool store, s32 workers) {
  for (const Window& w : r.windows) {
    if (w.store == store && w.workers == workers) return &w;
  }
  return nullptr;
}

f64 phase(const Window* w, const char* name) {
  if (!w) return 0;
  auto it = w->phase_ms.find(name);
  return it == w->phase_ms.end() ? 0 : it->second;
}

void BM_TickStore(benchmark::State& state) {
  const s64 quorls = state.range(0), units = state.range(1);
  Size_Result r;
  for (auto _ : state) {
    r = run_child(quorls, units);
    const Window* eight = find_window(r, true, 8);
    state.SetIterationTime(eight ? eight->mean_ms / 1000.0 : 0.0);
  }
  results.push_back(r);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const Window* one = find_window(r, true, 1);
  const Window* eight = find_window(r, true, 8);
  const Window* off_eight = find_window(r, false, 8);
  state.counters["budget_ms"] = TICK_BUDGET_MS;
  state.counters["p99_ms"] = eight->p99_ms;
  state.counters["max_ms"] = eight->max_ms;
  state.counters["main_cpu_ms"] = eight->frame_cpu_ms;
  state.counters["store_off_ms"] = off_eight ? off_eight->mean_ms : 0;
  const f64 unit8 = phase(eight, "simulation_tick_unit_workers");
  if (unit8 > 0) state.counters["unit_speedup"] = phase(one, "simulation_tick_unit_workers") / unit8;
}

void print_table() {
  if (results.empty()) return;
  std::printf("\nStore-mode ticks (update_simulation per tick; budget %.2f ms). Load average now: ", TICK_BUDGET_MS);
  f64 load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("%.2f %.2f %.2f\n", load[0], load[1], load[2]);
  for (const Size_Result& r : results) {
    std::printf("\n== %lld quorls, %lld units (%lld animals; ready after %.1f s, all working after %lld ticks)%s%s\n",
                static_cast<long long>(r.quorls), static_cast<long long>(r.units), static_cast<long long>(r.animals),
                r.start_up_s, static_cast<long long>(r.warm_up_ticks), r.error.empty() ? "" : ": ", r.error.c_str());
    std::printf("%-9s %7s %6s %8s %8s %8s %9s %9s %10s %8s\n", "mode", "workers", "ticks", "mean_ms", "p99_ms",
                "max_ms", "unit_ms", "speed-up", "main_cpu", "working");
    const f64 unit1 = phase(find_window(r, true, 1), "simulation_tick_unit_workers");
    const f64 off_unit1 = phase(find_window(r, false, 1), "simulation_tick_unit_workers");
    for (const Window& w : r.windows) {
      const f64 unit = phase(&w, "simulation_tick_unit_workers");
      const f64 base = w.store ? unit1 : off_unit1;
      std::printf("%-9s %7d %6lld %8.3f %8.3f %8.3f %9.3f %8.2fx %10.3f %8lld\n", w.store ? "store" : "store-off",
                  w.workers, static_cast<long long>(w.ticks), w.mean_ms, w.p99_ms, w.max_ms, unit,
                  unit > 0 ? base / unit : 0.0, w.frame_cpu_ms, static_cast<long long>(w.working));
    }
    for (s32 workers : {1, 8}) {
      const Window* on = find_window(r, true, workers);
      const Window* off = find_window(r, false, workers);
      if (!on) continue;
      std::printf("  phases, %d worker%s (mean ms per tick, store / store-off):\n", workers, workers == 1 ? "" : "s");
      for (const auto& [name, ms] : on->phase_ms) {
        std::printf("    %-40s %8.3f  %8.3f\n", name.c_str(), ms, phase(off, name.c_str()));
      }
      std::printf("  synchronous round trips on the main connection, %d worker%s (%lld ticks):\n", workers,
                  workers == 1 ? "" : "s", static_cast<long long>(on->ticks));
      std::printf("    %-40s %10s %8s %10s %9s %9s\n", "label", "per_tick", "count", "statements", "mean_ms", "max_ms");
      for (const auto& [label, t] : on->trips) {
        std::printf("    %-40s %10.4f %8lld %10lld %9.3f %9.3f\n", label.c_str(),
                    static_cast<f64>(t.count) / static_cast<f64>(on->ticks), static_cast<long long>(t.count),
                    static_cast<long long>(t.statements), t.count ? t.total_ms / static_cast<f64>(t.count) : 0.0,
                    t.max_ms);
      }
      if (on->trip_overflow) {
        std::printf("    (%lld more under labels past the table)\n", static_cast<long long>(on->trip_overflow));
      }
      if (off && !off->trips.empty()) {
        std::printf("    store-off window: %zu labels still made round trips\n", off->trips.size());
      }
    }
  }
}

std::vector<s64> sizes() {
  std::vector<s64> out;
  const char* env = std::getenv("QUORLS_TICK_STORE_SIZES");
  // 10,000 and more would stretch a default run past a few minutes (see the header).
  std::string text = env && *env ? env : "2000";
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoll(item.c_str()));
  return out;
}

}  // namespace
}  // namespace tick_store_bench

// Called first by the tick bench's main: true in the child that measures one size (its exit code
// in *exit_code).
bool tick_store_child_main(int argc, char** argv, int* exit_code) {
  if (argc != 5 || std::strcmp(argv[1], tick_store_bench::CHILD_FLAG) != 0) return false;
  *exit_code = tick_store_bench::child_main(std::atoll(argv[2]), std::atoll(argv[3]), argv[4]);
  return true;
}

void register_tick_store_benchmarks() {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  if (!url || !*url) {
    std::printf("store-mode ticks: skipped, no database (set QUORLS_TEST_DATABASE_URL)\n");
    return;
  }
  auto* b = benchmark::RegisterBenchmark("BM_TickStore", tick_store_bench::BM_TickStore);
  for (s64 quorls : tick_store_bench::sizes()) {
    for (s64 units : {16, 64}) b->Args({quorls, units});
  }
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void print_tick_store_table() { tick_store_bench::print_table(); }
