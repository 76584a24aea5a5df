// Durable task assignment claims per second, as task assignment makes them: each claim takes the
// site haul of the next of 1,000 task trees (a build task with its haul child, whose log lies on
// the ground) for the next of 1,000 idle quorls, locking the tree, fencing lease, unit and
// revision and reserving the log.
//   BM_ClaimPipelined: the claim as one batch read in one round trip behind the writer's batches.
//   BM_ClaimSynchronous: the same claim as it was made before, beside it: a barrier (drain,
//     leave the pipeline), then BEGIN, each tree write, the single claim statement of before and
//     COMMIT, one round trip each.
//   Both with the tree already saved (the claim alone) or never written (the tree's two writes go
//   with the claim), and with or without a frame batch of the writer still unanswered ahead of it.
//   BM_TaskAssignmentClaim: the claim's statements alone on a synchronous connection, as the
//     server sends them (NOW: checks, then writes, one batch) and the one statement of before.
//   BM_SelectOneRoundTrip: a bare SELECT 1 on the same connection, the round trip every step pays.
//   BM_ClaimPipelinedOnAMillionTasks: the pipelined claim of stored trees once `tasks` holds a
//     million rows, beside the same claim on the small table; it prints the plan the claim runs.
// Every row also reports server_us: the CPU time the measured connection's server process spent
// per iteration (read from /proc; the server runs on this machine), which a loaded machine
// inflates far less than the wall time.
// Target: the pipelined claim of a never-written tree at least 3x the synchronous one's claims
// per second, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "engine/format.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_claim.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace {

constexpr s64 TREES = 1000;
constexpr u64 UNIT = 1;
constexpr u64 LEASE = 4242;
constexpr u64 QUORL_BASE = 10000;
constexpr u64 ROOT_BASE = 20000;
constexpr u64 HAUL_BASE = 30000;
constexpr u64 LOG_BASE = 40000;
constexpr u64 FILLER_BASE = 1000000;  // ids of the finished trees that grow the table
constexpr s64 GROWN_TASKS = 1000000;

DatabaseState db;
// A second connection for the set-up between rounds, so the measured one keeps its pipeline.
DatabaseState admin_db;

// The CPU time the measured connection's server process has used so far, in seconds (the bench's
// server runs on this machine); negative when the kernel does not say. Under a loaded machine the
// wall time of a round trip is mostly waiting, so each row also reports the server's own cost.
f64 server_cpu_seconds() {
  std::FILE* f = std::fopen(tprint("/proc/%/schedstat", PQbackendPID(db.connection)).c_str(), "r");
  if (!f) return -1;
  unsigned long long on_cpu_ns = 0;
  bool read = std::fscanf(f, "%llu", &on_cpu_ns) == 1;
  std::fclose(f);
  return read ? static_cast<f64>(on_cpu_ns) * 1e-9 : -1;
}

struct Server_Cpu {
  f64 started = server_cpu_seconds();
  void report(benchmark::State& state) const {
    f64 now = server_cpu_seconds();
    if (started < 0 || now < 0 || state.iterations() == 0) return;
    state.counters["server_us"] = (now - started) * 1e6 / static_cast<f64>(state.iterations());
  }
};

