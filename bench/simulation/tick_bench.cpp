// Whole server ticks of a busy world: 2,000 to 20,000 quorls spread over 16 and 64 units of a
// square of chunks (16 x 16, doubled per side until every unit's quorls fit; one player per
// unit). A quarter of the quorls cut a tree beside them, a quarter mine ore beside them, a
// quarter haul a log from beside them to a stockpile across the unit, and a quarter walk to a
// tree on the far side of the unit (crossing chunks). Trees and ore never run out during a run,
// so after the first few ticks every tick is steady.
//
// Figures, each beside the tick budget of 1/240 s (target at 10,000 quorls on 8 workers: mean
// <= the budget, p99 <= twice the budget):
// - BM_Tick: update_simulation per tick in steady state (mean is the reported time, p99 and
//   maximum are counters), the main thread's processor time per tick (the CPU column), and the
//   unit phase of that tick; the unit phase on 1 worker of the same world in the same run is the
//   baseline of its speed-up at 2, 4 and 8 (target >= 5x on 8 at 10,000 quorls; more workers
//   never slower than fewer). The processor time of all threads per tick is printed too: on a
//   shared machine the wall-clock figures grow with the load average. A line per run gives
//   each timed phase's mean.
// - BM_ChunkTreeLookup: every tree of the world looked up by id in its chunk through the chunk's
//   id index, beside the walk over the chunk's trees in the same iteration (the baseline).
// - BM_AssignmentWave: the assignment phase of the first tick, in which every quorl seeks and
//   claims its task. The in-memory claim (accepting at once) shows the phase's own cost; with
//   QUORLS_TEST_DATABASE_URL set, the same wave runs the server's durable claim on a scratch
//   database beside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/bench_database.h"
#include "engine/format.h"
#include "simulation/tick_bench_common.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/object/default_objects.h"
#include "game/entity/entity_storage.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_gate.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/stockpile_world.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/simulation_ports.h"
#include "game/model/task_manager.h"
#include "support/database_fixture.h"
#include "support/game_root_fixture.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_store.h"

