// One placement cycle on loopback with real server processes, beside the drain's forced creature
// writes alone, both measured in the same run for 1,000 and 5,000 quorls.
//
// The world is the fresh world's square of 2 x 2 chunks in four units, all owned by node a
// (127.0.0.1); one unit holds the quorls. Their rows are written into the scratch database before
// the nodes start, by this program through the store's own writers (the frame flush's row
// batches), and the unit's published cost is pinned as the heaviest, so when node b (127.0.0.2)
// starts, a's planner gives it that unit: a drains at the cycle's tick (every resident creature's
// run state saved and its row rewritten), commits and ticks on.
//
// Figures, each beside its target:
// - the baseline, measured first: the same quorls, held by this program in a unit of the same
//   square, each given the run state the drain saves and rewritten as the drain rewrites them
//   (the forced sweep, the frame flush, then the wait until the store has them) over rows
//   without one, as a frame flush leaves them; the median of a few runs.
// - the cycle: a's tick gauge is sampled back to back. Scrapes are answered by a's frames, so
//   the drain, the commit and the finish (one frame's work) show as the longest wait between two
//   answers around the cycle's tick; PREPARE goes out at most one tick before it. Printed with
//   a's usual wait between answers (its resolution) and the creature rows a's drain wrote.
//   Target: the cycle at most 1.5x the writes, and below the 2.0 s time-out at 5,000.
// b's admission after the commit (its hydration of the quorls and the admission steps) is
// printed as well; it is not part of the cycle.
//
// Every wait is bounded in time and every loop in count; all traffic stays on loopback.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "engine/memory.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "store/bench_database.h"
#include "support/cluster_fixture.h"
#include "support/database_fixture.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr f64 START_SECONDS = 60;
constexpr f64 MOVE_SECONDS = 60;
constexpr f64 STOP_SECONDS = 30;
constexpr f64 SETTLE_SECONDS = 2;  // after a first ticks, before b starts
constexpr s64 BASELINE_RUNS = 5;
constexpr s64 MAX_SAMPLES = 2'000'000;
constexpr f64 TARGET_RATIO = 1.5;
constexpr f64 TIMEOUT_SECONDS = 2.0;
constexpr s64 MAX_QUORLS = 5000;
constexpr u64 OWNER = 7;
// The highest id prefix, as the units of cluster_unit_owners_sql; the quorls take the one below.
constexpr u64 UNIT_ID_BASE = u64(4095) << 50;
constexpr u64 QUORL_ID_BASE = u64(4094) << 50;
constexpr u64 QUORL_UNIT = UNIT_ID_BASE + 4;  // the fourth unit: chunk (0, 0)
const std::string SECRET_HEX = "7a1ace0e00f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabb";
const std::string TICK_PREFIX = "\ntorvane_server_simulation_tick ";
const std::string ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string COMMITTED = "SimulationUnit placement committed revision=";

f64 now_seconds() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(f64 seconds) { std::this_thread::sleep_for(std::chrono::duration<f64>(seconds)); }

void fail(const std::string& what) {
  std::fprintf(stderr, "placement_bench: %s\n", what.c_str());
  std::exit(1);
}

// The number right after `prefix` in the text (its first occurrence at or after `from`), -1 when absent.
s64 number_after(const std::string& text, const std::string& prefix, size_t from = 0) {
  size_t at = text.find(prefix, from);
  if (at == std::string::npos) return -1;
  at += prefix.size();
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  return end == at ? -1 : std::stoll(text.substr(at, end - at));
}

// The quorls this program writes, in a unit of the quorl unit's square. A run of n quorls leaves
// the others frozen, which every sweep passes over.
std::vector<Entity*> quorls;

void make_quorls() {
  SimulationUnit* unit = create_simulation_unit(QUORL_UNIT, 1, {0, 0}, 1, true);
  if (!unit) fail("the unit could not be made");
  unit->authoritative = true;
  for (s64 i = 0; i < MAX_QUORLS; i++) {
    // Spread over the chunk's 32 x 32 tiles, a few to a tile.
    const f32 x = f32(i % 32) * 32 + 4 + f32(i / 1024) * 5;
    const f32 y = f32((i / 32) % 32) * 32 + 4 + f32(i / 1024) * 5;
    const u64 id = QUORL_ID_BASE + u64(i) + 1;
    Quorl record;
    init(record, id, OWNER, v2(x, y));
    record.entity.unit_id = simulation_unit_id{QUORL_UNIT};
    record.hunger = f32(i % 100) * 0.37f;
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(id, unit);
  }
  for_each_entity_in_storage(unit->entities, [](Entity& entity) {
    quorls.push_back(&entity);
  });
  if (s64(quorls.size()) != MAX_QUORLS) fail("the quorls could not be made");
}

void use_quorls(s64 n) {
  for (s64 i = 0; i < MAX_QUORLS; i++) {
    Entity& e = *quorls[size_t(i)];
    e.lifecycle_state = i < n ? ENTITY_STATE::NONE : ENTITY_STATE::FROZEN;
    e.revision = 1;
  }
}