// One unit of 8 x 8 chunks owned by this node; tree i: its haul and log at tile (i mod 200, i / 200).
void build_world() {
  exec_or_die(admin_db.connection,
              "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (7, 'o', '', 'a', 'b', 'c');"
              "INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
              "  VALUES ('bench-node', 4242, true, clock_timestamp() + interval '1 day');"
              "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
              "  VALUES (1, -1, -1, 8, 'bench-node', 1, true);");
  exec_or_die(admin_db.connection,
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
  exec_or_die(admin_db.connection, "ANALYZE");
}

// Every tree queued again, every log on the ground unreserved (outside the timed loop).
void reset_world() {
  exec_or_die(admin_db.connection,
              tprint("UPDATE tasks SET state = 1, assigned_quorl_id = NULL, executor_unit_id = NULL, "
                     "executor_unit_epoch = 0, claimed_tool_id = 0, revision = 1 "
                     "WHERE id < % AND (state <> 1 OR revision <> 1);"
                     "UPDATE item_stacks SET state = 0, revision = 1 WHERE state <> 0 OR revision <> 1;",
                     FILLER_BASE));
}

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

// The claim as the server made it before its statements were split: one statement that checks,
// locks and writes, kept here as the synchronous baseline.
constexpr const char* CLAIM_BEFORE_NAME = "quorls_task_claim_before";
constexpr std::string_view CLAIM_BEFORE_STATEMENT = R"SQL(WITH RECURSIVE live_caller AS (
  SELECT node_id FROM game_nodes
  WHERE node_id = $6 AND lease_token = $7 AND simulation_ready AND lease_expires_at > clock_timestamp()
), live_units AS (
  SELECT u.id, u.authority_epoch, u.min_x, u.min_y, u.size FROM simulation_units u
  JOIN game_nodes g ON g.node_id = u.owner_node_id
  WHERE u.ready AND g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
), local_executor AS (
  SELECT quorl.owner_id FROM simulation_units u
  JOIN live_caller caller ON caller.node_id = u.owner_node_id
  JOIN entities quorl ON quorl.id = $3 AND quorl.simulation_unit_id = u.id AND NOT quorl.deleted
  WHERE u.id = $4 AND u.authority_epoch = $5 AND u.ready
), task_ancestors AS (
  SELECT id, parent_id, ARRAY[id] AS seen FROM tasks WHERE id = $1
  UNION ALL
  SELECT p.id, p.parent_id, a.seen || p.id FROM tasks p JOIN task_ancestors a ON p.id = a.parent_id
  WHERE NOT p.id = ANY(a.seen)
), task_root AS MATERIALIZED (
  SELECT id FROM task_ancestors WHERE parent_id IS NULL ORDER BY id LIMIT 1
), task_tree AS (
  SELECT t.id, ARRAY[t.order_index, t.id] AS path, ARRAY[t.id] AS visited
  FROM tasks t JOIN task_root r ON t.id = r.id
  UNION ALL
  SELECT c.id, tree.path || ARRAY[c.order_index, c.id], tree.visited || c.id
  FROM task_tree tree
  CROSS JOIN LATERAL (SELECT c.id, c.order_index FROM tasks c WHERE c.parent_id = tree.id OFFSET 0) c
  WHERE NOT c.id = ANY(tree.visited)
), locked_tree AS MATERIALIZED (
  SELECT t.id, t.parent_id, t.state, t.revision, t.assigned_quorl_id, t.executor_unit_id, t.owner_id,
         t.task_type, t.data, t.claimed_tool_id, t.location_x, t.location_y
  FROM tasks t
  WHERE t.id = ANY (ARRAY(SELECT id FROM task_tree))
  ORDER BY t.id
  FOR UPDATE OF t
), next_tree_task AS MATERIALIZED (
  SELECT lt.id FROM locked_tree lt
  JOIN task_tree tree ON tree.id = lt.id
  WHERE lt.state IN (1, 2, 3)
    AND NOT EXISTS (SELECT 1 FROM locked_tree child WHERE child.parent_id = lt.id AND child.state IN (1, 2, 3))
  ORDER BY tree.path
  LIMIT 1
), current_task AS (
  SELECT lt.* FROM locked_tree lt
  JOIN next_tree_task next ON next.id = lt.id
  JOIN local_executor executor ON executor.owner_id = lt.owner_id
  WHERE lt.id = $1 AND lt.revision = $2 AND lt.state = 1 AND lt.assigned_quorl_id IS NULL
    AND lt.executor_unit_id IS NULL AND lt.revision < 9223372036854775807
    AND NOT EXISTS (SELECT 1 FROM locked_tree other WHERE other.id <> lt.id AND other.state IN (2, 3))
), resource_locks AS MATERIALIZED (
  SELECT s.id, s.item_type, s.count, s.state, s.owner_id, s.simulation_unit_id, s.revision FROM item_stacks s
  WHERE s.id <> 0 AND (s.id = $9 OR s.id = $12) AND EXISTS (SELECT 1 FROM current_task)
  ORDER BY s.id
  FOR UPDATE
), locked_tool AS (
  SELECT s.id FROM resource_locks s
  JOIN current_task ct ON true
  JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = $16
  JOIN live_units u ON u.id = $16 AND u.authority_epoch = $17
  WHERE $9 <> 0 AND $16 <> 0 AND $17 > 0 AND $11 > 0
    AND s.id = $9 AND s.simulation_unit_id = $16
    AND (slot.x >> 5) >= u.min_x AND (slot.x >> 5) < u.min_x + u.size
    AND (slot.y >> 5) >= u.min_y AND (slot.y >> 5) < u.min_y + u.size
    AND s.owner_id = ct.owner_id AND s.count > 0 AND s.revision < 9223372036854775807 AND s.revision = $11
    AND (s.state & 1) = 0
    AND (ct.claimed_tool_id = $9 OR (ct.claimed_tool_id = 0 AND (s.state & 2) = 0))
), locked_payload AS (
  SELECT s.id FROM resource_locks s
  JOIN current_task ct ON true
  JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = s.simulation_unit_id
  JOIN live_units u ON u.id = s.simulation_unit_id
  WHERE $12 <> 0 AND ($9 = 0 OR $12 <> $9) AND s.id = $12
    AND (slot.x >> 5) >= u.min_x AND (slot.x >> 5) < u.min_x + u.size
    AND (slot.y >> 5) >= u.min_y AND (slot.y >> 5) < u.min_y + u.size
    AND ((u.id = $18 AND u.authority_epoch = $19 AND $18 <> 0 AND $19 <> 0)
         OR (ct.task_type = $10 AND $18 = 0 AND $19 = 0 AND (s.state & 2) <> 0))
    AND COALESCE(NULLIF($8::jsonb->>'itemid', '')::bigint, 0) = $12
    AND s.count > 0 AND s.revision < 9223372036854775807 AND (s.state & 1) = 0
    AND ($14 = 0 OR s.item_type = $14)
    AND ($15 = 0 OR s.owner_id = ct.owner_id)
    AND (($13 <> 0 AND s.revision = $13) OR ($13 = 0 AND (s.state & 2) <> 0))
    AND (COALESCE(NULLIF(ct.data->>'itemid', '')::bigint, 0) = $12
         OR (COALESCE(NULLIF(ct.data->>'itemid', '')::bigint, 0) = 0 AND $13 > 0 AND (s.state & 2) = 0))
), valid_task AS (
  SELECT ct.id FROM current_task ct
  WHERE ($9 = 0 OR EXISTS (SELECT 1 FROM locked_tool))
    AND ($12 = 0 OR EXISTS (SELECT 1 FROM locked_payload))
    AND (ct.task_type <> $10 OR (
      EXISTS (
        SELECT 1 FROM item_stacks s
        JOIN item_slots slot ON slot.stack_id = s.id AND slot.owner_kind = 1 AND slot.owner_key = s.simulation_unit_id
        JOIN live_units u ON u.id = s.simulation_unit_id
        WHERE s.id = COALESCE(NULLIF(ct.data->>'itemid', '')::bigint, 0)
          AND slot.x = (ct.data->'source_location'->>'x')::bigint
          AND slot.y = (ct.data->'source_location'->>'y')::bigint
          AND (slot.x >> 5) >= u.min_x AND (slot.x >> 5) < u.min_x + u.size
          AND (slot.y >> 5) >= u.min_y AND (slot.y >> 5) < u.min_y + u.size
          AND s.owner_id = ct.owner_id AND s.count > 0 AND (s.state & 1) = 0)
      AND EXISTS (
        SELECT 1 FROM stockpiles pile
        JOIN live_units u ON (ct.location_x >> 5) >= u.min_x AND (ct.location_x >> 5) < u.min_x + u.size
                         AND (ct.location_y >> 5) >= u.min_y AND (ct.location_y >> 5) < u.min_y + u.size
        WHERE pile.id = COALESCE(NULLIF(ct.data->>'stockpileid', '')::bigint, 0) AND pile.owner_id = ct.owner_id
          AND pile.start_x <= ct.location_x AND ct.location_x < pile.end_x
          AND pile.start_y <= ct.location_y AND ct.location_y < pile.end_y)))
), reserved_resources AS (
  UPDATE item_stacks s
  SET state = s.state | 2, revision = s.revision + CASE WHEN (s.state & 2) = 0 THEN 1 ELSE 0 END
  WHERE EXISTS (SELECT 1 FROM valid_task)
    AND s.id IN (SELECT id FROM locked_tool UNION ALL SELECT id FROM locked_payload)
  RETURNING s.id
), claimable AS (
  SELECT vt.id FROM valid_task vt
  WHERE (SELECT count(*) FROM reserved_resources) =
        (CASE WHEN $9 <> 0 THEN 1 ELSE 0 END) + (CASE WHEN $12 <> 0 THEN 1 ELSE 0 END)
), claimed AS (
  UPDATE tasks t
  SET assigned_quorl_id = $3, state = 2, data = $8::jsonb, revision = t.revision + 1, executor_unit_id = $4,
      executor_unit_epoch = $5, claimed_tool_id = $9, walk_failed = false
  FROM claimable c
  WHERE t.id = c.id AND t.revision = $2
  RETURNING t.revision
)
SELECT revision FROM claimed)SQL";

