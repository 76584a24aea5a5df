// Lock-step on loopback: real server processes as the nodes a (127.0.0.1), b (127.0.0.2) and
// c (127.0.0.3) sharing a scratch database on the cluster of QUORLS_TEST_DATABASE_URL (or
// QUORLS_DATABASE_URL). The world is the fresh one, 2 x 2 chunks: one unit while a runs alone;
// with three nodes the control node, a, splits it into four units of one chunk and places them
// (a two, b and c one each). The nodes start one after another, each admitted before the next
// starts.
//
// Figures, each beside its target:
// - BM_LockStepTickRate: ticks per second with ticks back to back (QUORLS_BENCH_UNPACED=1: the
//   accumulator always holds the next tick and the frame does not idle waiting for clients), the
//   same world on node a alone (the baseline, measured first in the same run) beside the three
//   nodes in lock-step (the slowest node); target: three nodes at least 0.5 x one node. Each
//   node's frames and tick gate refusals over the window are printed beside it.
// - BM_LockStepStallRecovery: the three nodes in real time; c is stopped (SIGSTOP) for 250 ms,
//   then continued. Every node's tick gauge is sampled; the real-time line is the one the
//   nodes keep once settled (the accumulator's cap drops what a stall holds beyond 8 ticks, so
//   the line after a stall lies below the one before it). Recovery runs from the continue until
//   every node's first sample no more than 3 ticks below the line; target: within 1 s. The ticks
//   node c ran meanwhile and the ticks the stall cost for good are printed beside it.
//
// Run it on an otherwise idle machine: each node waits on the others' announcements at every
// tick, so other load (a core taken away for a scheduler slice) costs the three nodes far more
// than the one.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/simulation/simulation_tick.h"
#include "store/bench_scratch_database.h"
#include "support/cluster_fixture.h"

namespace {

constexpr f64 START_SECONDS = 60;
constexpr f64 STOP_SECONDS = 30;
constexpr f64 SETTLE_SECONDS = 0.5;  // after the last admission, before anything is measured
constexpr f64 RATE_SECONDS = 3;
constexpr f64 TARGET_RATE_RATIO = 0.5;
constexpr f64 BEFORE_STALL_SECONDS = 1;
constexpr f64 STALL_SECONDS = 0.25;
constexpr f64 AFTER_STALL_SECONDS = 3;
constexpr f64 SETTLED_AFTER_SECONDS = 2;  // the line is fitted to the samples from here on
constexpr f64 ON_LINE_TICKS = 3;
constexpr f64 TARGET_RECOVERY_SECONDS = 1;
constexpr s64 MAX_SAMPLES = 200000;
const std::string SECRET_HEX = "b3c4e57e00f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabb";
const std::string UNPACED_ENV = "QUORLS_BENCH_UNPACED=1";
const std::string BLOCKED_PREFIX = "torvane_server_tick_gate_blocked_total{reason=\"";
const std::string TICK_PREFIX = "\ntorvane_server_simulation_tick ";
const std::vector<std::string> NODE_IDS = {"a", "b", "c"};
const std::vector<std::string> NODE_HOSTS = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

f64 now_seconds() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(f64 seconds) { std::this_thread::sleep_for(std::chrono::duration<f64>(seconds)); }

// The node's simulation tick from its metrics page; -1 when the page could not be read.
s64 read_tick(int metrics_port) {
  Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  if (!reply.ok) return -1;
  size_t at = reply.body.find(TICK_PREFIX);
  if (at == std::string::npos) return -1;
  return std::strtoll(reply.body.c_str() + at + TICK_PREFIX.size(), nullptr, 10);
}

// The samples of one metrics page that the rate figures use, and when it was read.
struct Node_Reading {
  bool ok = false;
  f64 at = 0;
  std::map<std::string, f64> samples;