namespace {

using namespace tick_bench_common;

constexpr s64 MIN_WORLD_CHUNKS = 16;  // chunks -1..14 on both axes: the first square of the unit grid
constexpr s64 CELL = 4;           // tiles of each quorl's own square
// A walker's tree at most this far along the row (a multiple of CELL, inside the reach within
// which a quorl takes a tree).
constexpr s64 WALK_REACH_TILES = 124;
constexpr s64 MEASURED_TICKS = 480;
constexpr const char* NODE = "bench-node";
constexpr u64 LEASE = 4242;

// Processor time of every thread of the process: unlike the wall clock, not stretched when
// other programs share the machine (on one worker it is the tick's own cost).
f64 process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](timeval t) { return static_cast<f64>(t.tv_sec) * 1000.0 + static_cast<f64>(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The world. Named (not file-local) so that another source of this bench can build the same
// world: tick_bench_world::build_world(quorls, units) after reset, tick_bench_world::reset_world().

namespace tick_bench_world {

enum class Role { CUT, MINE, HAUL, WALK };

struct Unit_Plan {
  u64 unit_id = 0;
  u64 owner = 0;
  std::vector<u64> stockpiles;
};

struct Tick_World {
  std::vector<Unit_Plan> units;
  std::vector<u64> quorls;       // in id order
  std::vector<u64> haul_stacks;  // the hauled logs
  s64 roles[4] = {};
};

Tick_World world;

u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

void reset_world() {
  for_each_simulation_unit([](SimulationUnit& unit) {
    for_each_entity_in_storage(unit.entities, [](Entity& e) { destroy_entity_execution_runtime(&e); });
  });
  deinit_task_manager(&task_manager);
  task_persistence_states.clear();
  authoritative_players.clear();
  reset_chunk_navigation_summaries();
  reset_tilemap_simulation_unit_storage();
  reset_tilemap_chunk_storage();
  tilemap.block_to_chunk.clear();
  free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
  game_simulation.authoritative_host.initialized = false;
  game_simulation.simulation_accumulator = 0;
  server_simulation_health = {};
  single_node_gate = {};
  world = {};
}

// The server's tick without the database and the cluster: the game's ports as at start-up.
void install_tick() {
  simulation_tick_port = default_simulation_tick_port();
  install_item_storage_target();
  install_simulation_unit_world_ports();
  install_simulation_unit_navigation_ports();
  // The topology store takes every refreshed navigation summary (the server writes it to the
  // database); without a store a changed chunk stays dirty and every path search rebuilds it.
  chunk_navigation_store_port.upsert_chunk_navigation_summary = [](chunk_key, const ChunkNavigationSummary&, u64, u64) {
    return Chunk_Navigation_Store_Result{true, true, {}};
  };
}

SimulationUnit* grass_unit(vec2l min, s64 side) {
  SimulationUnit* unit = create_simulation_unit(0, 1, min, side, true);
  if (!unit) std::abort();
  // Never past its warm-up: no split or merge pressure builds, so the units stay as many as the
  // run says while the tick's rebalancing runs as on the server.
  unit->topology_stable_after_tick = ~u64{0};
  for (s64 y = 0; y < side; y++) {
    for (s64 x = 0; x < side; x++) {
      Chunk* chunk = init_chunk(make_chunk_key(min.x + x, min.y + y));
      chunk->generation_state = ChunkGenerationState::READY;
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
      assign_chunk_to_simulation_unit(chunk, unit);
    }
  }
  return unit;
}

void add_quorl(SimulationUnit* unit, u64 id, u64 owner, world_tile at) {
  Quorl record;
  init_entity(record.entity, id, owner, v2(f32(at.x) * 32 + 16, f32(at.y) * 32 + 16));
  record.entity.entity_type = &type_info_Quorl;
  record.entity.health = 100;
  entity_storage_add(unit->entities, record);
  register_entity_in_simulation_unit(id, unit);
}

template <typename Kind>
u64 add_block(world_tile at) {
  Kind block{};
  block.block.id = next_id();
  block.block.pos = vec2l(at);
  block.block.health = BLOCK_HEALTH;
  if (!insert_block_into_world_storage(get_chunk(world_tile_chunk(at)), block)) std::abort();
  return block.block.id;
}

template <typename Kind>
Kind* add_root(u64 owner, world_tile location) {
  Kind record{};
  init_task(&record.task, &task_manager, owner, 0);
  record.task.location = location;
  return task_add_root(&task_manager, record);
}

// One quorl of the unit in cell (i, j): it stands on the cell's tile (1, 1); its tree, ore or
// log lies on (2, 1); a walker's tree stands on the mirror image of that tile across the unit
// (tile (1, 3) of a cell there, which nothing else uses); a haul goes to the hauler's own tile of
// the stockpile strip below the cells.
void add_worker(Tick_World& w, SimulationUnit* unit, const Unit_Plan& plan, s64 k, s64 grid, s64* haulers) {
  const s64 ox = unit->min.x * 32, oy = unit->min.y * 32, tiles = unit->size * 32;
  const s64 cx = ox + CELL * (k % grid), cy = oy + CELL * (k / grid);
  const u64 quorl = next_id();
  add_quorl(unit, quorl, plan.owner, make_world_tile(cx + 1, cy + 1));
  w.quorls.push_back(quorl);
  const world_tile beside = make_world_tile(cx + 2, cy + 1);
  const Role role = static_cast<Role>(k % 4);
  w.roles[k % 4]++;
  switch (role) {
    case Role::CUT: add_root<WoodCutTask>(plan.owner, beside)->treeid = block_id{add_block<Tree>(beside)}; break;
    case Role::MINE: add_root<MineOreTask>(plan.owner, beside)->oreid = block_id{add_block<IronOre>(beside)}; break;
    case Role::WALK: {
      // No farther than a quorl takes a tree from: in a large unit the mirror image is moved
      // back toward the quorl by whole cells, so it still lands on a cell's unused tile.
      s64 far_x = ox + tiles - 1 - (beside.x - ox);
      const s64 reach = WALK_REACH_TILES;
      if (far_x - (cx + 1) > reach) far_x = cx + 1 + reach;
      if ((cx + 1) - far_x > reach) far_x = cx + 1 - reach;
      const world_tile far = make_world_tile(far_x, cy + 3);
      add_root<WoodCutTask>(plan.owner, far)->treeid = block_id{add_block<Tree>(far)};
      break;
    }
    case Role::HAUL: {
      const s64 h = (*haulers)++;
      const s64 strip_y = oy + grid * CELL + 1;
      const world_tile to = make_world_tile(ox + h % tiles, strip_y + h / tiles);
      const u64 stack = next_id();
      if (!add_loose_stack(stack, plan.owner, &type_info_Log, 3, beside, ITEM_STATE::RESERVED)) std::abort();
      const u64 pile = plan.stockpiles[static_cast<size_t>((h % tiles) / 32)];
      if (!stockpile_add_haul_task_unpublished(stack, pile, to, plan.owner)) std::abort();
      w.haul_stacks.push_back(stack);
      break;
    }
  }
}

// The world's side in chunks: the first square of the unit grid, doubled until each unit's
// cells and its stockpile strip fit inside it, so the world grows with its quorl count.
s64 world_chunks(s64 quorls, s64 units) {
  const s64 per_row = static_cast<s64>(std::lround(std::sqrt(static_cast<f64>(units))));
  const s64 most = quorls / units + (quorls % units ? 1 : 0);
  const s64 grid = static_cast<s64>(std::ceil(std::sqrt(static_cast<f64>(most))));
  s64 chunks = MIN_WORLD_CHUNKS;
  while (grid * CELL + 3 > (chunks / per_row) * 32) chunks *= 2;
  return chunks;
}

// Units of side 4 (16 units) or 2 (64 units) chunks on the grid whose first square starts at
// chunk (-1, -1), larger when the quorls need it; quorls dealt out evenly. Every id comes from one allocator, so the quorls and
// the task trees sort in the same order and each quorl's first choice is its own task.
void build_world(s64 quorls, s64 units) {
  reset_world();
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_tick();
  init_task_manager(&task_manager);
  reset_chunk_navigation_summaries();
  game_simulation.authoritative_scheduling_seconds = 100;
  const s64 per_row = static_cast<s64>(std::lround(std::sqrt(static_cast<f64>(units))));
  const s64 side = world_chunks(quorls, units) / per_row;
  for (s64 u = 0; u < units; u++) {
    SimulationUnit* unit = grass_unit({-1 + side * (u % per_row), -1 + side * (u / per_row)}, side);
    Unit_Plan plan;
    plan.unit_id = unit->id;
    plan.owner = static_cast<u64>(u + 1);
    add_hauling_player(plan.owner);
    const s64 count = quorls / units + (u < quorls % units ? 1 : 0);
    const s64 grid = static_cast<s64>(std::ceil(std::sqrt(static_cast<f64>(count))));
    // The strip: two rows of stockpiles, one per chunk column, just below the cells.
    const s64 strip_y = unit->min.y * 32 + grid * CELL + 1;
    if ((strip_y >> 5) != ((strip_y + 1) >> 5) || grid * CELL + 3 > side * 32) std::abort();
    for (s64 c = 0; c < side; c++) {
      const s64 x = unit->min.x * 32 + c * 32;
      const u64 id = next_id();
      if (!add_stored_stockpile(id, plan.owner, make_world_tile(x, strip_y), make_world_tile(x + 32, strip_y + 2))) {
        std::abort();
      }
      plan.stockpiles.push_back(id);
    }
    s64 haulers = 0;
    for (s64 k = 0; k < count; k++) add_worker(world, unit, plan, k, grid, &haulers);
    world.units.push_back(plan);
  }
  // The world ran before the orders came: its chunks' navigation summaries are published.
  refresh_dirty_chunk_navigation_summaries();
}

}  // namespace tick_bench_world

namespace {

using namespace tick_bench_world;

s64 working_quorls() {
  s64 working = 0;
  for (u64 id : world.quorls) {
    const Quorl* q = get_quorl_raw(id);
    working += q && q->assigned && q->state >= QUORL_STATE::WALKING;
  }
  return working;
}

// ---------------------------------------------------------------------------------------------
// Timing through the tick's own timed phases: while every sample is logged, the bench's log
// sink keeps the assignment phase and the unit phase (from its first step, the runtime
// invariants, to its last, pressure).

struct Phase_Times {
  static inline f64 unit_ms = 0;
  static inline f64 assignment_ms = 0;
  // Every timed phase of the tick and of the unit phase: label -> milliseconds summed over the
  // ticks since the last clear (the labels' own order is kept for printing).
  static inline std::vector<std::pair<std::string, f64>> sums;
  static inline bool summing = false;

  static void pick(std::string_view line, std::string_view label, f64& out) {
    const size_t at = line.find(label);
    if (at != std::string_view::npos) out = std::strtod(std::string(line.substr(at + label.size())).c_str(), nullptr);
  }
  static void add(std::string_view line) {
    const size_t eq = line.rfind('=');
    const size_t colon = line.rfind(':', eq);
    if (eq == std::string_view::npos || colon == std::string_view::npos) return;
    const std::string_view label = line.substr(colon + 1, eq - colon - 1);
    const f64 ms = std::strtod(std::string(line.substr(eq + 1)).c_str(), nullptr);
    for (auto& [name, sum] : sums) {
      if (name == label) {
        sum += ms;
        return;
      }
    }
    sums.emplace_back(std::string(label), ms);
  }
  static void sink(std::string_view line, u32, bool) {
    // Only the timed sections, which the main thread logs; unit jobs log from their workers.
    if (line.find("timed frame=") == std::string_view::npos) return;
    pick(line, ":simulation_tick_task_assignment=", assignment_ms);
    pick(line, ":simulation_tick_unit_workers=", unit_ms);
    if (summing) add(line);
  }
  static void sync_sink(std::string_view line, bool) { sink(line, 0, false); }
  static void start_summing() {
    sums.clear();
    summing = true;
  }
  // One line of per-tick means, the tick's phases first, then the unit phase's sections.
  static void print(const char* name, f64 ticks) {
    summing = false;
    std::printf("phases of %s, mean ms per tick:", name);
    for (const auto& [label, sum] : sums) {
      std::string_view shown = label;
      for (std::string_view prefix : {"simulation_tick_", "simulation_units_"}) {
        if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
      }
      if (sum / ticks >= 0.005) std::printf(" %.*s=%.3f", static_cast<int>(shown.size()), shown.data(), sum / ticks);
    }
    std::printf("\n");
  }
};

void time_tick_phases() {
  install_project_logger(false);
  project_logger_set_level(VERBOSE);
  log_async_sink = Phase_Times::sink;
  log_sync_sink = Phase_Times::sync_sink;
  log_console_sink = nullptr;
  set_timed_log_all_samples(true);
}

// Runs exactly one tick: the accumulator keeps one step, each frame adds another. The frame's
// temporary storage goes at its end, as the server's frame does; kept, it would grow by every
// tick's scratch arrays and turn them into fresh heap pages.
void one_tick() {
  update_simulation(simulation_fixed_step());
  reset_temporary_storage();
}

// ---------------------------------------------------------------------------------------------
// Claims

struct Claims {
  static inline s64 accepted = 0;
  static inline s64 refused = 0;
  static inline f64 in_claim_ms = 0;
  static inline DatabaseState* db = nullptr;
  static inline std::vector<std::string> fail_closed;

  static void clear() {
    accepted = refused = 0;
    in_claim_ms = 0;
    fail_closed.clear();
  }
  static Task_Claim_Result count(Task_Claim_Result result) {
    if (result.ok && result.revision != 0) {
      accepted++;
    } else {
      refused++;
    }
    return result;
  }
  // In memory: every claim is accepted at once (what the store answers when nothing competes).
  static Task_Claim_Result in_memory(Task* task, Quorl*, SimulationUnit*) {
    Task_Claim_Result result;
    result.ok = true;
    result.revision = task->revision + 1;
    return count(result);
  }
  static Task_Claim_Result durable(Task* task, Quorl* quorl, SimulationUnit* unit) {
    const Clock::time_point start = Clock::now();
    Task_Claim_Result result = db_claim_task_assignment_for_port(*db, task, quorl, unit);
    in_claim_ms += ms_since(start);
    return count(result);
  }
};

void counters_beside_budget(benchmark::State& state) { state.counters["budget_ms"] = TICK_BUDGET_MS; }

// ---------------------------------------------------------------------------------------------
// Steady-state ticks

// (quorls, units) -> unit phase on one worker, the baseline of the speed-up.
std::map<std::pair<s64, s64>, f64> one_worker_unit_ms;

void BM_Tick(benchmark::State& state) {
  const s64 quorls = state.range(0), units = state.range(1);
  const s32 workers = static_cast<s32>(state.range(2));
  build_world(quorls, units);
  task_store_port.claim_task_assignment = Claims::in_memory;
  Claims::clear();
  init_simulation_units_with_workers(workers);
  time_tick_phases();
  game_simulation.simulation_accumulator = simulation_fixed_step();
  for (s64 t = 0; t < WARM_UP_TICKS; t++) one_tick();
  const s64 working = working_quorls();

  f64 unit_sum = 0, assignment_sum = 0;
  std::vector<f64> tick_ms;
  tick_ms.reserve(static_cast<size_t>(MEASURED_TICKS));
  const f64 cpu_start = process_cpu_ms();
  Phase_Times::start_summing();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    one_tick();
    tick_ms.push_back(ms_since(start));
    unit_sum += Phase_Times::unit_ms;
    assignment_sum += Phase_Times::assignment_ms;
  }
  const f64 n = static_cast<f64>(state.iterations());
  const f64 cpu_ms = (process_cpu_ms() - cpu_start) / n;
  Phase_Times::print(tprint("BM_Tick/%/%/%", quorls, units, workers).c_str(), n);
  const f64 unit_ms = unit_sum / n;
  counters_beside_budget(state);
  state.counters["all_threads_cpu_ms"] = cpu_ms;
  std::sort(tick_ms.begin(), tick_ms.end());
  state.counters["p99_ms"] = tick_ms.empty() ? 0 : tick_ms[(tick_ms.size() * 99) / 100];
  state.counters["max_ms"] = tick_ms.empty() ? 0 : tick_ms.back();
  state.counters["unit_phase_ms"] = unit_ms;
  state.counters["assign_phase_ms"] = assignment_sum / n;
  state.counters["workers"] = workers;
  if (workers == 1) one_worker_unit_ms[{quorls, units}] = unit_ms;
  if (auto it = one_worker_unit_ms.find({quorls, units}); it != one_worker_unit_ms.end() && unit_ms > 0) {
    state.counters["unit_speedup"] = it->second / unit_ms;
  }
  if (working != quorls || working_quorls() != quorls) {
    state.SkipWithError(tprint("only % of % quorls were working", working, quorls).c_str());
  }
  if (!single_node_gate.failed_closed && server_simulation_health.ticks_completed < WARM_UP_TICKS) {
    state.SkipWithError("ticks did not run");
  }
  shutdown_simulation_units();
  task_store_port = default_task_store_port();
  reset_world();
}

// ---------------------------------------------------------------------------------------------
// The initial assignment wave

DatabaseState wave_db;

// Appends ",(row)" or "(row)" to a VALUES list.
void add_row(std::string& values, const std::string& row) {
  if (!values.empty()) values += ',';
  values += '(' + row + ')';
}

// The rows the durable claim checks, written from the world in memory: this node's lease, the
// players, the units, the quorls, and the hauled logs with their slots and stockpiles. The tasks
// themselves are written by the claim (a tree's unsaved tasks go first).
void write_world_rows() {
  PGconn* c = wave_db.connection;
  exec_or_die(c, "TRUNCATE tasks, item_slots, item_stacks, entities, stockpiles, simulation_units, game_nodes, users CASCADE");
  exec_or_die(c, tprint("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
                        "VALUES ('%', %, true, clock_timestamp() + interval '1 day')",
                        NODE, LEASE));
  std::string users, unit_rows, piles, quorls, stacks, slots;
  for (const Unit_Plan& plan : world.units) {
    add_row(users, tprint("%, 'p%', '', 'a', 'b', 'p%@bench'", plan.owner, plan.owner, plan.owner));
    const SimulationUnit* unit = get_simulation_unit(plan.unit_id);
    add_row(unit_rows, tprint("%, %, %, %, '%', %, true", unit->id, unit->min.x, unit->min.y, unit->size, NODE,
                              unit->authority_epoch));
    for (u64 id : plan.stockpiles) {
      const Stockpile* pile = unit->stockpiles.find(id);
      add_row(piles, tprint("%, %, %, %, %, %", id, plan.owner, pile->start.x, pile->start.y, pile->end.x, pile->end.y));
    }
  }
  for (u64 id : world.quorls) {
    const Quorl* q = get_quorl_raw(id);
    add_row(quorls, tprint("%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, %, %, 100, %", id,
                           q->entity.owner_id, q->entity.p.x, q->entity.p.y,
                           *tilemap.entity_to_simulation_unit.find(id)));
  }
  for (u64 id : world.haul_stacks) {
    const ItemStack* s = get_item_raw(id);
    const ItemSlot* slot = get_item_slot(id);
    add_row(stacks, tprint("%, (SELECT id FROM item_types WHERE name = 'Log'), %, 2, %, %, %", id, s->count, s->owner_id,
                           slot->owner.key, s->revision));
    add_row(slots, tprint("%, 1, %, %, %, 4", id, slot->owner.key, slot->pos.x, slot->pos.y));
  }
  exec_or_die(c, "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES " + users);
  exec_or_die(c, "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES " +
                     unit_rows);
  exec_or_die(c, "INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y) VALUES " + piles);
  exec_or_die(c, "INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES " + quorls);
  exec_or_die(c, "INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES " +
                     stacks);
  exec_or_die(c, "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES " + slots);
  exec_or_die(c, "ANALYZE");
}

// Times the first tick's assignment phase (manual time), in which every quorl claims its task.
void wave(benchmark::State& state, bool durable) {
  const s64 quorls = state.range(0), units = state.range(1);
  for (auto _ : state) {
    build_world(quorls, units);
    if (durable) write_world_rows();
    task_store_port.claim_task_assignment = durable ? Claims::durable : Claims::in_memory;
    Claims::clear();
    init_simulation_units_with_workers(1);
    time_tick_phases();
    game_simulation.simulation_accumulator = simulation_fixed_step();
    one_tick();
    state.SetIterationTime(Phase_Times::assignment_ms / 1000.0);
    shutdown_simulation_units();
  }
  counters_beside_budget(state);
  state.counters["wave_ms"] = Phase_Times::assignment_ms;
  state.counters["claims"] = static_cast<f64>(Claims::accepted);
  state.counters["claims_per_s"] = static_cast<f64>(Claims::accepted) / (Phase_Times::assignment_ms / 1000.0);
  if (durable) state.counters["in_claim_share"] = Claims::in_claim_ms / Phase_Times::assignment_ms;
  if (Claims::accepted != quorls) {
    state.SkipWithError(tprint("% of % claims accepted (% refused, % fail-closed)", Claims::accepted, quorls,
                               Claims::refused, Claims::fail_closed.size())
                            .c_str());
  }
  task_store_port = default_task_store_port();
  reset_world();
}

// ---------------------------------------------------------------------------------------------
// A tree looked up by id in its chunk, as a cutting quorl does every tick

// Every tree of the world through get_tree_from_chunk (the chunk's id index), and beside it in
// the same iteration the walk over the chunk's trees it replaced; the index's time is reported.
// The third argument adds that many trees to each chunk that has any, on free tiles of its
// cells' last row: a denser forest. Every tree is looked up.
void BM_ChunkTreeLookup(benchmark::State& state) {
  build_world(state.range(0), state.range(1));
  std::vector<std::pair<vec2l, u64>> trees;
  s64 chunks = 0;
  for (Chunk& chunk : tilemap.chunk_storage) {
    chunks += chunk.blocks._tree.empty() ? 0 : 1;
    for (Tree& tree : chunk.blocks._tree) trees.emplace_back(tree.block.pos, tree.block.id);
  }
  std::vector<vec2l> origins;
  for (const auto& [pos, id] : trees) origins.push_back({pos.x & ~s64{31}, pos.y & ~s64{31}});
  std::sort(origins.begin(), origins.end(), [](vec2l a, vec2l b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  for (vec2l origin : origins) {
    s64 added = 0;
    for (s64 i = 0; i < 32 * 8 && added < state.range(2); i++) {
      const world_tile at = make_world_tile(origin.x + i % 32, origin.y + 3 + 4 * (i / 32));
      Tree tree{};
      tree.block.id = next_id();
      tree.block.pos = vec2l(at);
      if (insert_block_into_world_storage(get_chunk(world_tile_chunk(at)), tree)) added++;
    }
  }
  trees.clear();  // every tree is looked up, wherever its chunk stores it
  for (Chunk& chunk : tilemap.chunk_storage) {
    for (Tree& tree : chunk.blocks._tree) trees.emplace_back(tree.block.pos, tree.block.id);
  }
  f64 index_ms = 0, scan_ms = 0;
  s64 found = 0;
  auto by_index = [&] {
    const Clock::time_point start = Clock::now();
    for (const auto& [pos, id] : trees) found += get_tree_from_chunk_raw(pos, id) ? 1 : 0;
    return ms_since(start);
  };
  auto by_scan = [&] {
    const Clock::time_point start = Clock::now();
    for (const auto& [pos, id] : trees) {
      Chunk* chunk = get_chunk(make_world_tile(pos.x, pos.y));
      for (Tree& tree : chunk->blocks._tree) {
        if (tree.block.id == id) {
          found++;
          break;
        }
      }
    }
    return ms_since(start);
  };
  bool index_first = true;  // the two take turns going first, so neither warms the other's cache
  for (auto _ : state) {
    const f64 index = index_first ? by_index() : 0;
    scan_ms += by_scan();
    const f64 index_after = index_first ? 0 : by_index();
    index_ms += index + index_after;
    state.SetIterationTime((index + index_after) / 1000.0);
    index_first = !index_first;
  }
  const f64 lookups = static_cast<f64>(trees.size()) * static_cast<f64>(state.iterations());
  state.counters["trees"] = static_cast<f64>(trees.size());
  state.counters["trees_per_chunk"] = chunks ? static_cast<f64>(trees.size()) / static_cast<f64>(chunks) : 0;
  state.counters["index_ns"] = index_ms * 1e6 / lookups;
  state.counters["scan_ns"] = scan_ms * 1e6 / lookups;
  if (found != 2 * static_cast<s64>(lookups)) state.SkipWithError("a tree was not found");
  reset_world();
}

void BM_AssignmentWave_InMemoryClaim(benchmark::State& state) { wave(state, false); }
void BM_AssignmentWave_DurableClaim(benchmark::State& state) { wave(state, true); }

void sizes(benchmark::internal::Benchmark* b) {
  for (s64 quorls : {2000, 10000}) {
    for (s64 units : {16, 64}) b->Args({quorls, units});
  }
}

// Every worker count up to 10,000 quorls (the speed-up, and more workers never slower than
// fewer); the largest world on 8 (its 1-worker run alone takes 20 s).
void tick_sizes(benchmark::internal::Benchmark* b) {
  const std::pair<s64, std::vector<s64>> runs[] = {
      {2000, {1, 2, 4, 8}}, {5000, {1, 2, 4, 8}}, {10000, {1, 2, 4, 8}}, {20000, {8}}};
  for (const auto& [quorls, workers] : runs) {
    for (s64 units : {16, 64}) {
      for (s64 w : workers) b->Args({quorls, units, w});
    }
  }
}

// A scratch database on the server of QUORLS_TEST_DATABASE_URL, migrated and seeded; its name.
std::string open_scratch_database(const char* url, DatabaseState& admin) {
  if (!db_connect(admin, url).ok) return "";
  std::string name = tprint("quorls_bench_tick_%", getpid());
  exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
  if (!db_connect(wave_db, database_url_with_name(url, name)).ok || !run_migrations(wave_db).ok ||
      !db_seed_task_types(wave_db).ok || !db_seed_item_types(wave_db).ok || !db_seed_entity_types(wave_db).ok) {
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
    return "";
  }
  Claims::db = &wave_db;
  db_node_authority.local_node_id = [] { return std::string_view(NODE); };
  db_node_authority.game_node_lease_token = [] { return LEASE; };
  db_node_authority.fail_closed = [](std::string_view op, std::string_view detail) {
    Claims::fail_closed.push_back(std::string(op) + ": " + std::string(detail));
  };
  return name;
}

}  // namespace

// The store mode (tick_store_bench.cpp): its children, its rows and its table.
bool tick_store_child_main(int argc, char** argv, int* exit_code);
void register_tick_store_benchmarks();
void print_tick_store_table();

int main(int argc, char** argv) {
  if (int code = 0; tick_store_child_main(argc, argv, &code)) return code;
  Temporary_Game_Root root;
  register_item_cdos();
  std::printf("tick budget: %.2f ms (1/240 s); load average at start: ", TICK_BUDGET_MS);
  f64 load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("%.2f %.2f %.2f\n", load[0], load[1], load[2]);

  benchmark::RegisterBenchmark("BM_Tick", BM_Tick)
      ->Apply(tick_sizes)
      ->Iterations(MEASURED_TICKS)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ChunkTreeLookup", BM_ChunkTreeLookup)
      ->Args({10000, 16, 0})
      ->Args({10000, 64, 0})
      ->Args({10000, 16, 60})
      ->Args({10000, 16, 200})
      ->Iterations(200)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_AssignmentWave_InMemoryClaim", BM_AssignmentWave_InMemoryClaim)
      ->Apply(sizes)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  DatabaseState admin;
  std::string scratch;
  if (url && *url) scratch = open_scratch_database(url, admin);
  if (!scratch.empty()) {
    std::printf("durable claim wave: %s (scratch database %s)\n", db_redacted_url(url).c_str(), scratch.c_str());
    benchmark::RegisterBenchmark("BM_AssignmentWave_DurableClaim", BM_AssignmentWave_DurableClaim)
        ->Apply(sizes)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  } else {
    std::printf("durable claim wave: skipped, no database (set QUORLS_TEST_DATABASE_URL)\n");
  }

  register_tick_store_benchmarks();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_tick_store_table();
  if (getloadavg(load, 3) == 3) std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (!scratch.empty()) {
    db_disconnect(wave_db);
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", scratch));
    db_disconnect(admin);
  }
  return 0;
}