Db_Result<u64> claim_statement_before(const Db_Task_Claim_Params& p) {
  Db_Params<19> params;
  db_fill_task_claim_params(params, p);
  PGresult* result = db_pq_exec_prepared(db, CLAIM_BEFORE_NAME, CLAIM_BEFORE_STATEMENT, params.count, params.types,
                                         params.values, params.lengths, params.formats, 1);
  Db_Result<u64> out;
  out.ok = PQresultStatus(result) == PGRES_TUPLES_OK;
  if (!out.ok) out.error = PQresultErrorMessage(result);
  if (out.ok && PQntuples(result) == 1) {
    Db_Parsed_S64 revision = parse_binary_s64(result, 0, 0);
    out.value = revision.ok ? static_cast<u64>(revision.value) : 0;
  }
  PQclear(result);
  return out;
}

enum Claim_Way { PIPELINED, SYNCHRONOUS };
enum Claim_Statements { NOW, BEFORE };

// The claim's statements alone on a synchronous connection: as the server sends them now (one
// batch), or the single statement of before.
template <Claim_Statements WHICH>
void BM_TaskAssignmentClaim(benchmark::State& state) {
  reset_world();
  s64 next = 0;
  Server_Cpu server_cpu;
  for (auto _ : state) {
    if (next == TREES) {
      state.PauseTiming();
      reset_world();
      next = 0;
      state.ResumeTiming();
    }
    Db_Result<u64> claimed = WHICH == NOW ? db_run_task_claim_statement(db, claim_for(next++))
                                          : claim_statement_before(claim_for(next++));
    if (!claimed.ok || claimed.value != 2) {
      state.SkipWithError("claim refused or failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  server_cpu.report(state);
}

// The trees in memory, as task assignment sees them; `saved`: their rows are stored and they are
// saved here, else their rows are gone and they were never written.
void build_trees(bool saved) {
  deinit_task_manager(&task_manager);
  task_persistence_states.clear();
  init_task_manager(&task_manager);
  for (s64 i = 0; i < TREES; ++i) {
    world_tile at = make_world_tile(i % 200, i / 200);
    BuildTask build{};
    build.task.id = task_id{ROOT_BASE + static_cast<u64>(i)};
    build.task.owner_id = player_id{7};
    build.task.revision = 1;
    build.task.location = at;
    Task* root = &task_add_root(&task_manager, build)->task;
    BuildsiteHaulTask haul{};
    haul.task.id = task_id{HAUL_BASE + static_cast<u64>(i)};
    haul.task.owner_id = player_id{7};
    haul.task.revision = 1;
    haul.task.location = at;
    haul.itemid = item_id{LOG_BASE + static_cast<u64>(i)};
    Task* child = &task_add_child(&task_manager, ROOT_BASE + static_cast<u64>(i), haul)->task;
    if (saved) {
      task_persistence_mark_saved(root);
      task_persistence_mark_saved(child);
    }
  }
  reset_world();
  if (!saved) exec_or_die(admin_db.connection, tprint("DELETE FROM tasks WHERE id < %", FILLER_BASE));
}

// The stored trees again, outside the timed loop.
void restore_stored_trees() {
  exec_or_die(admin_db.connection, tprint("DELETE FROM tasks WHERE id < %", FILLER_BASE));
  exec_or_die(admin_db.connection,
              tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data) "
                     "SELECT % + i, (SELECT id FROM task_types WHERE name = 'BuildTask'), 7, 1, mod(i, 200), i / 200, "
                     "  '{\"blockid\": 0}' FROM generate_series(0, % - 1) i;"
                     "INSERT INTO tasks (id, task_type, owner_id, parent_id, state, location_x, location_y, data) "
                     "SELECT % + i, (SELECT id FROM task_types WHERE name = 'BuildsiteHaulTask'), 7, % + i, 1, "
                     "  mod(i, 200), i / 200, jsonb_build_object('itemid', % + i) FROM generate_series(0, % - 1) i;",
                     ROOT_BASE, TREES, HAUL_BASE, ROOT_BASE, LOG_BASE, TREES));
}

// A frame's write of the writer, closed by its sync and not yet answered, as the frame flush
// leaves it before the next tick's claims.
void send_frame_write(s64 frame) {
  Db_Params<1> p;
  p.int8(frame);
  db_send_or_exec_params(db, "UPDATE users SET colour = $1 WHERE id = 7", p.count, p.types, p.values, p.lengths,
                         p.formats, "update", "users.colour", 7);
  db_async_sync_frame(db);
}

void run_or_die(const char* command) {
  PGresult* r = db_pq_exec(db, command);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "%s: %s", command, PQerrorMessage(db.connection));
    std::exit(1);
  }
  PQclear(r);
}

