// One routed game command, measured on the main thread of node "a" in this process against a
// scratch store on the cluster of QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL), with the
// store's pipelined writer running as in a live node:
//   BM_SelectOneBehindBarrier: a SELECT 1 on the main connection behind the writer's barrier,
//     resuming the writer after it: the round trip every routed command pays at least once.
//   BM_RouteAtOrigin: a PLACE_BLOCK on a chunk of b's unit through the router: the barrier, the
//     chunk's authority read, the resume and the look-up of b's record. b's record has no
//     connection here, so the send itself (one packet handed to the transport) is not in it.
//   BM_ReceiveAtOwner: a GAME_COMMAND from b for a's unit through the receiver: b's lease read
//     behind the barrier, the acceptance checks and the queue.
//   BM_RouteFrameAtOrigin/N, BM_ReceiveFrameAtOwner/N: the same inside a frame's batch of N
//     commands (1, 10, 100): one barrier and one read for the whole frame at the origin, one
//     lease read per sender at the owner. Counters: per_command_us (the frame's time over N),
//     select_one_us (a SELECT 1 behind the barrier, measured in the same run) and their ratio.
// Target: each at most 3x the SELECT 1 of the same run. Commands routed per second from one real
// node to another: command_routing_rate_bench.cpp.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/format.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "store/bench_database.h"
#include "store/bench_scratch_database.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cross_node/routed_command_batch.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"
#include "targets/server/server_sync_call.h"

namespace {

constexpr u64 B_TOKEN = 77;
constexpr s64 QUEUE_RESET = 1000;  // commands queued before the queue is emptied (not timed)

// The scratch store and node a's state, made once for every benchmark of the run.
struct Routing_World {
  std::unique_ptr<Bench_Scratch_Database> scratch;  // dropped after the node's connection is closed
  ServerNode* b = nullptr;
  u64 revision = 0;
  bool ok = false;

