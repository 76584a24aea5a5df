// From kill -9 of a node to its units ticking on the others: three real server nodes on loopback
// (a 127.0.0.1, b .2, c .3, two simulation workers each) over a scratch database on the cluster
// of QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL) holding the cluster tests' seeded world
// with its 3,000 quorls and work chains across units, on a square of 8 x 8 chunks in 16 units (on
// the tests' 16 x 16 square one node runs that world far below real time, too slowly for the
// others to join it).
//
// Each run kills c (not the control node) with SIGKILL once the placement has settled, and times
// three parts:
// - kill to lease expiry: the store's lease row, read right after the kill (its expiry less the
//   store's clock, added to the moment of the read);
// - expiry to placement commit: the first "SimulationUnit placement committed" line of a or b
//   after the kill that gives c's squares to them (the benchmark watches their output);
// - commit to the first tick of every moved unit: each new owner has logged "SimulationUnit ready"
//   for each of its moved units (hydration holds its ticks back meanwhile) and its tick gauge,
//   read after that, has moved on.
// Each run also prints the survivors' coordination lines (staleness, placement, readiness, lease
// trouble) with the seconds since the expiry at which the watch loop saw them.
// Each run has a cluster of its own on a fresh copy of the world. Five runs; the parts' median and
// worst are printed, and expiry to ticking beside its target of at most 2.0 s. The
// lease itself lasts 10 s from its last renewal (every 2 s), so the kill to expiry part is 8 to
// 10 s by design. The figures' resolution is the watch loop's round (a few milliseconds).
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_bench_world.h"
#include "engine/format.h"

namespace {

constexpr s64 CHUNKS_PER_SIDE = 8;
constexpr s64 QUORLS = 3000;
constexpr s64 WORKERS = 2;
constexpr s64 RUNS = 5;
constexpr f64 SETTLE_SECONDS = 90;
constexpr f64 QUIET_SECONDS = 3;
constexpr f64 FAILOVER_SECONDS = 40;  // kill to every moved unit ticking, at most
constexpr f64 WATCH_SECONDS = 0.003;
constexpr f64 TARGET_EXPIRY_TO_TICKING_SECONDS = 2.0;
const std::string SECRET_HEX = "fa11e0e000f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabb";
const std::string READY = "SimulationUnit ready id=";

struct Failover {
  std::string error;
  f64 kill_to_expiry = 0;
  f64 expiry_to_commit = 0;
  f64 commit_to_ticking = 0;
  s64 moved_units = 0;
  std::vector<std::string> timeline;  // the survivors' coordination lines, seconds after expiry
};

// Lines of the survivors that show where the time between expiry and commit goes.
const char* const TIMELINE_MARKERS[] = {"Node discovery: node", "SimulationUnit placement", "SimulationUnit ready",
                                        "lease", "Could not"};
constexpr size_t TIMELINE_LINES = 60;

// The rows of a query, each row's columns joined by spaces.
std::vector<std::string> query_rows(PGconn* conn, const std::string& sql) {
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(query_text(conn, "SELECT coalesce(string_agg(r, E'\\n'), '') FROM (" + sql +
                                                                 ") q(r)"))) {
    if (!line.empty()) rows.push_back(line);
  }
  return rows;
}

// The output of the node after the first `from` bytes.
std::string output_after(Cluster_Fixture& cluster, const std::string& id, size_t from) {
  const std::string all = cluster.node(id).process->output();
  return from < all.size() ? all.substr(from) : std::string();
}