// The claim as it was made before it became one batch: each step its own round trip.
Db_Result<u64> synchronous_claim(Task* root, Task* haul, bool unsaved, const Db_Task_Claim_Params& p) {
  if (!db_sync_barrier_begin(db, "task assignment claim")) return {};
  if (unsaved) {
    run_or_die("BEGIN");
    db.async_flushing = true;
    bool written = db_upsert_task(db, root).ok && db_upsert_task(db, haul).ok;
    db.async_flushing = false;
    if (!written) return {};
  }
  Db_Result<u64> claimed = claim_statement_before(p);
  if (unsaved) run_or_die(claimed.ok && claimed.value != 0 ? "COMMIT" : "ROLLBACK");
  if (!db_sync_barrier_end(db)) return {};
  if (unsaved && claimed.ok && claimed.value != 0) {
    task_persistence_mark_saved(root);
    task_persistence_mark_saved(haul);
  }
  return claimed;
}

// Args: whether the tree was never written, whether a frame batch is still unanswered ahead.
template <Claim_Way WAY>
void BM_Claim(benchmark::State& state) {
  const bool unsaved = state.range(0) != 0;
  const bool behind_frame = state.range(1) != 0;
  if (!unsaved) restore_stored_trees();
  build_trees(!unsaved);
  if (!db_async_start(db)) {
    state.SkipWithError("no pipeline");
    return;
  }
  s64 next = 0;
  s64 frame = 0;
  Server_Cpu server_cpu;
  for (auto _ : state) {
    if (next == TREES) {
      state.PauseTiming();
      if (!db_async_shutdown(db)) std::exit(1);
      build_trees(!unsaved);
      if (!db_async_start(db)) std::exit(1);
      next = 0;
      state.ResumeTiming();
    }
    if (behind_frame) send_frame_write(++frame);
    Task* root = get_task(ROOT_BASE + static_cast<u64>(next));
    Task* haul = get_task(HAUL_BASE + static_cast<u64>(next));
    Db_Task_Claim_Params params = claim_for(next++);
    Task* tree[] = {root, haul};
    std::span<Task* const> written = unsaved ? std::span<Task* const>(tree) : std::span<Task* const>();
    Db_Result<u64> claimed = WAY == PIPELINED ? db_run_task_claim_batch(db, written, haul, params)
                                              : synchronous_claim(root, haul, unsaved, params);
    if (!claimed.ok || claimed.value != 2) {
      state.SkipWithError("claim refused or failed");
      break;
    }
  }
  db_async_shutdown(db);
  state.SetItemsProcessed(state.iterations());
  server_cpu.report(state);
  if (!unsaved) return;
  restore_stored_trees();  // the statement-alone benchmark claims stored trees
}

