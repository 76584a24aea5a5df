// A quorl crossing into another node's unit, measured on the main thread of node "a" in this
// process against a scratch store on the cluster of QUORLS_TEST_DATABASE_URL (or
// QUORLS_DATABASE_URL), with the store's pipelined writer running as in a live node. Node b is
// live in the store and known here as a connected record without a connection of its own, so
// the ENTITY_HANDOFF send is refused at once (its line goes to a sink that drops it).
//   BM_SyncUpsertsOfTheSameRows: the rows a hand-off writes (the quorl, its cart, its cargo
//     stack) upserted synchronously behind one barrier, the writer resumed after it.
//   BM_HandOffOneQuorl: the unit walk that hands one waiting quorl (hitched cart, one cargo
//     stack, a running task) over to b: the owner's read, the window, the same upserts, the
//     closure statement and the local removal.
//   BM_HandOffBesideUpserts: the two in turns, with their ratio.
//   BM_TickWithCrossings/0 and /10: one whole tick of a's unit of 200 idle quorls, with none or
//     ten waiting quorls that cross to b in it.
// Target: the hand-off at most 2x the upserts of the same run (`ratio` of BM_HandOffBesideUpserts).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/entity/quorl_names.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_rebind.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_migration.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cross_node/entity_handoff.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

constexpr u64 OWNER = 7;
constexpr u64 A_UNIT = 10;  // chunk (0, 0): tiles 0..31
constexpr u64 B_UNIT = 20;  // chunk (1, 0): tiles 32..63, node b's
constexpr u64 B_TOKEN = 77;
constexpr s64 IDLE_QUORLS = 200;

vec2 tile_centre(s64 x, s64 y) { return v2(f32(x) * 32 + 16, f32(y) * 32 + 16); }
f64 seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<f64>(b - a).count();
}

// What one waiting quorl brings along.
struct Crossing {
  u64 quorl = 0;
  u64 cart = 0;
  u64 stack = 0;
  u64 task = 0;
};

// The scratch store and node a's state, made once for every benchmark of the run.
struct Handoff_World {
  PGconn* admin = nullptr;
  std::string name;
  SimulationUnit* unit = nullptr;
  ServerNode* b = nullptr;
  bool ok = false;