Failover kill_c(Cluster_Fixture& cluster, PGconn* conn) {
  Failover out;
  // c's squares: whatever the placement makes of them, the units covering them are c's units.
  const std::vector<std::string> squares = query_rows(
      conn, "SELECT min_x || ' ' || min_y || ' ' || size FROM simulation_units WHERE owner_node_id = 'c'");
  if (squares.empty()) {
    out.error = "node c owns no unit";
    return out;
  }
  std::string covering;
  for (const std::string& square : squares) {
    std::istringstream in(square);
    s64 x = 0, y = 0, size = 0;
    in >> x >> y >> size;
    covering += tprint("% (min_x < % AND min_x + size > % AND min_y < % AND min_y + size > %)",
                       covering.empty() ? "" : " OR", x + size, x, y + size, y);
  }
  const std::vector<std::string> survivors = {"a", "b"};
  std::map<std::string, size_t> output_from;
  for (const std::string& id : survivors) output_from[id] = cluster.node(id).process->output().size();
  const s64 commits = cluster_bench_commits(cluster, survivors);

  const f64 killed_at = cluster_bench_now();
  cluster.signal("c", SIGKILL);
  const f64 read_at = cluster_bench_now();
  const f64 remaining = std::strtod(
      query_text(conn, "SELECT extract(epoch FROM lease_expires_at - clock_timestamp()) FROM game_nodes WHERE "
                       "node_id = 'c'")
          .c_str(),
      nullptr);
  const f64 expiry_at = 0.5 * (read_at + cluster_bench_now()) + remaining;

  const f64 ends = killed_at + FAILOVER_SECONDS;
  f64 committed_at = -1;
  std::map<std::string, std::vector<std::string>> moved;  // by new owner: the unit ids
  std::map<std::string, f64> base_tick;                   // read once the owner's moved units were ready
  std::map<std::string, f64> ticking_at;
  std::map<std::string, size_t> scanned = output_from;  // timeline: output read so far, whole lines
  for (s64 round = 0; round < 1000000 && cluster_bench_now() < ends; round++) {
    for (const std::string& id : survivors) {
      const std::string text = output_after(cluster, id, scanned[id]);
      const size_t whole = text.rfind('\n');
      if (whole == std::string::npos) continue;
      scanned[id] += whole + 1;
      const f64 seen = cluster_bench_now() - expiry_at;
      for (const std::string& line : lines_of(text.substr(0, whole))) {
        bool marked = false;
        for (const char* marker : TIMELINE_MARKERS) marked = marked || line.find(marker) != std::string::npos;
        if (marked && out.timeline.size() < TIMELINE_LINES) out.timeline.push_back(tprint("%: % %", seen, id, line));
      }
    }
    if (committed_at < 0 && cluster_bench_commits(cluster, survivors) > commits) {
      const f64 seen = cluster_bench_now();
      // The commit that placed c's squares elsewhere; another one (a split) is waited past.
      const std::vector<std::string> units = query_rows(
          conn, "SELECT id || ' ' || coalesce(owner_node_id, '-') FROM simulation_units WHERE" + covering);
      bool placed = !units.empty();
      moved.clear();
      for (const std::string& unit : units) {
        const std::string id = unit.substr(0, unit.find(' '));
        const std::string owner = unit.substr(unit.find(' ') + 1);
        placed = placed && (owner == "a" || owner == "b");
        moved[owner].push_back(id);
      }
      if (placed) {
        committed_at = seen;
        for (const auto& [owner, ids] : moved) out.moved_units += s64(ids.size());
      }
    }
    if (committed_at >= 0) {
      for (const auto& [owner, ids] : moved) {
        if (ticking_at.count(owner)) continue;
        if (!base_tick.count(owner)) {
          const std::string text = output_after(cluster, owner, output_from[owner]);
          bool all_ready = true;
          for (const std::string& id : ids) all_ready = all_ready && text.find(READY + id + " ") != std::string::npos;
          if (!all_ready) continue;
          const Cluster_Bench_Reading reading = cluster_bench_read(cluster.node(owner).metrics_port());
          if (reading.ok) base_tick[owner] = reading.tick;
          continue;
        }
        const Cluster_Bench_Reading reading = cluster_bench_read(cluster.node(owner).metrics_port());
        if (reading.ok && reading.tick > base_tick[owner]) ticking_at[owner] = reading.at;
      }
      if (ticking_at.size() == moved.size()) break;
    }
    cluster_bench_sleep(WATCH_SECONDS);
  }
  if (committed_at < 0 || ticking_at.size() != moved.size()) {
    out.error = committed_at < 0 ? "no placement gave c's units to a and b in time"
                                 : "the moved units did not all tick in time";
    for (const std::string& id : survivors) out.error += "\nnode " + id + ":\n" + output_after(cluster, id, output_from[id]);
    return out;
  }
  f64 last_tick = 0;
  for (const auto& [owner, at] : ticking_at) last_tick = std::max(last_tick, at);
  out.kill_to_expiry = expiry_at - killed_at;
  out.expiry_to_commit = committed_at - expiry_at;
  out.commit_to_ticking = last_tick - committed_at;
  return out;
}