// The claim's plan on this session: its generic plan once the statement has run more than five
// times, or the custom plan of these parameters.
void print_claim_plan() {
  Db_Task_Claim_Params p = claim_for(0);
  std::string explain = tprint(
      "EXPLAIN EXECUTE quorls_task_claim(%, %, %, %, %, '%', %, '%', 0, %, 0, %, %, %, 0, 0, 0, %, %)", p.task_id,
      p.task_revision, p.quorl_id, p.unit_id, p.unit_epoch, p.node_id, p.lease_token, p.task_json,
      p.stockpile_haul_type_id, p.payload_id, p.payload_revision, p.payload_item_type_id, p.payload_unit_id,
      p.payload_unit_epoch);
  PGresult* r = db_pq_exec(db, explain);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::printf("claim plan: %s", PQresultErrorMessage(r));
    PQclear(r);
    return;
  }
  bool generic = false;
  std::string scans;
  for (s32 row = 0; row < PQntuples(r); ++row) {
    std::string_view line = db_text_value(r, row, 0);
    generic = generic || line.find("$1") != std::string_view::npos;
    if (line.find("Scan") == std::string_view::npos || line.find("CTE Scan") != std::string_view::npos) continue;
    if (line.find("WorkTable") != std::string_view::npos) continue;
    scans += tprint("  %\n", line.substr(0, line.find("  (cost")));
  }
  PQclear(r);
  std::printf("claim plan on %lld tasks (%s plan), its table and index scans:\n%s", static_cast<long long>(GROWN_TASKS),
              generic ? "generic" : "custom", scans.c_str());
}