  Handoff_World() {
    const char* base = bench_database_base_url();
    if (!base) return;
    // The refused ENTITY_HANDOFF's line is formatted, as in a node, but written nowhere.
    log_async_sink = [](std::string_view, u32, bool) {};
    log_sync_sink = [](std::string_view, bool) {};
    admin = PQconnectdb(base);
    name = tprint("quorls_entity_handoff_%", getpid());
    exec_or_die(admin, "CREATE DATABASE " + name);
    const std::string url = database_url_with_name(base, name);
    if (!db_connect(server_database, url).ok || !run_migrations(server_database).ok) return;
    if (!db_seed_task_types(server_database).ok || !db_seed_item_types(server_database).ok ||
        !db_seed_entity_types(server_database).ok) {
      return;
    }
    set_server_node_id("a");
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    install_item_storage_target();
    install_simulation_unit_world_ports();
    register_item_cdos();
    init_task_manager(&task_manager);
    if (!db_initialize_persistent_id_allocator(server_database, "a", game_simulation.runtime.persistent_id_allocator)
             .ok ||
        !server_begin_game_node_lease()) {
      return;
    }
    db_node_authority.local_node_id = []() -> std::string_view { return server_node_id(); };
    db_node_authority.game_node_lease_token = [] { return server_game_node_lease_token; };
    db_node_authority.fail_closed = server_fail_closed_on_topology_ambiguity;
    PGconn* c = server_database.connection;
    // No renewal runs here: the lease outlasts the run.
    exec_or_die(c, "UPDATE game_nodes SET simulation_ready = true, lease_expires_at = clock_timestamp() + "
                   "interval '1 hour' WHERE node_id = 'a'");
    exec_or_die(c, tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
                          "VALUES (%, 'owner', '', 'a', 'b', 'c')",
                          OWNER));
    exec_or_die(c, tprint("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
                          "VALUES ('b', %, true, clock_timestamp() + interval '1 hour')",
                          B_TOKEN));
    exec_or_die(c, tprint("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, "
                          "ready) VALUES (%, 0, 0, 1, 'a', 1, true), (%, 1, 0, 1, 'b', 1, true)",
                          A_UNIT, B_UNIT));
    simulation_topology_revision =
        std::stoull(query_text(c, "SELECT topology_revision FROM world_topology"));
    unit = server_ensure_runtime_simulation_unit(SimulationUnitPlacement{A_UNIT, "a", 1, true, 0, 0, 1, 0});
    if (!unit) return;
    Chunk* chunk = init_chunk(make_chunk_key(0, 0));
    chunk->generation_state = ChunkGenerationState::READY;
    for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    assign_chunk_to_simulation_unit(chunk, unit);
    // The unit's everyday load in the tick: idle quorls with nothing to do.
    for (s64 i = 0; i < IDLE_QUORLS; i++) {
      Quorl quorl{};
      init(quorl, next_id(), OWNER, tile_centre(i % 28, i / 28));
      if (!attach_entity_to_simulation_unit(unit, quorl).ok) return;
    }
    self_database_live = true;
    server_persistence_ready = true;
    server_node_table_reset();
    b = server_node_get_or_add("b", Cluster_Endpoint{"127.0.0.2", 1});
    if (!b) return;
    b->connected = true;
    b->stale = false;
    b->database_live = true;
    simulation_cluster_port.read_entity_handoff_authority = server_read_entity_handoff_authority;
    simulation_cluster_port.hand_off_entity_to_node = server_hand_off_entity_to_node;
    simulation_cluster_port.end_entity_handoffs = server_end_entity_handoffs;
    init_simulation_units_with_workers(1);
    ok = db_async_start(server_database);
  }
  ~Handoff_World() {
    if (!admin) return;
    shutdown_simulation_units();
    db_disconnect(server_database);
    exec_or_die(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    PQfinish(admin);
  }

  static u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

  // A quorl on tile (31, y) stopped at the unit's east edge with (32, y) as its hand-off tile,
  // towing a cart, carrying four logs and running a build task of the unit; the quorl's and the
  // task's rows are stored, the cart's and the stack's not yet.
  bool stage(s64 y, Crossing& out) {
    Quorl quorl{};
    out.quorl = next_id();
    init(quorl, out.quorl, OWNER, tile_centre(31, y));
    quorl.entity.handoff_pending = true;
    quorl.entity.handoff_tile = make_world_tile(32, y);
    Cart cart{};
    out.cart = next_id();
    init(cart, out.cart, OWNER, tile_centre(30, y));
    cart.state = CART_STATE::HITCHED;
    cart.hitched_quorl_id = entity_id{out.quorl};
    quorl.towed_cart_id = entity_id{out.cart};
    if (!attach_entity_to_simulation_unit(unit, quorl).ok || !attach_entity_to_simulation_unit(unit, cart).ok) {
      return false;
    }
    ItemSlot slot{};
    slot.owner = ItemOwner{OWNER_KIND::ENTITY, out.quorl};
    slot.pos = make_world_tile(31, y);
    out.stack = next_id();
    if (!item_pool_add(A_UNIT, create_item_stack(&type_info_Log, 4, out.stack, OWNER), slot)) return false;
    BuildTask record{};
    init_task(&record.task, &task_manager, OWNER, 0);
    record.task.location = make_world_tile(40, y);
    BuildTask* task = task_add_root(&task_manager, record);
    task->task.assigned_quorl_id = entity_id{out.quorl};
    task->task.state = TASK_STATE::RUNNING;
    task->task.executor_unit_id = simulation_unit_id{A_UNIT};
    task->task.executor_unit_epoch = unit->authority_epoch;
    out.task = task_id_of(task->task);
    Quorl* here = get_quorl_raw(out.quorl);
    if (!here) return false;
    here->taskid = task->task.id;
    // Not picking the task up again: the tick's update leaves the waiting quorl as it stands.
    here->assigned = false;
    here->state = QUORL_STATE::IDLE;
    // The quorl's and the task's rows as an earlier frame flush wrote them.
    if (!db_sync_barrier_begin(server_database, "bench set-up")) return false;
    const Db_Result<bool> stored = db_upsert_entity(server_database, &here->entity);
    const Db_Result<bool> written = db_upsert_task(server_database, &task->task);
    if (!db_sync_barrier_end(server_database) || !stored.ok || !written.ok) return false;
    task_persistence_mark_saved(&task->task);
    reset_committed_change_journal(&unit->committed_changes);
    return true;
  }

  // The local copies of a crossing that stayed here, let go as a hand-off would.
  void drop(const Crossing& c) {
    remove_item_from_owner(c.stack);
    remove_item_persistence_state(c.stack);
    for (u64 id : {c.cart, c.quorl}) {
      Entity* entity = get_entity_raw(id);
      if (!entity) continue;
      if (entity->entity_type == &type_info_Quorl) free_quorl_name(reinterpret_cast<Quorl*>(entity)->name);
      destroy_entity_execution_runtime(entity);
      tilemap.entity_to_simulation_unit.remove(id);
      remove_entity_from_storage(unit->entities, id);
      remove_entity_persistence_state(id);
    }
    forget_departed_task(c.task);
    reset_committed_change_journal(&unit->committed_changes);
  }
};

Handoff_World& world() {
  static Handoff_World w;
  return w;
}

bool ready(benchmark::State& state) {
  if (world().ok) return true;
  state.SkipWithError("no scratch store (set QUORLS_TEST_DATABASE_URL)");
  return false;
}

