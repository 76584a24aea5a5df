// Working quorls at budget for one, two and three real server nodes with the same total of
// simulation workers (1 x 6, 2 x 3, 3 x 2), on loopback (a 127.0.0.1, b .2, c .3) over scratch
// databases on the cluster of QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL).
//
// The world is the cluster tests' seeded one on a square of 8 x 8 chunks in 16 units (40 players,
// quorls in every unit with work chains across units: wood hauled to stockpiles, wheat to mill and
// bakery, carts on trade runs), seeded once per size into a template database and copied for each
// run. The tests' 16 x 16 square is left out: its terrain's own upkeep takes about the whole tick
// budget of one node before any quorl, so the figure would measure the terrain.
// The nodes start one after another; once the placement has settled (every node owns units, all
// of them ready, no placement committed for a while) each node's metrics are read over a window:
// the average simulation time per tick (the tick histogram's sum over the ticks run) and the
// ticks per second. A size is at budget when every node's average tick is at most 4.17 ms (one
// step of 1/240 s) and every node keeps real time (at least 95 % of 240 ticks per second).
//
// The largest size at budget is found by a bounded search over seeded sizes: one node doubles
// from a first size until a size fails, the clusters start from the one node's result and step
// by a quarter; then the bracket is halved until it is narrower than an eighth of its lower end.
//
// Figures, beside the target: each cluster's total at budget over the one node's total, target
// at least 0.8 (lock-step, routing, the relay and hand-offs cost at most a fifth), with the quorls
// each node held (their units' owner in the store) and the worst node's tick and rate at that
// size. Run it on an otherwise idle machine: nodes sharing the machine with other load keep real
// time less well than one node does.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_bench_world.h"
#include "engine/format.h"
#include "game/simulation/simulation_tick.h"

namespace {

constexpr s64 TOTAL_WORKERS = 6;
constexpr s64 CHUNKS_PER_SIDE = 8;
constexpr s64 FIRST_QUORLS = 250;
constexpr s64 QUORL_STEP = 20;  // sizes are rounded to this (one work chain per 20 quorls)
constexpr s64 MAX_QUORLS = 64000;
constexpr s64 MAX_PROBES = 6;  // per node count
constexpr f64 ONE_NODE_GROWTH = 2.0;
constexpr f64 CLUSTER_GROWTH = 1.25;
constexpr f64 RESOLUTION = 1.125;  // the search ends once the bracket is this narrow
constexpr f64 SETTLE_SECONDS = 90;
constexpr f64 QUIET_SECONDS = 3;  // no placement commit for this long before a window
constexpr f64 WINDOW_SECONDS = 4;
constexpr s64 WINDOW_TRIES = 2;  // a window a placement commit fell into is measured again
constexpr f64 BUDGET_MS = 1000.0 / 240.0;
constexpr f64 REAL_TIME_SHARE = 0.95;
constexpr f64 TARGET_RATIO = 0.8;
const std::string SECRET_HEX = "5ca11e0e00f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabb";

// One node's window.
struct Node_Window {
  f64 average_tick_ms = 0;
  f64 ticks_per_second = 0;
  s64 quorls = 0;  // in the units it owns, by the store
  s64 units = 0;
};

struct Probe {
  std::string error;  // the run could not be measured
  bool at_budget = false;
  std::vector<Node_Window> nodes;
};

// The seeded worlds by size, seeded on first use and kept for the whole run.
struct Seeded_Worlds {
  const char* base;
  std::map<s64, std::unique_ptr<Cluster_Bench_Seeded_World>> by_size;