// The pipelined claim of stored trees once `tasks` holds a million rows (finished trees of a
// root and a child, vacuumed and analysed), beside the same claim on the small table above; the plan it
// runs is printed once.
void BM_ClaimPipelinedOnAMillionTasks(benchmark::State& state) {
  static bool grown = false;
  if (!grown) {
    s64 roots = (GROWN_TASKS - 2 * TREES) / 2;
    exec_or_die(admin_db.connection,
                tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data) "
                       "SELECT % + i, (SELECT id FROM task_types WHERE name = 'BuildTask'), 7, 4, mod(i, 200), "
                       "  mod(i / 200, 200), '{\"blockid\": 0}' FROM generate_series(0, % - 1) i;"
                       "INSERT INTO tasks (id, task_type, owner_id, parent_id, state, location_x, location_y, data) "
                       "SELECT % + % + i, (SELECT id FROM task_types WHERE name = 'BuildsiteHaulTask'), 7, % + i, 4, "
                       "  mod(i, 200), mod(i / 200, 200), '{\"itemid\": 0}' FROM generate_series(0, % - 1) i;",
                       FILLER_BASE, roots, FILLER_BASE, roots, FILLER_BASE, roots));
    // Vacuumed as well, so that an autovacuum of the new rows does not run inside the timing.
    exec_or_die(admin_db.connection, "VACUUM ANALYZE tasks");
    grown = true;
  }
  restore_stored_trees();
  build_trees(true);
  if (!db_async_start(db)) {
    state.SkipWithError("no pipeline");
    return;
  }
  s64 next = 0;
  Server_Cpu server_cpu;
  for (auto _ : state) {
    if (next == TREES) {
      state.PauseTiming();
      if (!db_async_shutdown(db)) std::exit(1);
      build_trees(true);
      if (!db_async_start(db)) std::exit(1);
      next = 0;
      state.ResumeTiming();
    }
    Db_Task_Claim_Params params = claim_for(next);
    Task* haul = get_task(HAUL_BASE + static_cast<u64>(next++));
    Db_Result<u64> claimed = db_run_task_claim_batch(db, {}, haul, params);
    if (!claimed.ok || claimed.value != 2) {
      state.SkipWithError("claim refused or failed");
      break;
    }
  }
  db_async_shutdown(db);
  state.SetItemsProcessed(state.iterations());
  server_cpu.report(state);
  static bool printed = false;
  if (!printed) {
    reset_world();
    print_claim_plan();
    printed = true;
  }
}

