// The claim statement as task assignment runs it: each claim takes the site haul of the next of
// 1,000 queued trees (a build task with its haul child, whose log lies on the ground) for the next
// of 1,000 idle quorls, locking the tree, fencing lease, unit and revision and reserving the log.
// Beside it, a bare SELECT 1 on the same connection: the round trip every statement pays.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_database.h"
#include "support/database_fixture.h"
#include "engine/format.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_claim.h"

namespace {

// Measures claim latency against a throwaway database that main creates, migrates, seeds, fills
// and finally drops. The benchmarks reach it through the global db, so connecting, migrating,
// seeding and build_world must all come before the benchmark run. The rows and the claim
// parameters agree only by arithmetic: index i added to an id base names the same tree's rows on
// both sides. A claim changes its rows, so reset_world puts them back before each run and whenever
// the trees are used up.
constexpr s64 TREES = 1000;
constexpr u64 UNIT = 1;
constexpr u64 LEASE = 4242;
// The bases lie 10,000 apart, so the id ranges stay apart as long as TREES is at most 10,000. This
// matters most for roots (20000 to 20999) and hauls (30000 to 30999), which share the tasks table.
constexpr u64 QUORL_BASE = 10000;
constexpr u64 ROOT_BASE = 20000;
constexpr u64 HAUL_BASE = 30000;
constexpr u64 LOG_BASE = 40000;

DatabaseState db;

// One unit of 8 x 8 chunks owned by this node; tree i: its haul and log at tile (i mod 200, i / 200).
void build_world() {
  // The node name, token 4242, unit 1 and epoch 1 are literals here and must match LEASE, UNIT and
  // claim_for. The lease is given a day so that it does not lapse during a run.
  exec_or_die(db.connection,
              "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (7, 'o', '', 'a', 'b', 'c');"
              "INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
              "  VALUES ('bench-node', 4242, true, clock_timestamp() + interval '1 day');"
              "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
              "  VALUES (1, -1, -1, 8, 'bench-node', 1, true);");
  // Type ids are looked up by name, so the type tables must be seeded first. tprint fills each %
  // in order, which is why the SQL spells out mod(). For i = 437, root 20437, haul 30437 and log
  // 40437 share tile (37, 2).
  exec_or_die(db.connection,
              tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) "
                     "SELECT % + i, (SELECT id FROM entity_types WHERE name = 'Quorl'), 7, 16, 16, 100, 1 "
                     "FROM generate_series(0, % - 1) i;"
                     "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data) "
                     "SELECT % + i, (SELECT id FROM task_types WHERE name = 'BuildTask'), 7, 1, mod(i, 200), i / 200, "
                     "  '{\"blockid\": 0}' FROM generate_series(0, % - 1) i;"
                     "INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) "
                     "SELECT % + i, (SELECT id FROM item_types WHERE name = 'Log'), 3, 0, 7, 1 "
                     "FROM generate_series(0, % - 1) i;"
                     "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) "
                     "SELECT % + i, 1, 1, mod(i, 200), i / 200, 4 FROM generate_series(0, % - 1) i;"
                     "INSERT INTO tasks (id, task_type, owner_id, parent_id, state, location_x, location_y, data) "
                     "SELECT % + i, (SELECT id FROM task_types WHERE name = 'BuildsiteHaulTask'), 7, % + i, 1, "
                     "  mod(i, 200), i / 200, jsonb_build_object('itemid', % + i) FROM generate_series(0, % - 1) i;",
                     QUORL_BASE, TREES, ROOT_BASE, TREES, LOG_BASE, TREES, LOG_BASE, TREES, HAUL_BASE, ROOT_BASE,
                     LOG_BASE, TREES));
  // Refreshes the planner's statistics after the bulk inserts, so claims are not planned on
  // estimates for empty tables.
  exec_or_die(db.connection, "ANALYZE");
}

// Every tree queued again, every log on the ground unreserved (outside the timed loop).
void reset_world() {
  // Revision returns to 1 because claim_for always sends 1. The WHERE clauses skip rows already in
  // their starting state, which avoids needless row versions.
  exec_or_die(db.connection,
              "UPDATE tasks SET state = 1, assigned_quorl_id = NULL, executor_unit_id = NULL, "
              "executor_unit_epoch = 0, claimed_tool_id = 0, revision = 1 WHERE state <> 1 OR revision <> 1;"
              "UPDATE item_stacks SET state = 0, revision = 1 WHERE state <> 0 OR revision <> 1;");
}

// Needs i from 0 to TREES - 1. For i = 5 it pairs haul 30005 with quorl 10005 and log 40005.
Db_Task_Claim_Params claim_for(s64 i) {
  Db_Task_Claim_Params p;
  p.task_id = HAUL_BASE + static_cast<u64>(i);
  p.task_revision = 1;
  p.quorl_id = QUORL_BASE + static_cast<u64>(i);
  p.unit_id = UNIT;
  p.unit_epoch = 1;
  p.node_id = "bench-node";
  p.lease_token = LEASE;
  p.task_json = tprint("{\"itemid\": %}", LOG_BASE + static_cast<u64>(i));
  p.stockpile_haul_type_id = db_task_type_id(db, type_of<StockpileHaulTask>());
  p.payload_id = LOG_BASE + static_cast<u64>(i);
  p.payload_revision = 1;
  p.payload_item_type_id = db_item_type_id(db, type_of<Log>());
  p.payload_unit_id = UNIT;
  p.payload_unit_epoch = 1;
  return p;
}

void BM_TaskAssignmentClaim(benchmark::State& state) {
  reset_world();
  s64 next = 0;
  for (auto _ : state) {
    // After claim 999 no queued tree is left, so the world is reset with the clock paused.
    if (next == TREES) {
      state.PauseTiming();
      reset_world();
      next = 0;
      state.ResumeTiming();
    }
    Db_Result<u64> claimed = db_run_task_claim_statement(db, claim_for(next++));
    // Any result other than 2 ends the run, so refused claims never count as fast ones.
    if (!claimed.ok || claimed.value != 2) {
      state.SkipWithError("claim refused or failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SelectOneRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    PGresult* r = PQexec(db.connection, "SELECT 1");
    benchmark::DoNotOptimize(r);
    PQclear(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is reported because the client mostly waits for the server, which its CPU time would
// not show.
BENCHMARK(BM_SelectOneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TaskAssignmentClaim)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  // An empty variable counts as unset.
  if (!url || !*url) url = std::getenv("QUORLS_DATABASE_URL");
  if (!url || !*url) {
    std::printf("task_claim_bench: skipped, no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)\n");
    return 0;
  }
  DatabaseState admin;
  if (!db_connect(admin, url).ok) return 1;
  // The process id keeps concurrent runs from sharing a scratch database.
  std::string name = tprint("quorls_bench_claim_%", getpid());
  exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
  std::string scratch_url = database_url_with_name(url, name);
  if (!db_connect(db, scratch_url).ok || !run_migrations(db).ok || !db_seed_task_types(db).ok ||
      !db_seed_item_types(db).ok || !db_seed_entity_types(db).ok) {
    // FORCE ends sessions still open on the scratch database, as db may be connected when a later
    // step fails.
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
    return 1;
  }
  std::printf("database: %s (scratch database %s)\n", db_redacted_url(url).c_str(), name.c_str());
  build_world();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db_disconnect(db);
  // PostgreSQL cannot drop the database a session is connected to, so this goes through admin,
  // which stays open until last.
  exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
  db_disconnect(admin);
  return 0;
}