  Cluster_Bench_Seeded_World& get(s64 quorls) {
    std::unique_ptr<Cluster_Bench_Seeded_World>& world = by_size[quorls];
    if (!world) {
      world = std::make_unique<Cluster_Bench_Seeded_World>(
          base, tprint("quorls_cluster_scaling_seed_%_%", quorls, getpid()), cluster_bench_counts(CHUNKS_PER_SIDE, quorls));
      std::printf("cluster_scaling:  seeded %lld quorls (%lld work chains) in %.1f s\n", static_cast<long long>(quorls),
                  static_cast<long long>(world->seed.chains), world->seed_seconds);
    }
    return *world;
  }
};

Probe probe(Seeded_Worlds& worlds, s64 quorls, s64 nodes) {
  Probe out;
  Cluster_Bench_Seeded_World& seeded = worlds.get(quorls);
  if (!seeded.error().empty()) {
    out.error = seeded.error();
    return out;
  }
  Bench_Scratch_Database world(worlds.base, tprint("quorls_cluster_scaling_%_%_%", nodes, quorls, getpid()),
                               seeded.scratch.name);
  PGconn* conn = PQconnectdb(world.url.c_str());
  const std::vector<std::string> ids(CLUSTER_BENCH_IDS.begin(), CLUSTER_BENCH_IDS.begin() + nodes);
  {
    Cluster_Fixture cluster(world.url, SECRET_HEX);
    out.error = cluster_bench_start(cluster, nodes, TOTAL_WORKERS / nodes);
    if (out.error.empty()) out.error = cluster_bench_wait_settled(cluster, conn, ids, QUIET_SECONDS, SETTLE_SECONDS);
    for (s64 attempt = 0; attempt < WINDOW_TRIES && out.error.empty(); attempt++) {
      const s64 commits = cluster_bench_commits(cluster, ids);
      std::vector<Cluster_Bench_Reading> first, last;
      for (const std::string& id : ids) first.push_back(cluster_bench_read(cluster.node(id).metrics_port()));
      cluster_bench_sleep(WINDOW_SECONDS);
      for (const std::string& id : ids) last.push_back(cluster_bench_read(cluster.node(id).metrics_port()));
      if (cluster_bench_commits(cluster, ids) != commits) {
        out.error = cluster_bench_wait_settled(cluster, conn, ids, QUIET_SECONDS, SETTLE_SECONDS);
        if (out.error.empty() && attempt + 1 == WINDOW_TRIES) out.error = "the placement kept moving units";
        continue;
      }
      out.at_budget = true;
      out.nodes.clear();
      for (size_t i = 0; i < ids.size(); i++) {
        if (!first[i].ok || !last[i].ok) {
          out.error = "could not read node " + ids[i] + "'s metrics";
          break;
        }
        Node_Window node;
        const f64 ticks = last[i].tick - first[i].tick;
        node.ticks_per_second = ticks / (last[i].at - first[i].at);
        node.average_tick_ms = ticks > 0 ? 1000 * (last[i].tick_seconds_sum - first[i].tick_seconds_sum) / ticks : 1e9;
        node.quorls = std::stoll(query_text(
            conn, "SELECT count(*) FROM entities e JOIN entity_types t ON t.id = e.entity_type JOIN simulation_units u "
                  "ON u.id = e.simulation_unit_id WHERE t.name = 'Quorl' AND NOT e.deleted AND u.owner_node_id = '" +
                      ids[i] + "'"));
        node.units = std::stoll(
            query_text(conn, "SELECT count(*) FROM simulation_units WHERE owner_node_id = '" + ids[i] + "'"));
        out.at_budget = out.at_budget && node.average_tick_ms <= BUDGET_MS &&
                        node.ticks_per_second >= REAL_TIME_SHARE / simulation_fixed_step();
        out.nodes.push_back(node);
      }
      break;
    }
    const std::string stopped = cluster_bench_stop(cluster, ids);
    if (out.error.empty()) out.error = stopped;
  }
  PQfinish(conn);
  return out;
}

s64 rounded(f64 quorls) {
  return std::clamp(s64(std::llround(quorls / f64(QUORL_STEP))) * QUORL_STEP, QUORL_STEP, MAX_QUORLS);
}

struct Search {
  std::string error;
  s64 at_budget = 0;  // the largest size that was; 0 when none
  s64 failed = 0;     // the smallest size that was not; 0 when none
  Probe best;
};

// The largest size at budget, bounded in probes: grows (or shrinks) by `growth` from `first` until
// a size at budget and one over it are known, then halves the bracket (geometrically).
Search search(Seeded_Worlds& worlds, s64 nodes, s64 first, f64 growth) {
  Search out;
  s64 quorls = rounded(f64(first));
  for (s64 i = 0; i < MAX_PROBES; i++) {
    Probe p = probe(worlds, quorls, nodes);
    if (!p.error.empty()) {
      out.error = tprint("% nodes, % quorls: %", nodes, quorls, p.error);
      return out;
    }
    f64 worst_ms = 0, worst_rate = 1e300;
    for (const Node_Window& n : p.nodes) {
      worst_ms = std::max(worst_ms, n.average_tick_ms);
      worst_rate = std::min(worst_rate, n.ticks_per_second);
    }
    std::printf("cluster_scaling:  %lld node(s) x %lld workers, %lld quorls: worst node %.2f ms a tick, %.0f ticks/s: %s\n",
                static_cast<long long>(nodes), static_cast<long long>(TOTAL_WORKERS / nodes),
                static_cast<long long>(quorls), worst_ms, worst_rate, p.at_budget ? "at budget" : "over budget");
    std::fflush(stdout);
    if (p.at_budget) {
      out.at_budget = quorls;
      out.best = p;
    } else {
      out.failed = quorls;
    }
    s64 next = 0;
    if (out.failed == 0) {
      next = rounded(f64(quorls) * growth);
    } else if (out.at_budget == 0) {
      next = rounded(f64(quorls) / growth);
    } else if (f64(out.failed) / f64(out.at_budget) > RESOLUTION) {
      next = rounded(std::sqrt(f64(out.at_budget) * f64(out.failed)));
    }
    if (next == 0 || next == quorls || next == out.at_budget || next == out.failed) break;
    quorls = next;
  }
  return out;
}

std::string per_node(const Search& s) {
  std::string text;
  for (size_t i = 0; i < s.best.nodes.size(); i++) {
    const Node_Window& n = s.best.nodes[i];
    text += tprint("%% % quorls in % units (% ms a tick, % ticks/s)", text.empty() ? "" : ", ", CLUSTER_BENCH_IDS[i],
                   n.quorls, n.units, std::round(n.average_tick_ms * 100) / 100, std::lround(n.ticks_per_second));
  }
  return text;
}

void BM_ClusterScaling(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  std::vector<Search> results;
  std::string error;
  for (auto _ : state) {
    Seeded_Worlds worlds{base, {}};
    results.push_back(search(worlds, 1, FIRST_QUORLS, ONE_NODE_GROWTH));
    error = results.back().error;
    if (error.empty() && results.back().at_budget == 0) error = "one node is over budget at every size tried";
    for (s64 nodes = 2; nodes <= 3 && error.empty(); nodes++) {
      results.push_back(search(worlds, nodes, results.front().at_budget, CLUSTER_GROWTH));
      error = results.back().error;
    }
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const f64 one = f64(results[0].at_budget);
  state.counters["one_node_quorls"] = one;
  state.counters["target_ratio"] = TARGET_RATIO;
  for (size_t i = 0; i < results.size(); i++) {
    const s64 nodes = s64(i) + 1;
    const f64 ratio = f64(results[i].at_budget) / one;
    if (nodes > 1) state.counters[tprint("nodes_%_over_one", nodes)] = ratio;
    state.counters[tprint("nodes_%_quorls", nodes)] = f64(results[i].at_budget);
    std::printf("cluster_scaling: %lld node(s) x %lld workers: %lld working quorls at budget (%s; %s)%s\n",
                static_cast<long long>(nodes), static_cast<long long>(TOTAL_WORKERS / nodes),
                static_cast<long long>(results[i].at_budget),
                results[i].failed ? tprint("over budget at %", results[i].failed).c_str() : "no size over budget found",
                per_node(results[i]).c_str(),
                nodes > 1 ? tprint(": %x one node, target >= %x (%)", std::round(ratio * 100) / 100, TARGET_RATIO,
                                   ratio >= TARGET_RATIO ? "met" : "not met")
                                .c_str()
                          : "");
  }
}

BENCHMARK(BM_ClusterScaling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
