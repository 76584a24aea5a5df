// Working quorls at budget for one, two and three real server nodes with the same total of
// simulation workers (1 x 6, 2 x 3, 3 x 2), on loopback (a 127.0.0.1, b .2, c .3) over scratch
// databases on the cluster of QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL).
//
// The world is the cluster tests' seeded one on a square of 8 x 8 chunks in 16 units (40 players,
// quorls in every unit with work chains across units: wood hauled to stockpiles, wheat to mill and
// bakery, carts on trade runs), seeded once per size into a template database and copied for each
// run. The tests' 16 x 16 square is left out: its terrain's own upkeep takes about the whole tick
// budget of one node before any quorl, so the figure would measure the terrain.
// The nodes start one after another. The control node rebalances from the costs the owners
// publish at their lease renewals (every 2 s), so the window waits until the placement is
// balanced: every node owns units, all of them ready, no unit has changed owner, epoch or size
// for long enough that every owner has published its costs since and the control node has
// checked them, and the planner itself, run over the store's placement and costs with the
// nodes' workers, would move nothing and ask for no split. A size whose placement never comes
// to rest within the settle time is over budget. Then each node's metrics are read over a
// window: the average simulation time per tick (the tick histogram's sum over the ticks run)
// and the ticks per second. A size is at budget when, in one of two windows, every node's
// average tick is at most 4.17 ms (one step of 1/240 s) and every node keeps real time (at
// least 95 % of 240 ticks per second).
//
// The largest size at budget is found by a bounded search over seeded sizes: one node doubles
// from a first size until a size fails, the clusters start from the one node's result and step
// by a quarter; then the bracket is halved until it is narrower than an eighth of its lower end.
//
// Figures, beside the target: each cluster's total at budget over the one node's total, target
// at least 0.8 (lock-step, routing, the relay and hand-offs cost at most a fifth), with the quorls
// and units each node held (their owner in the store), the tick costs its units published
// against its capacity of workers x 3333 us (all the planner weighs), and each node's tick and
// rate at that size; every probe prints the same per node. Run it on an otherwise idle
// machine: nodes sharing the machine with other load keep real time less well than one node
// does.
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
#include "targets/server/adapters/cluster/simulation_unit_planner.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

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
// No unit changed for this long before the planner's verdict counts: the units a change
// touched are past their 64 settling ticks, every owner has renewed (and published) since, and
// the control node has renewed and checked once more.
constexpr f64 QUIET_SECONDS = 5;
constexpr f64 BALANCE_POLL_SECONDS = 0.25;
constexpr f64 WINDOW_SECONDS = 4;
// A window over budget, or one a placement change fell into, is measured again: a burst of the
// machine's other load must not decide a size.
constexpr s64 WINDOW_TRIES = 2;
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
  s64 published_cost_us = 0;  // its units' summed tick costs in the store: what the planner weighs
};

struct Probe {
  std::string error;  // the run could not be measured
  std::string unsettled;  // why the placement never came to rest (the size is over budget)
  bool at_budget = false;
  std::vector<Node_Window> nodes;
};

// The store's units as the placement sees them, with the topology revision: any placement, split,
// merge or growth changes it.
std::string scaling_topology_shape(PGconn* conn) {
  return query_text(conn,
                    "SELECT (SELECT topology_revision FROM world_topology WHERE id = 1)::text || ':' || "
                    "coalesce(string_agg(id || '/' || coalesce(owner_node_id, '-') || '/' || authority_epoch || '/' || "
                    "size || '/' || ready, ' ' ORDER BY id), '') FROM simulation_units");
}

// What the control node's planner makes of the store's placement and published costs with every
// node live and `workers` each: empty when it would keep every owner, else what it would do.
std::string scaling_planner_verdict(DatabaseState& db, const std::vector<std::string>& ids, s64 workers) {
  Db_List_Result<SimulationUnitPlacement> placements = db_read_simulation_unit_placements(db);
  if (!placements.ok) return "could not read the placement: " + placements.error;
  const std::vector<s64> node_workers(ids.size(), workers);
  const Simulation_Unit_Plan plan = server_plan_simulation_unit_placement(placements.rows, ids, node_workers, false);
  if (plan.planned) return plan.changed ? "the planner would still move units" : "";
  if (plan.need == Simulation_Unit_Plan_Need::SPLIT) return tprint("unit % must be split first", plan.split_unit_id);
  if (plan.need == Simulation_Unit_Plan_Need::ROOT_GROWTH) return "the root must grow first";
  return "the planner refuses the placement";
}

// Waits until the placement is balanced (see the head of this file). `error`: a node ended;
// otherwise the reason the placement did not come to rest in `seconds`, empty when it did.
struct Balance_Wait {
  std::string error;
  std::string unsettled;
};

