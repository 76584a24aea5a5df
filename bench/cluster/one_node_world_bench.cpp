// One real server node on the tests' default seeded world (16 x 16 chunks in 16 units, 40
// players, 3,000 quorls with their work chains), over a scratch database on the cluster of
// QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL): the average simulation time per tick and the
// ticks per second over a window once its units are ready, beside the tick budget (4.17 ms).
// QUORLS_BENCH_WORKERS sets the node's simulation workers (default 6); QUORLS_BENCH_WINDOW the
// window in seconds (default 10). The node's process id is printed before the window, so a
// profiler can be attached for it.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster/cluster_bench_world.h"
#include "engine/format.h"

namespace {

constexpr f64 SETTLE_SECONDS = 120;
constexpr f64 QUIET_SECONDS = 3;
constexpr f64 BUDGET_MS = 1000.0 / 240.0;
const std::string SECRET_HEX = "5ca11e0e00f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabb";

s64 env_number(const char* name, s64 fallback) {
  const char* text = std::getenv(name);
  return text && std::atoll(text) > 0 ? std::atoll(text) : fallback;
}

void BM_OneNodeDefaultWorld(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  const s64 workers = env_number("QUORLS_BENCH_WORKERS", 6);
  const f64 window = f64(env_number("QUORLS_BENCH_WINDOW", 10));
  std::string error;
  f64 tick_ms = 0, rate = 0;
  for (auto _ : state) {
    Cluster_Bench_Seeded_World seeded(base, tprint("quorls_one_node_seed_%", getpid()), World_Seed_Counts{});
    if (!seeded.error().empty()) {
      error = seeded.error();
      break;
    }
    std::printf("one_node_world:  seeded %lld quorls in %.1f s\n", static_cast<long long>(seeded.seed.quorls),
                seeded.seed_seconds);
    PGconn* conn = PQconnectdb(seeded.scratch.url.c_str());
    {
      Cluster_Fixture cluster(seeded.scratch.url, SECRET_HEX);
      // Started alone: no other node to wait for (the wait for every node's live count needs
      // frames this slow world may not give within the bound).
      Cluster_Node& node = cluster.add("a", "127.0.0.1");
      node.env.push_back(tprint("QUORLS_SIMULATION_WORKERS=%", workers));
      if (!cluster.start("a", {})) {
        error = "could not start node a";
      } else if (!node.process->wait_for_file("server.ready", CLUSTER_BENCH_START_SECONDS)) {
        error = "node a did not get ready:\n" + node.process->output();
      }
      if (error.empty()) error = cluster_bench_wait_settled(cluster, conn, {"a"}, QUIET_SECONDS, SETTLE_SECONDS);
      if (error.empty()) {
        std::printf("one_node_world:  node a pid %d, window of %.0f s starts\n",
                    static_cast<int>(cluster.node("a").process->pid()), window);
        std::fflush(stdout);
        const Cluster_Bench_Reading first = cluster_bench_read(cluster.node("a").metrics_port());
        cluster_bench_sleep(window);
        const Cluster_Bench_Reading last = cluster_bench_read(cluster.node("a").metrics_port());
        if (!first.ok || !last.ok) error = "could not read the node's metrics";
        const f64 ticks = last.tick - first.tick;
        rate = ticks / (last.at - first.at);
        tick_ms = ticks > 0 ? 1000 * (last.tick_seconds_sum - first.tick_seconds_sum) / ticks : 0;
      }
      const std::string stopped = cluster_bench_stop(cluster, {"a"});
      if (error.empty()) error = stopped;
    }
    PQfinish(conn);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["tick_ms"] = tick_ms;
  state.counters["ticks_per_second"] = rate;
  std::printf("one_node_world: %lld workers: %.2f ms a tick, %.1f ticks/s (budget %.2f ms, 240 ticks/s)\n",
              static_cast<long long>(workers), tick_ms, rate, BUDGET_MS);
}

BENCHMARK(BM_OneNodeDefaultWorld)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