// What the drain does to each creature before its forced writes: its run state saved, a new
// revision.
void checkpoint_quorls(s64 n) {
  for (s64 i = 0; i < n; i++) {
    Entity& e = *quorls[size_t(i)];
    Array<u8> blob{};
    if (!serialize_entity_execution_state(&e, &blob)) fail("a quorl's run state could not be saved");
    array_free(e.execution_state);
    e.execution_state = blob;
    e.revision++;
  }
}

// As a frame flush leaves the rows: no saved run state outside a move.
void clear_quorls(s64 n) {
  for (s64 i = 0; i < n; i++) {
    Entity& e = *quorls[size_t(i)];
    array_free(e.execution_state);
    e.execution_state = {};
    e.revision++;
  }
}

// The drain's forced creature writes, as the drain makes them, until the store has them.
f64 forced_writes(DatabaseState& db) {
  const f64 started = now_seconds();
  persist_dirty_entities(db, true);
  db_flush_frame(db, true);
  if (!db_async_drain(db) || db.async_tracker_failed) fail("the creature rows could not be written");
  return now_seconds() - started;
}

// A migrated scratch database holding the four units (all a's) and n quorls in the fourth, the
// heaviest by its pinned cost. Dropped at the end.
struct Placement_World {
  PGconn* admin = nullptr;
  std::string name;
  std::string url;
  f64 writes_seconds = 0;  // the median of the baseline's forced writes