  f64 value(const std::string& name) const {
    auto found = samples.find(name);
    return found == samples.end() ? 0 : found->second;
  }
};

Node_Reading read_node(int metrics_port) {
  Node_Reading out;
  out.at = now_seconds();
  Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  if (!reply.ok) return out;
  for (const std::string& line : lines_of(reply.body)) {
    size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    std::string name = line.substr(0, space);
    if (name == "torvane_server_simulation_tick" || name == "torvane_server_frames_total" ||
        name.rfind(BLOCKED_PREFIX, 0) == 0) {
      out.samples[name] = std::strtod(line.c_str() + space + 1, nullptr);
    }
  }
  out.ok = out.samples.count("torvane_server_simulation_tick") == 1;
  return out;
}

// Starts the nodes one after another, each seeded with those before it and admitted (its
// readiness marker written) before the next starts; then every node must count all of them
// database live. Empty when all went well, else what went wrong.
std::string start_nodes(Cluster_Fixture& cluster, s64 count, bool unpaced) {
  std::vector<std::string> started;
  for (s64 i = 0; i < count; i++) {
    Cluster_Node& node = cluster.add(NODE_IDS[size_t(i)], NODE_HOSTS[size_t(i)]);
    if (unpaced) node.env.push_back(UNPACED_ENV);
  }
  for (s64 i = 0; i < count; i++) {
    const std::string& id = NODE_IDS[size_t(i)];
    if (!cluster.start(id, started)) return "could not start node " + id;
    if (!cluster.node(id).process->wait_for_file("server.ready", START_SECONDS)) {
      return "node " + id + " did not get ready:\n" + cluster.node(id).process->output();
    }
    started.push_back(id);
  }
  const std::string live = "torvane_cluster_nodes{state=\"database_live\"}";
  for (const std::string& id : started) {
    if (!cluster.wait_for_metric(id, live, std::to_string(count), START_SECONDS)) {
      return "node " + id + " does not see every node active:\n" + cluster.node(id).process->output();
    }
  }
  sleep_seconds(SETTLE_SECONDS);
  return "";
}

std::string stop_nodes(Cluster_Fixture& cluster, s64 count) {
  std::map<std::string, int> codes = cluster.stop_all(STOP_SECONDS);
  for (s64 i = 0; i < count; i++) {
    const std::string& id = NODE_IDS[size_t(i)];
    if (codes[id] != 0) {
      return "node " + id + " exited with " + std::to_string(codes[id]) + ":\n" + cluster.node(id).process->output();
    }
  }
  return "";
}

struct Tick_Rate {
  std::string error;
  f64 ticks_per_second = 0;  // of the slowest node
  std::string nodes;         // each node's frames and gate refusals, a line each
};

// Ticks per second of `count` nodes with ticks back to back, the slowest node's.
Tick_Rate measure_tick_rate(const char* base, s64 count) {
  Tick_Rate out;
  Bench_Scratch_Database world(base, tprint("quorls_lock_step_%_%", count == 1 ? "one" : "three", getpid()));
  if (!world.error.empty()) {
    out.error = world.error;
    return out;
  }
  Cluster_Fixture cluster(world.url, SECRET_HEX);
  out.error = start_nodes(cluster, count, true);
  if (!out.error.empty()) return out;
  const size_t nodes = static_cast<size_t>(count);
  std::vector<Node_Reading> first(nodes), last(nodes);
  for (size_t i = 0; i < nodes; i++) first[i] = read_node(cluster.node(NODE_IDS[i]).metrics_port());
  sleep_seconds(RATE_SECONDS);
  for (size_t i = 0; i < nodes; i++) last[i] = read_node(cluster.node(NODE_IDS[i]).metrics_port());
  out.ticks_per_second = 1e300;
  for (size_t i = 0; i < nodes; i++) {
    if (!first[i].ok || !last[i].ok) {
      out.error = "could not read node " + NODE_IDS[i] + "'s metrics";
      continue;
    }
    const std::string tick = "torvane_server_simulation_tick";
    const f64 ticks = last[i].value(tick) - first[i].value(tick);
    const f64 frames = last[i].value("torvane_server_frames_total") - first[i].value("torvane_server_frames_total");
    out.ticks_per_second = std::min(out.ticks_per_second, ticks / (last[i].at - first[i].at));
    // Where the time went: ticks per frame and the gate's refusals over the window, by reason.
    std::string refusals;
    for (const auto& [name, value] : last[i].samples) {
      if (name.rfind(BLOCKED_PREFIX, 0) != 0) continue;
      const f64 blocked = value - first[i].value(name);
      const std::string reason = name.substr(BLOCKED_PREFIX.size(), name.size() - BLOCKED_PREFIX.size() - 2);
      if (blocked > 0) refusals += tprint(" %=%", reason, std::lround(blocked));
    }
    const f64 per_frame = frames > 0 ? std::round(100 * ticks / frames) / 100 : 0.0;
    out.nodes += tprint("lock_step:  node % (% of % nodes): % ticks in % frames (% ticks per frame); gate refusals:%\n",
                        NODE_IDS[i], i + 1, count, std::lround(ticks), std::lround(frames), per_frame,
                        refusals.empty() ? std::string(" none") : refusals);
  }
  std::string stopped = stop_nodes(cluster, count);
  if (out.error.empty()) out.error = stopped;
  return out;
}

void BM_LockStepTickRate(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  Tick_Rate one, three;
  for (auto _ : state) {
    one = measure_tick_rate(base, 1);
    if (one.error.empty()) three = measure_tick_rate(base, 3);
  }
  if (!one.error.empty() || !three.error.empty()) {
    state.SkipWithError((one.error + three.error).c_str());
    return;
  }
  const f64 ratio = three.ticks_per_second / one.ticks_per_second;
  // What lock-step adds to each tick: the wait for the peers' announcements and the frames cut
  // short by it.
  const f64 added_us = (1 / three.ticks_per_second - 1 / one.ticks_per_second) * 1e6;
  state.counters["one_node_ticks_per_s"] = one.ticks_per_second;
  state.counters["three_nodes_ticks_per_s"] = three.ticks_per_second;
  state.counters["three_over_one"] = ratio;
  state.counters["target_three_over_one"] = TARGET_RATE_RATIO;
  state.counters["lock_step_us_per_tick"] = added_us;
  std::printf(
      "lock_step: ticks back to back, one node %.0f ticks/s, three nodes in lock-step %.0f ticks/s: %.2fx one node, "
      "target >= %.1fx (%s); lock-step adds %.0f us to each tick\n",
      one.ticks_per_second, three.ticks_per_second, ratio, TARGET_RATE_RATIO,
      ratio >= TARGET_RATE_RATIO ? "met" : "not met", added_us);
  std::printf("%s%s", one.nodes.c_str(), three.nodes.c_str());
}

struct Tick_Sample {
  f64 at = 0;  // the middle of the scrape
  s64 node = 0;
  s64 tick = 0;
};

// Scrapes the nodes' ticks in turn until `until`.
void sample_ticks(Cluster_Fixture& cluster, const std::vector<s64>& nodes, f64 until, std::vector<Tick_Sample>& out) {
  while (now_seconds() < until && s64(out.size()) < MAX_SAMPLES) {
    for (s64 node : nodes) {
      f64 before = now_seconds();
      s64 tick = read_tick(cluster.node(NODE_IDS[size_t(node)]).metrics_port());
      if (tick >= 0) out.push_back({0.5 * (before + now_seconds()), node, tick});
    }
  }
}

// The offset of the real-time line (tick minus elapsed steps) the samples agree on.
f64 line_offset(const std::vector<Tick_Sample>& samples, f64 from, f64 to) {
  std::vector<f64> offsets;
  for (const Tick_Sample& s : samples)
    if (s.at >= from && s.at <= to) offsets.push_back(f64(s.tick) - s.at / simulation_fixed_step());
  if (offsets.empty()) return 0;
  std::nth_element(offsets.begin(), offsets.begin() + ptrdiff_t(offsets.size() / 2), offsets.end());
  return offsets[offsets.size() / 2];
}

struct Stall_Recovery {
  std::string error;
  f64 recovery_seconds = 0;
  s64 recovery_ticks = 0;  // node c's ticks from its last sample before the stop to the recovery
  f64 ticks_dropped = 0;   // the line after the stall below the line before it
  s64 samples = 0;
};

Stall_Recovery measure_stall_recovery(const char* base) {
  Stall_Recovery out;
  Bench_Scratch_Database world(base, tprint("quorls_lock_step_stall_%", getpid()));
  if (!world.error.empty()) {
    out.error = world.error;
    return out;
  }
  Cluster_Fixture cluster(world.url, SECRET_HEX);
  out.error = start_nodes(cluster, 3, false);
  if (!out.error.empty()) return out;
  std::vector<Tick_Sample> samples;
  const f64 start = now_seconds();
  sample_ticks(cluster, {0, 1, 2}, start + BEFORE_STALL_SECONDS, samples);
  s64 c_before = -1;
  for (const Tick_Sample& s : samples)
    if (s.node == 2) c_before = s.tick;
  const f64 stopped_at = now_seconds();
  cluster.signal("c", SIGSTOP);
  // A stopped node's metrics page never answers: only a and b are read meanwhile.
  sample_ticks(cluster, {0, 1}, stopped_at + STALL_SECONDS, samples);
  cluster.signal("c", SIGCONT);
  const f64 resumed_at = now_seconds();
  sample_ticks(cluster, {0, 1, 2}, resumed_at + AFTER_STALL_SECONDS, samples);
  out.samples = s64(samples.size());

  const f64 before_line = line_offset(samples, start, stopped_at);
  const f64 after_line = line_offset(samples, resumed_at + SETTLED_AFTER_SECONDS, resumed_at + AFTER_STALL_SECONDS);
  out.ticks_dropped = before_line - after_line;
  // Each node is back when its first sample after the continue lies on the line; a later hiccup
  // (a lease renewal's round trip) is the cluster's usual jitter, not the stall's.
  f64 back_at = resumed_at;
  for (s64 node = 0; node < 3; node++) {
    for (const Tick_Sample& s : samples) {
      if (s.node != node || s.at <= resumed_at) continue;
      if (f64(s.tick) < s.at / simulation_fixed_step() + after_line - ON_LINE_TICKS) continue;
      back_at = std::max(back_at, s.at);
      if (node == 2) out.recovery_ticks = s.tick - c_before;
      break;
    }
  }
  out.recovery_seconds = back_at - resumed_at;
  if (c_before < 0) out.error = "node c's tick could not be read before the stall";
  std::string stopped = stop_nodes(cluster, 3);
  if (out.error.empty()) out.error = stopped;
  return out;
}

void BM_LockStepStallRecovery(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  Stall_Recovery stall;
  for (auto _ : state) stall = measure_stall_recovery(base);
  if (!stall.error.empty()) {
    state.SkipWithError(stall.error.c_str());
    return;
  }
  state.counters["recovery_s"] = stall.recovery_seconds;
  state.counters["target_recovery_s"] = TARGET_RECOVERY_SECONDS;
  state.counters["recovery_ticks"] = f64(stall.recovery_ticks);
  state.counters["ticks_dropped"] = stall.ticks_dropped;
  state.counters["tick_samples"] = f64(stall.samples);
  std::printf(
      "lock_step: node c stopped for %.0f ms: every node back on the real-time line after %.3f s, target <= %.1f s "
      "(%s); node c ran %lld ticks from its last tick before the stop to then; the stall cost %.1f ticks for good "
      "(%lld tick samples)\n",
      STALL_SECONDS * 1e3, stall.recovery_seconds, TARGET_RECOVERY_SECONDS,
      stall.recovery_seconds <= TARGET_RECOVERY_SECONDS ? "met" : "not met",
      static_cast<long long>(stall.recovery_ticks), stall.ticks_dropped, static_cast<long long>(stall.samples));
}

BENCHMARK(BM_LockStepTickRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LockStepStallRecovery)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