  Routing_World() {
    const char* base = bench_database_base_url();
    if (!base) return;
    scratch = std::make_unique<Bench_Scratch_Database>(base, tprint("quorls_command_routing_%", getpid()));
    if (!scratch->error.empty() || !db_connect(server_database, scratch->url).ok) return;
    set_server_node_id("a");
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    if (!db_initialize_persistent_id_allocator(server_database, "a", game_simulation.runtime.persistent_id_allocator)
             .ok ||
        !server_begin_game_node_lease()) {
      return;
    }
    exec_or_die(server_database.connection, "UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'a'");
    exec_or_die(server_database.connection,
                "INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) VALUES ('b', 77, "
                "true, clock_timestamp() + interval '1 hour')");
    exec_or_die(server_database.connection,
                "INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
                "(10, -1, -1, 2, 'a', 1, true), (20, 1, -1, 2, 'b', 3, true)");
    // The commands' player is known here, as a logged-in player's is: an unknown actor would
    // reread the accounts on every command.
    exec_or_die(server_database.connection,
                "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (5, 'bench', 'x', '', "
                "'', '')");
    if (!refresh_server_accounts(false)) return;
    revision = std::stoull(query_text(server_database.connection, "SELECT topology_revision FROM world_topology"));
    if (!server_ensure_runtime_simulation_unit(SimulationUnitPlacement{10, "a", 1, true, -1, -1, 2, 0})) return;
    simulation_topology_revision = revision;
    self_database_live = true;
    server_persistence_ready = true;
    server_node_table_reset();
    b = server_node_get_or_add("b", Cluster_Endpoint{"127.0.0.2", 1});
    if (!b) return;
    b->connected = true;
    b->stale = false;
    b->database_live = true;
    install_game_command_services();
    ensure_authoritative_host();
    ok = db_async_start(server_database);
  }
  ~Routing_World() {
    if (scratch) db_disconnect(server_database);
  }
};

Routing_World& world() {
  static Routing_World w;
  return w;
}

bool ready(benchmark::State& state) {
  if (world().ok) return true;
  state.SkipWithError("no scratch store (set QUORLS_TEST_DATABASE_URL)");
  return false;
}

bool select_one_behind_barrier() {
  std::string error;
  return server_sync_call("select one", error, [] {
    PGresult* r = PQexec(server_database.connection, "SELECT 1");
    PQclear(r);
  });
}

void BM_SelectOneBehindBarrier(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(select_one_behind_barrier());
}

f64 seconds_now() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The SELECT 1 of this run, beside a frame benchmark's own figure.
f64 select_one_us() {
  constexpr s64 ROUNDS = 2000;
  const f64 started = seconds_now();
  for (s64 i = 0; i < ROUNDS; i++) benchmark::DoNotOptimize(select_one_behind_barrier());
  return (seconds_now() - started) * 1e6 / f64(ROUNDS);
}

void report_per_command(benchmark::State& state, f64 frames_seconds, s64 commands) {
  const f64 per_command = commands > 0 ? frames_seconds * 1e6 / f64(commands) : 0;
  const f64 select_one = select_one_us();
  state.counters["per_command_us"] = per_command;
  state.counters["select_one_us"] = select_one;
  state.counters["over_select_one"] = select_one > 0 ? per_command / select_one : 0;
}
BENCHMARK(BM_SelectOneBehindBarrier)->Unit(benchmark::kMicrosecond);

void BM_RouteAtOrigin(benchmark::State& state) {
  if (!ready(state)) return;
  AuthenticatedGameCommand command{};
  command.request_id = 1;
  command.actor_id = 5;
  command.command = make_place_block_command({70, 5}, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
  for (auto _ : state) {
    const Command_Routing routing = route_simulation_command_for_target(command, {70, 5}, true);
    benchmark::DoNotOptimize(routing);
  }
}
BENCHMARK(BM_RouteAtOrigin)->Unit(benchmark::kMicrosecond);

// A frame of N routed commands at the origin: collected, then routed when the batch closes.
void BM_RouteFrameAtOrigin(benchmark::State& state) {
  if (!ready(state)) return;
  const s64 n = state.range(0);
  AuthenticatedGameCommand command{};
  command.request_id = 1;
  command.actor_id = 5;
  command.command = make_place_block_command({70, 5}, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
  f64 seconds = 0;
  s64 commands = 0;
  for (auto _ : state) {
    const f64 started = seconds_now();
    server_begin_routed_command_batch();
    for (s64 i = 0; i < n; i++) benchmark::DoNotOptimize(route_simulation_command_for_target(command, {70, 5}, true));
    server_end_routed_command_batch();
    seconds += seconds_now() - started;
    commands += n;
  }
  report_per_command(state, seconds, commands);
}
BENCHMARK(BM_RouteFrameAtOrigin)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// A PLACE_BLOCK b forwards to the owner of unit 10 under b's lease.
RpcNodeGameCommandArgs forwarded_place_block() {
  RpcNodeGameCommandArgs args{};
  args.target_unit_id = 10;
  args.authority_epoch = 1;
  args.topology_revision = world().revision;
  args.source_lease_token = B_TOKEN;
  args.actor_id = 5;
  args.command = make_place_block_command({5, 5}, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
  return args;
}

void BM_ReceiveAtOwner(benchmark::State& state) {
  if (!ready(state)) return;
  RpcNodeGameCommandArgs args = forwarded_place_block();
  const Node_Call_Context context{world().b};
  // Each run of the benchmark starts from an empty queue.
  reset_authoritative_host();
  ensure_authoritative_host();
  s64 queued = 0;
  for (auto _ : state) {
    args.request_id++;
    server_receive_node_game_command(context, args);
    if (++queued == QUEUE_RESET) {
      state.PauseTiming();
      if (game_simulation.authoritative_host.pending_commands.count != QUEUE_RESET) {
        state.SkipWithError(tprint("a command was refused: % of % queued",
                                   game_simulation.authoritative_host.pending_commands.count, QUEUE_RESET)
                                .c_str());
        break;
      }
      reset_authoritative_host();
      ensure_authoritative_host();
      queued = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ReceiveAtOwner)->Unit(benchmark::kMicrosecond);

// A frame of N forwarded commands from b at the owner: one lease read for all, then each queued.
void BM_ReceiveFrameAtOwner(benchmark::State& state) {
  if (!ready(state)) return;
  const s64 n = state.range(0);
  RpcNodeGameCommandArgs args = forwarded_place_block();
  const Node_Call_Context context{world().b};
  reset_authoritative_host();
  ensure_authoritative_host();
  f64 seconds = 0;
  s64 commands = 0;
  for (auto _ : state) {
    const f64 started = seconds_now();
    server_begin_routed_command_frame();
    server_begin_routed_command_batch();
    for (s64 i = 0; i < n; i++) {
      args.request_id++;
      server_receive_node_game_command(context, args);
    }
    server_end_routed_command_batch();
    seconds += seconds_now() - started;
    commands += n;
    state.PauseTiming();
    if (game_simulation.authoritative_host.pending_commands.count != n) {
      state.SkipWithError(
          tprint("a command was refused: % of % queued", game_simulation.authoritative_host.pending_commands.count, n)
              .c_str());
      break;
    }
    reset_authoritative_host();
    ensure_authoritative_host();
    state.ResumeTiming();
  }
  report_per_command(state, seconds, commands);
}
BENCHMARK(BM_ReceiveFrameAtOwner)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