  Placement_World(const char* base, s64 n) {
    admin = PQconnectdb(base);
    name = tprint("quorls_placement_%_%", n, getpid());
    exec_or_die(admin, "CREATE DATABASE " + name);
    url = database_url_with_name(base, name);
    DatabaseState db;
    if (!db_connect(db, url).ok || !run_migrations(db).ok || !db_seed_entity_types(db).ok ||
        !db_load_kind_registries(db).ok) {
      fail("the scratch database could not be prepared");
    }
    exec_or_die(db.connection, cluster_unit_owners_sql({"a", "a", "a", "a"}));
    exec_or_die(db.connection, tprint("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
                                      "(%, 'owner', '', 'a', 'b', 'c')",
                                      OWNER));
    // The planner gives a joining node the heaviest unit; a's own publications keep these.
    exec_or_die(db.connection, tprint("UPDATE simulation_units SET tick_cost_us = CASE WHEN id = % THEN 900 ELSE 5 END",
                                      QUORL_UNIT));
    exec_or_die(db.connection, cluster_keep_unit_costs_sql());
    db_install_entity_requeue_rules(db);
    reset_server_persistence_state(db);
    use_quorls(n);
    if (!db_async_start(db)) fail("the pipeline could not start");
    forced_writes(db);  // the rows' first write inserts them, as the quorls' creation did
    // Each run writes the saved run states over rows without one, as the drain does.
    std::vector<f64> runs;
    for (s64 i = 0; i < BASELINE_RUNS; i++) {
      checkpoint_quorls(n);
      runs.push_back(forced_writes(db));
      clear_quorls(n);
      forced_writes(db);
      reset_temporary_storage();
    }
    std::sort(runs.begin(), runs.end());
    writes_seconds = runs[runs.size() / 2];
    db_async_shutdown(db);
    const std::string stored = query_text(
        db.connection, tprint("SELECT count(*) FROM entities WHERE simulation_unit_id = % AND revision = % AND "
                              "octet_length(execution_state) = 0",
                              QUORL_UNIT, 2 * BASELINE_RUNS + 1));
    if (stored != std::to_string(n)) fail("the store lacks quorl rows: " + stored);
    reset_server_persistence_state(db);
    db_disconnect(db);
  }
  ~Placement_World() {
    exec_or_die(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    PQfinish(admin);
  }
};

struct Tick_Sample {
  f64 begun = 0;
  f64 ended = 0;
  s64 tick = 0;
};

s64 read_tick(int metrics_port) {
  Http_Reply reply = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  if (!reply.ok) return -1;
  size_t at = reply.body.find(TICK_PREFIX);
  if (at == std::string::npos) return -1;
  return std::strtoll(reply.body.c_str() + at + TICK_PREFIX.size(), nullptr, 10);
}

// A scrape is answered by the node's frame, so while a drains none is: the pause shows as the
// longest wait between two answers around the cycle's tick (the later one at or past it, the
// earlier one not past it). Its resolution is the node's usual wait between answers (the median
// outside the pause). False when no such pair was seen.
bool pause_of(const std::vector<Tick_Sample>& samples, s64 tick, f64& seconds, f64& resolution) {
  std::vector<f64> gaps;
  seconds = -1;
  for (size_t i = 1; i < samples.size(); i++) {
    const f64 gap = samples[i].ended - samples[i - 1].ended;
    if (samples[i - 1].tick <= tick && samples[i].tick >= tick) {
      seconds = std::max(seconds, gap);
    } else {
      gaps.push_back(gap);
    }
  }
  if (seconds < 0 || gaps.empty()) return false;
  std::nth_element(gaps.begin(), gaps.begin() + ptrdiff_t(gaps.size() / 2), gaps.end());
  resolution = gaps[gaps.size() / 2];
  return true;
}

struct Cycle {
  std::string error;
  f64 writes_seconds = 0;
  f64 cycle_seconds = 0;
  f64 resolution = 0;  // the node's usual wait between answers
  s64 drained_rows = -1;  // the creature rows a's drain wrote, as its log line says
  f64 admitted_seconds = -1;
  s64 samples = 0;
};

Cycle measure_cycle(const char* base, s64 n) {
  Cycle out;
  Placement_World world(base, n);
  out.writes_seconds = world.writes_seconds;
  Cluster_Fixture cluster(world.url, SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2");
  if (!cluster.start("a", {"b"})) return {"could not start node a"};
  if (!cluster.wait_for_output("a", ADMITTED, START_SECONDS)) {
    out.error = "node a was not admitted:\n" + cluster.node("a").process->output();
    return out;
  }
  const int metrics = cluster.node("a").metrics_port();
  const f64 ticking_ends = now_seconds() + START_SECONDS;
  while (read_tick(metrics) <= 0 && now_seconds() < ticking_ends) sleep_seconds(0.05);
  sleep_seconds(SETTLE_SECONDS);
  if (!cluster.start("b", {"a"})) return {"could not start node b"};

  std::vector<Tick_Sample> samples;
  s64 cycle_tick = -1;
  const f64 move_ends = now_seconds() + MOVE_SECONDS;
  while (now_seconds() < move_ends && s64(samples.size()) < MAX_SAMPLES) {
    Tick_Sample s;
    s.begun = now_seconds();
    s.tick = read_tick(metrics);
    s.ended = now_seconds();
    if (s.tick >= 0) samples.push_back(s);
    if (cycle_tick < 0 && samples.size() % 64 == 0) {
      const std::string a_output = cluster.node("a").process->output();
      const size_t at = a_output.find(COMMITTED);
      if (at != std::string::npos) cycle_tick = number_after(a_output, " tick=", at);
    }
    if (cycle_tick >= 0 && !samples.empty() && samples.back().tick > cycle_tick) break;
  }
  out.samples = s64(samples.size());
  if (cycle_tick < 0) {
    out.error = "no placement committed:\n" + cluster.node("a").process->output();
  } else if (!pause_of(samples, cycle_tick, out.cycle_seconds, out.resolution)) {
    out.error = tprint("the cycle's tick % was not seen reached and passed", cycle_tick);
  } else {
    out.drained_rows = number_after(cluster.node("a").process->output(), "entity.persist flush force=true rows=");
    const f64 resumed = now_seconds();
    if (cluster.wait_for_output("b", ADMITTED, MOVE_SECONDS)) out.admitted_seconds = now_seconds() - resumed;
  }
  std::map<std::string, int> codes = cluster.stop_all(STOP_SECONDS);
  for (const char* id : {"a", "b"}) {
    if (out.error.empty() && codes[id] != 0) {
      out.error = tprint("node % exited with %:\n%", id, codes[id], cluster.node(id).process->output());
    }
  }
  return out;
}

void BM_PlacementCycle(benchmark::State& state) {
  const char* base = bench_database_base_url();
  if (!base) {
    state.SkipWithError("no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)");
    return;
  }
  const s64 n = state.range(0);
  Cycle cycle;
  for (auto _ : state) cycle = measure_cycle(base, n);
  if (!cycle.error.empty()) {
    state.SkipWithError(cycle.error.c_str());
    return;
  }
  const f64 ratio = cycle.cycle_seconds / cycle.writes_seconds;
  state.counters["writes_s"] = cycle.writes_seconds;
  state.counters["cycle_s"] = cycle.cycle_seconds;
  state.counters["cycle_over_writes"] = ratio;
  state.counters["target_cycle_over_writes"] = TARGET_RATIO;
  std::printf(
      "placement: %lld quorls: the drain's forced writes alone %.3f s; one cycle %.3f s (to within %.3f s, %lld samples, "
      "%lld creature rows drained): %.2fx the writes, target <= %.1fx (%s); %s the %.1f s time-out%s\n",
      static_cast<long long>(n), cycle.writes_seconds, cycle.cycle_seconds, cycle.resolution,
      static_cast<long long>(cycle.samples), static_cast<long long>(cycle.drained_rows), ratio, TARGET_RATIO, ratio <= TARGET_RATIO ? "met" : "not met",
      cycle.cycle_seconds < TIMEOUT_SECONDS ? "below" : "NOT below", TIMEOUT_SECONDS,
      n == MAX_QUORLS ? (cycle.cycle_seconds < TIMEOUT_SECONDS ? " (target met)" : " (target not met)") : "");
  if (cycle.admitted_seconds >= 0) {
    std::printf("placement: %lld quorls: node b admitted %.3f s after a ticked on (not part of the cycle)\n",
                static_cast<long long>(n), cycle.admitted_seconds);
  }
}

BENCHMARK(BM_PlacementCycle)->Arg(1000)->Arg(MAX_QUORLS)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  make_quorls();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