void BM_SelectOneRoundTrip(benchmark::State& state) {
  Server_Cpu server_cpu;
  for (auto _ : state) {
    PGresult* r = PQexec(db.connection, "SELECT 1");
    benchmark::DoNotOptimize(r);
    PQclear(r);
  }
  state.SetItemsProcessed(state.iterations());
  server_cpu.report(state);
}

BENCHMARK(BM_SelectOneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TaskAssignmentClaim, NOW)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TaskAssignmentClaim, BEFORE)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Claim, PIPELINED)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"unsaved", "behind_frame"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Claim, SYNCHRONOUS)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"unsaved", "behind_frame"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ClaimPipelinedOnAMillionTasks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = bench_database_base_url();
  if (!url || !*url) {
    std::printf("task_claim_bench: skipped, no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)\n");
    return 0;
  }
  DatabaseState admin;
  if (!db_connect(admin, url).ok) return 1;
  std::string name = tprint("quorls_bench_claim_%", getpid());
  exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
  std::string scratch_url = database_url_with_name(url, name);
  if (!db_connect(db, scratch_url).ok || !run_migrations(db).ok || !db_seed_task_types(db).ok ||
      !db_seed_item_types(db).ok || !db_seed_entity_types(db).ok) {
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
    return 1;
  }
  std::printf("database: %s (scratch database %s)\n", db_redacted_url(url).c_str(), name.c_str());
  if (!db_connect(admin_db, scratch_url).ok) return 1;
  db_node_authority.local_node_id = [] { return std::string_view("bench-node"); };
  db_node_authority.game_node_lease_token = [] { return LEASE; };
  db_node_authority.fail_closed = [](std::string_view operation, std::string_view detail) {
    std::fprintf(stderr, "failed closed: %.*s: %.*s\n", static_cast<int>(operation.size()), operation.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::exit(1);
  };
  build_world();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db_disconnect(db);
  db_disconnect(admin_db);
  exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
  db_disconnect(admin);
  return 0;
}