f64 median(std::vector<f64> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

f64 worst(const std::vector<f64>& values) { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }

void BM_ClusterFailover(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  std::vector<Failover> runs;
  std::string error;
  for (auto _ : state) {
    Cluster_Bench_Seeded_World seeded(base, tprint("quorls_cluster_failover_seed_%", getpid()),
                                      cluster_bench_counts(CHUNKS_PER_SIDE, QUORLS));
    if (!seeded.error().empty()) {
      error = seeded.error();
      break;
    }
    for (s64 run = 0; run < RUNS && error.empty(); run++) {
      Bench_Scratch_Database world(base, tprint("quorls_cluster_failover_%_%", run, getpid()), seeded.scratch.name);
      PGconn* conn = PQconnectdb(world.url.c_str());
      {
        Cluster_Fixture cluster(world.url, SECRET_HEX);
        error = cluster_bench_start(cluster, 3, WORKERS);
        if (error.empty()) {
          error = cluster_bench_wait_settled(cluster, conn, CLUSTER_BENCH_IDS, QUIET_SECONDS, SETTLE_SECONDS);
        }
        if (error.empty()) {
          runs.push_back(kill_c(cluster, conn));
          error = runs.back().error;
        }
        if (error.empty()) {
          const Failover& f = runs.back();
          std::printf("cluster_failover:  run %lld: kill to lease expiry %.3f s, expiry to placement commit %.3f s, "
                      "commit to every moved unit ticking %.3f s (%lld units moved)\n",
                      static_cast<long long>(run + 1), f.kill_to_expiry, f.expiry_to_commit, f.commit_to_ticking,
                      static_cast<long long>(f.moved_units));
          for (const std::string& line : f.timeline) std::printf("  %s\n", line.c_str());
          std::fflush(stdout);
        }
        const std::string stopped = cluster_bench_stop(cluster, {"a", "b"});
        if (error.empty()) error = stopped;
      }
      PQfinish(conn);
    }
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<f64> to_expiry, to_commit, to_ticking, expiry_to_ticking, kill_to_ticking;
  for (const Failover& f : runs) {
    kill_to_ticking.push_back(f.kill_to_expiry + f.expiry_to_commit + f.commit_to_ticking);
    to_expiry.push_back(f.kill_to_expiry);
    to_commit.push_back(f.expiry_to_commit);
    to_ticking.push_back(f.commit_to_ticking);
    expiry_to_ticking.push_back(f.expiry_to_commit + f.commit_to_ticking);
  }
  state.counters["kill_to_expiry_s"] = median(to_expiry);
  state.counters["expiry_to_commit_s"] = median(to_commit);
  state.counters["commit_to_ticking_s"] = median(to_ticking);
  state.counters["expiry_to_ticking_s"] = median(expiry_to_ticking);
  state.counters["expiry_to_ticking_worst_s"] = worst(expiry_to_ticking);
  state.counters["target_expiry_to_ticking_s"] = TARGET_EXPIRY_TO_TICKING_SECONDS;
  std::printf(
      "cluster_failover: over %lld runs (median, worst): kill to lease expiry %.3f s, %.3f s; expiry to placement "
      "commit %.3f s, %.3f s; commit to every moved unit ticking %.3f s, %.3f s; expiry to ticking %.3f s, %.3f s, "
      "target <= %.1f s (%s); kill to ticking at worst %.3f s\n",
      static_cast<long long>(runs.size()), median(to_expiry), worst(to_expiry), median(to_commit), worst(to_commit),
      median(to_ticking), worst(to_ticking), median(expiry_to_ticking), worst(expiry_to_ticking),
      TARGET_EXPIRY_TO_TICKING_SECONDS, worst(expiry_to_ticking) <= TARGET_EXPIRY_TO_TICKING_SECONDS ? "met" : "not met",
      worst(kill_to_ticking));
}

BENCHMARK(BM_ClusterFailover)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