Balance_Wait scaling_wait_balanced(Cluster_Fixture& cluster, PGconn* conn, DatabaseState& db,
                                   const std::vector<std::string>& ids, s64 workers, f64 seconds) {
  Balance_Wait out;
  std::string expected;
  for (const std::string& id : ids) expected += (expected.empty() ? "" : " ") + id;
  const f64 ends = cluster_bench_now() + seconds;
  std::string shape;
  f64 quiet_since = cluster_bench_now();
  out.unsettled = "the placement kept changing";
  for (s64 i = 0; i < 100000 && cluster_bench_now() < ends; i++) {
    for (const std::string& id : ids) {
      if (!cluster.node(id).process->running()) {
        out.error = "node " + id + " ended:\n" + cluster.node(id).process->output();
        return out;
      }
    }
    const std::string now_shape = scaling_topology_shape(conn);
    if (now_shape != shape) {
      shape = now_shape;
      quiet_since = cluster_bench_now();
    }
    const std::string owners = query_text(
        conn,
        "SELECT coalesce(string_agg(DISTINCT owner_node_id, ' ' ORDER BY owner_node_id), '') || '/' || "
        "count(*) FILTER (WHERE NOT ready OR owner_node_id IS NULL) FROM simulation_units");
    if (owners != expected + "/0") {
      out.unsettled = "owners/units not ready: " + owners;
    } else if (cluster_bench_now() - quiet_since >= QUIET_SECONDS) {
      out.unsettled = scaling_planner_verdict(db, ids, workers);
      if (out.unsettled.empty()) return out;
    }
    cluster_bench_sleep(BALANCE_POLL_SECONDS);
  }
  return out;
}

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
  DatabaseState db;
  if (!db_connect(db, world.url).ok) out.error = "could not connect to the world's database";
  const std::vector<std::string> ids(CLUSTER_BENCH_IDS.begin(), CLUSTER_BENCH_IDS.begin() + nodes);
  const s64 workers = TOTAL_WORKERS / nodes;
  if (out.error.empty()) {
    Cluster_Fixture cluster(world.url, SECRET_HEX);
    out.error = cluster_bench_start(cluster, nodes, workers);
    for (s64 attempt = 0; attempt < WINDOW_TRIES && out.error.empty(); attempt++) {
      const Balance_Wait balanced = scaling_wait_balanced(cluster, conn, db, ids, workers, SETTLE_SECONDS);
      out.error = balanced.error;
      out.unsettled = balanced.unsettled;
      if (!out.error.empty() || !out.unsettled.empty()) break;
      const std::string shape = scaling_topology_shape(conn);
      std::vector<Cluster_Bench_Reading> first, last;
      for (const std::string& id : ids) first.push_back(cluster_bench_read(cluster.node(id).metrics_port()));
      cluster_bench_sleep(WINDOW_SECONDS);
      for (const std::string& id : ids) last.push_back(cluster_bench_read(cluster.node(id).metrics_port()));
      if (scaling_topology_shape(conn) != shape) {
        // A placement, split or merge fell into the window: its drain is no steady tick.
        out.unsettled = "the placement kept changing during the window";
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
        node.published_cost_us = std::stoll(query_text(
            conn, "SELECT coalesce(sum(tick_cost_us), 0) FROM simulation_units WHERE owner_node_id = '" + ids[i] + "'"));
        out.at_budget = out.at_budget && node.average_tick_ms <= BUDGET_MS &&
                        node.ticks_per_second >= REAL_TIME_SHARE / simulation_fixed_step();
        out.nodes.push_back(node);
      }
      if (out.at_budget || !out.error.empty()) break;
    }
    const std::string stopped = cluster_bench_stop(cluster, ids);
    if (out.error.empty()) out.error = stopped;
  }
  db_disconnect(db);
  PQfinish(conn);
  return out;
}

std::string per_node(const std::vector<Node_Window>& nodes) {
  std::string text;
  for (size_t i = 0; i < nodes.size(); i++) {
    const Node_Window& n = nodes[i];
    text += tprint("%% % quorls in % units costing % us of % (% ms a tick, % ticks/s)", text.empty() ? "" : ", ",
                   CLUSTER_BENCH_IDS[i], n.quorls, n.units, n.published_cost_us, TOTAL_WORKERS / s64(nodes.size()) *
                   s64(worker_budget), std::round(n.average_tick_ms * 100) / 100, std::lround(n.ticks_per_second));
  }
  return text;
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
    std::printf("cluster_scaling:  %lld node(s) x %lld workers, %lld quorls: %s (%s)\n", static_cast<long long>(nodes),
                static_cast<long long>(TOTAL_WORKERS / nodes), static_cast<long long>(quorls),
                p.at_budget ? "at budget" : "over budget",
                p.unsettled.empty() ? per_node(p.nodes).c_str() : ("placement not at rest: " + p.unsettled).c_str());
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
                per_node(results[i].best.nodes).c_str(),
                nodes > 1 ? tprint(": %x one node, target >= %x (%)", std::round(ratio * 100) / 100, TARGET_RATIO,
                                   ratio >= TARGET_RATIO ? "met" : "not met")
                                .c_str()
                          : "");
  }
}

BENCHMARK(BM_ClusterScaling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
