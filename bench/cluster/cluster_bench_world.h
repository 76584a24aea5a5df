#pragma once
// What the cluster benchmarks share: a seeded world kept as a template database (copied for each
// cluster run, so a world is seeded once however often it runs), real server nodes a, b and c on
// 127.0.0.1, .2 and .3 started one after another with a chosen worker count, the nodes' metrics,
// and a wait until the placement has settled. Every wait is bounded in time and every loop in
// count; all traffic stays on loopback.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "store/bench_scratch_database.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/world_seed/world_seed.h"

constexpr f64 CLUSTER_BENCH_START_SECONDS = 120;  // a node's start, hydration of a large world included
constexpr f64 CLUSTER_BENCH_STOP_SECONDS = 30;
const std::vector<std::string> CLUSTER_BENCH_IDS = {"a", "b", "c"};
const std::vector<std::string> CLUSTER_BENCH_HOSTS = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
const std::string CLUSTER_BENCH_COMMITTED = "SimulationUnit placement committed revision=";

inline f64 cluster_bench_now() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void cluster_bench_sleep(f64 seconds) { std::this_thread::sleep_for(std::chrono::duration<f64>(seconds)); }

// The world of the cluster tests with a chosen square and number of quorls, always in 16 units:
// 40 players, the quorls spread over every unit with one work chain across units per 20 of them.
inline World_Seed_Counts cluster_bench_counts(s64 chunks_per_side, s64 quorls) {
  World_Seed_Counts counts;
  counts.chunks_per_side = chunks_per_side;
  counts.unit_side = chunks_per_side / 4;
  counts.quorls = quorls;
  return counts;
}

// A seeded world in a database of its own, used only as a template. Dropped at the end.
struct Cluster_Bench_Seeded_World {
  Bench_Scratch_Database scratch;
  World_Seed seed;
  f64 seed_seconds = 0;

  Cluster_Bench_Seeded_World(const char* base, const std::string& name, const World_Seed_Counts& counts)
      : scratch(base, name) {
    if (!scratch.error.empty()) return;
    DatabaseState db;
    const f64 started = cluster_bench_now();
    if (db_connect(db, scratch.url).ok) {
      seed = seed_world(db, counts);
      if (!seed.ok) scratch.error = "the world could not be seeded: " + seed.error;
    } else {
      scratch.error = "could not connect to the seed database";
    }
    db_disconnect(db);
    seed_seconds = cluster_bench_now() - started;
  }
  const std::string& error() const { return scratch.error; }
};

// The samples of one metrics page the benchmarks read, and when it was read.
struct Cluster_Bench_Reading {
  bool ok = false;
  f64 at = 0;
  f64 tick = 0;
  f64 tick_seconds_sum = 0;    // the simulation phase of frames that ran a tick
  f64 tick_seconds_count = 0;  // those frames
  f64 units = 0;
};

inline Cluster_Bench_Reading cluster_bench_read(int metrics_port) {
  Cluster_Bench_Reading out;
  const f64 before = cluster_bench_now();
  Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  out.at = 0.5 * (before + cluster_bench_now());
  if (!reply.ok) return out;
  s64 found = 0;
  for (const std::string& line : lines_of(reply.body)) {
    const size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    const std::string name = line.substr(0, space);
    const f64 value = std::strtod(line.c_str() + space + 1, nullptr);
    if (name == "torvane_server_simulation_tick") out.tick = value, found++;
    if (name == "torvane_server_tick_seconds_sum") out.tick_seconds_sum = value, found++;
    if (name == "torvane_server_tick_seconds_count") out.tick_seconds_count = value, found++;
    if (name == "torvane_server_simulation_units") out.units = value, found++;
  }
  out.ok = found == 4;
  return out;
}

// Adds the first `count` nodes with `workers` simulation workers each and starts them one after
// another, each seeded with those before it and ready before the next starts; then every node
// must count all of them database live. Empty when all went well, else what went wrong.
inline std::string cluster_bench_start(Cluster_Fixture& cluster, s64 count, s64 workers) {
  std::vector<std::string> started;
  for (s64 i = 0; i < count; i++) {
    Cluster_Node& node = cluster.add(CLUSTER_BENCH_IDS[size_t(i)], CLUSTER_BENCH_HOSTS[size_t(i)]);
    node.env.push_back(tprint("QUORLS_SIMULATION_WORKERS=%", workers));
  }
  for (s64 i = 0; i < count; i++) {
    const std::string& id = CLUSTER_BENCH_IDS[size_t(i)];
    if (!cluster.start(id, started)) return "could not start node " + id;
    if (!cluster.node(id).process->wait_for_file("server.ready", CLUSTER_BENCH_START_SECONDS)) {
      return "node " + id + " did not get ready:\n" + cluster.node(id).process->output();
    }
    started.push_back(id);
  }
  const std::string live = "torvane_cluster_nodes{state=\"database_live\"}";
  for (const std::string& id : started) {
    if (!cluster.wait_for_metric(id, live, std::to_string(count), CLUSTER_BENCH_START_SECONDS)) {
      return "node " + id + " does not see every node active:\n" + cluster.node(id).process->output();
    }
  }
  return "";
}

// Placement commits logged by the nodes so far, all together.
inline s64 cluster_bench_commits(Cluster_Fixture& cluster, const std::vector<std::string>& ids) {
  s64 commits = 0;
  for (const std::string& id : ids) commits += cluster.count_output(id, CLUSTER_BENCH_COMMITTED);
  return commits;
}

// Waits until every unit is owned by one of the nodes and ready, each node owns one at least,
// and no node has committed a placement for `quiet` seconds. Empty when it settled in time.
inline std::string cluster_bench_wait_settled(Cluster_Fixture& cluster, PGconn* conn,
                                              const std::vector<std::string>& ids, f64 quiet, f64 seconds) {
  const f64 ends = cluster_bench_now() + seconds;
  s64 commits = cluster_bench_commits(cluster, ids);
  f64 quiet_since = cluster_bench_now();
  std::string owners;
  for (s64 i = 0; i < 100000 && cluster_bench_now() < ends; i++) {
    const s64 now_commits = cluster_bench_commits(cluster, ids);
    if (now_commits != commits) {
      commits = now_commits;
      quiet_since = cluster_bench_now();
    }
    owners = query_text(conn,
                        "SELECT coalesce(string_agg(DISTINCT owner_node_id, ' ' ORDER BY owner_node_id), '') || '/' || "
                        "count(*) FILTER (WHERE NOT ready OR owner_node_id IS NULL) FROM simulation_units");
    std::string expected;
    for (const std::string& id : ids) expected += (expected.empty() ? "" : " ") + id;
    if (owners == expected + "/0" && cluster_bench_now() - quiet_since >= quiet) return "";
    for (const std::string& id : ids) {
      if (!cluster.node(id).process->running()) return "node " + id + " ended:\n" + cluster.node(id).process->output();
    }
    cluster_bench_sleep(0.1);
  }
  return "the placement did not settle (owners/units not ready: " + owners + ")";
}

// SIGTERM to every node; empty when each ended with code 0.
inline std::string cluster_bench_stop(Cluster_Fixture& cluster, const std::vector<std::string>& ids) {
  std::map<std::string, int> codes = cluster.stop_all(CLUSTER_BENCH_STOP_SECONDS);
  for (const std::string& id : ids) {
    if (codes[id] != 0) {
      return "node " + id + " exited with " + std::to_string(codes[id]) + ":\n" + cluster.node(id).process->output();
    }
  }
  return "";
}