// The crossing's rows upserted synchronously behind one barrier, the writer resumed: seconds, or
// a negative number when a write failed. The local copies are let go afterwards.
f64 time_upserts(Handoff_World& w, const Crossing& c) {
  const auto start = std::chrono::steady_clock::now();
  bool written = db_sync_barrier_begin(server_database, "entity handoff");
  for (u64 id : {c.quorl, c.cart}) {
    const Db_Result<bool> r = db_upsert_entity(server_database, get_entity_raw(id));
    written = written && r.ok && r.value;
  }
  const ItemStack* stack = get_item_raw(c.stack);
  const Db_Result<bool> r = db_upsert_item(server_database, stack);
  written = written && r.ok && r.value;
  if (written) item_persistence_mark_saved(stack);
  written = db_sync_barrier_end(server_database) && written;
  const f64 seconds = seconds_between(start, std::chrono::steady_clock::now());
  w.drop(c);
  return written ? seconds : -1;
}

// The unit's walk handing the crossing over (its window left before it returns): seconds, or a
// negative number when the quorl is still here.
f64 time_handoff(Handoff_World& w, const Crossing& c) {
  const auto start = std::chrono::steady_clock::now();
  migrate_entities_out(w.unit);
  const f64 seconds = seconds_between(start, std::chrono::steady_clock::now());
  return get_entity_raw(c.quorl) || server_topology_failed_closed ? -1 : seconds;
}

// Stages a crossing per iteration and times it with `timed` (seconds, or negative on failure).
void run_staged_crossings(benchmark::State& state, f64 (*timed)(Handoff_World&, const Crossing&), const char* failed) {
  if (!ready(state)) return;
  Handoff_World& w = world();
  s64 y = 0;
  for (auto _ : state) {
    Crossing c;
    if (!w.stage(y++ % 32, c)) {
      state.SkipWithError("could not stage a crossing");
      break;
    }
    const f64 seconds = timed(w, c);
    if (seconds < 0) {
      state.SkipWithError(failed);
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_SyncUpsertsOfTheSameRows(benchmark::State& state) { run_staged_crossings(state, time_upserts, "an upsert failed"); }
BENCHMARK(BM_SyncUpsertsOfTheSameRows)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_HandOffOneQuorl(benchmark::State& state) { run_staged_crossings(state, time_handoff, "the quorl did not cross"); }
BENCHMARK(BM_HandOffOneQuorl)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// The two above in turns, the order swapped every iteration, so a load that comes and goes on a
// shared machine weighs on both alike: the time is the hand-off's, `upserts_us` the upserts' and
// `ratio` the one over the other (the target's figure).
void BM_HandOffBesideUpserts(benchmark::State& state) {
  if (!ready(state)) return;
  Handoff_World& w = world();
  s64 y = 0;
  f64 handoff_total = 0, upserts_total = 0;
  s64 round = 0;
  for (auto _ : state) {
    f64 handoff = 0, upserts = 0;
    for (s64 turn = 0; turn < 2; turn++) {
      Crossing c;
      if (!w.stage(y++ % 32, c)) {
        state.SkipWithError("could not stage a crossing");
        return;
      }
      const bool handoff_turn = (turn == 0) == (round % 2 == 0);
      (handoff_turn ? handoff : upserts) = handoff_turn ? time_handoff(w, c) : time_upserts(w, c);
    }
    if (handoff < 0 || upserts < 0) {
      state.SkipWithError("a crossing or an upsert failed");
      return;
    }
    handoff_total += handoff;
    upserts_total += upserts;
    round++;
    state.SetIterationTime(handoff);
  }
  if (upserts_total > 0) {
    state.counters["upserts_us"] = upserts_total * 1e6 / static_cast<f64>(round);
    state.counters["ratio"] = handoff_total / upserts_total;
  }
}
BENCHMARK(BM_HandOffBesideUpserts)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_TickWithCrossings(benchmark::State& state) {
  if (!ready(state)) return;
  Handoff_World& w = world();
  const s64 crossings = state.range(0);
  const f64 step = simulation_fixed_step();
  for (auto _ : state) {
    std::vector<Crossing> staged(static_cast<size_t>(crossings));
    for (s64 i = 0; i < crossings; i++) {
      if (!w.stage(i, staged[static_cast<size_t>(i)])) {
        state.SkipWithError("could not stage a crossing");
        return;
      }
    }
    const u64 tick = game_simulation.simulation_tick;
    game_simulation.simulation_accumulator = 0;
    const auto start = std::chrono::steady_clock::now();
    update_simulation(step * 1.5);  // exactly one tick
    state.SetIterationTime(seconds_between(start, std::chrono::steady_clock::now()));
    if (game_simulation.simulation_tick != tick + 1) {
      state.SkipWithError("the tick did not run");
      return;
    }
    for (const Crossing& c : staged) {
      if (get_entity_raw(c.quorl)) {
        state.SkipWithError("a quorl did not cross in the tick");
        return;
      }
    }
  }
}
BENCHMARK(BM_TickWithCrossings)->Arg(0)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
